// The floor of the card benchmarks: bare pcsc-lite sending a fixed list of APDUs the way a minimal
// program would (context, shared connection, one transaction, the APDUs, end, disconnect, release).
//
//     bench_raw_exchange READER APDU_FILE ROUNDS
// APDU_FILE: one command APDU per line in hex. Output: "raw <rounds> <median us> <p10 us> <p90 us>",
// then "transmit-only ..." for the APDUs alone on one open connection.
#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value, so sorting leaves the caller's list in its order. An empty list
// prints nothing, which also keeps size() - 1 below from wrapping round.
void Summary(const char* kind, std::vector<double> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    // The rank is rounded down, without interpolation: for 10 samples the median is index 4, p10
    // index 0 and p90 index 8.
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%s %zu %.0f %.0f %.0f\n", kind, us.size(), at(0.5), at(0.1), at(0.9));
}

// Stops at the first APDU that PC/SC fails to deliver. The card's own status words are not looked
// at, so true means only that every exchange took place.
bool Transmit(SCARDHANDLE h, DWORD protocol, const std::vector<std::vector<unsigned char>>& apdus)
{
    // Uses the protocol agreed on at connection, T=0 or T=1.
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    for (const auto& a : apdus) {
        unsigned char resp[258];
        // Goes in as the buffer's size and comes back as the answer's length, so it is set afresh
        // for each APDU; otherwise a 2-byte answer would leave room for only 2 bytes next time.
        DWORD len = sizeof resp;
        if (SCardTransmit(h, &pci, a.data(), static_cast<DWORD>(a.size()), nullptr, resp, &len) != SCARD_S_SUCCESS)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_raw_exchange READER APDU_FILE ROUNDS\n");
        return 2;
    }
    const std::string reader = argv[1];
    std::vector<std::vector<unsigned char>> apdus;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
        std::vector<unsigned char> a;
        // Digits must stand without separators: "00A40000" gives four bytes. An odd last digit is
        // dropped.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            a.push_back(static_cast<unsigned char>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
        if (!a.empty())
            apdus.push_back(a);
    }
    const int rounds = std::atoi(argv[3]);
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        SCARDCONTEXT ctx = 0;
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        // The chain stops at the first step that fails; the zeroed handles then tell what there is
        // to release.
        bool ok = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS
                  && SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h,
                                  &protocol)
                         == SCARD_S_SUCCESS
                  && SCardBeginTransaction(h) == SCARD_S_SUCCESS && Transmit(h, protocol, apdus);
        if (h) {
            // Leaving the card as it is avoids a reset between rounds.
            SCardEndTransaction(h, SCARD_LEAVE_CARD);
            SCardDisconnect(h, SCARD_LEAVE_CARD);
        }
        if (ctx)
            SCardReleaseContext(ctx);
        // Checked after the release, so a failed round also gives back its handles.
        if (!ok) {
            std::fprintf(stderr, "exchange failed\n");
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Summary("raw", us);

    // One connection now serves all rounds, so the gap between the two medians is the cost of
    // setting up and closing.
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS
        || SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol)
               != SCARD_S_SUCCESS)
        return 1;
    us.clear();
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!Transmit(h, protocol, apdus))
            return 1;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    Summary("transmit-only", us);
    return 0;
}
