// Throughput of TAes in CBC and of a whole encrypted SaveToStream (1,000 entries, 10 MB), measured in
// the same run as OpenSSL's software AES-128-CBC (hardware AES masked off) as the reference.
//   bench_aes_store [seconds-per-measurement, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "archive/Aes32h.h"
#include "archive/DataStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Discards what it is given, so only the writer's own work is timed.
class TNullBuf : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        count += static_cast<std::size_t>(n);
        return n;
    }
    int_type overflow(int_type ch) override
    {
        ++count;
        return traits_type::not_eof(ch);
    }
};

template <class F>
double MegabytesPerSecond(double seconds, std::size_t bytesPerCall, F call)
{
    call(); // warm up
    std::size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        call();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(calls) * static_cast<double>(bytesPerCall) / elapsed / 1e6;
}

// OpenSSL's figure in MB/s for 16 KiB buffers, or a negative value when it cannot be run.
double OpenSslReference(int seconds)
{
    const std::string cmd = "OPENSSL_ia32cap='~0x200000200000000' openssl speed -evp aes-128-cbc -seconds "
                            + std::to_string(seconds) + " -bytes 16384 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char line[512];
    double kps = -1;
    while (std::fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "AES-128-CBC", 11) == 0 || std::strncmp(line, "aes-128-cbc", 11) == 0) {
            char* at = line + 11;
            kps = std::strtod(at, nullptr);
        }
    }
    ::pclose(p);
    return kps < 0 ? -1 : kps * 1000 / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::uint8_t key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<std::uint8_t>(i * 17 + 3);
        iv[i] = static_cast<std::uint8_t>(i * 29 + 7);
    }

    // 1. The cipher alone, over 16 KiB buffers like the reference.
    std::vector<std::uint8_t> buffer(16384, 0xA5);
    TAes aes(128, key);
    aes.SetIV(iv);
    const double cbc =
        MegabytesPerSecond(seconds, buffer.size(), [&] { aes.EncryptCbc(buffer.data(), buffer.size()); });

    // 2. A whole encrypted save: 1,000 entries, 10 MB in all, in ten folders.
    TKeySet set;
    for (std::size_t i = 0; i < set.bytes.size(); ++i)
        set.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    constexpr std::size_t kEntries = 1000, kTotal = 10 * 1000 * 1000;
    std::vector<std::uint8_t> content(kTotal / kEntries);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 131);
    auto fill = [&](TRarDataStore& store, bool encrypted) {
        if (encrypted)
            store.UseKeySet(set);
        for (std::size_t e = 0; e < kEntries; ++e) {
            char name[64];
            std::snprintf(name, sizeof name, "\\card\\d%zu\\entry_%04zu.bin", e % 10, kEntries - e);
            store.AppendBytes(store.OpenEntry(name), content);
        }
    };
    // Timed: SaveToStream alone (sort, headers, CRCs, encryption), into a sink that discards.
    auto save = [&](TRarDataStore& store) {
        TNullBuf sink;
        std::ostream out(&sink);
        if (!store.SaveToStream(out)) {
            std::fprintf(stderr, "save failed: %s\n", store.LastError().c_str());
            std::exit(1);
        }
    };
    TRarDataStore encrypted, plain;
    fill(encrypted, true);
    fill(plain, false);
    const double storeEnc = MegabytesPerSecond(seconds, kTotal, [&] { save(encrypted); });
    const double storePlain = MegabytesPerSecond(seconds, kTotal, [&] { save(plain); });

    // 3. The reference, in the same run.
    const double ref = OpenSslReference(seconds < 1 ? 1 : static_cast<int>(seconds + 0.5));

    std::printf("TAes CBC, 16 KiB buffers:                    %8.1f MB/s\n", cbc);
    std::printf("SaveToStream encrypted, 1000 entries/10 MB:  %8.1f MB/s (%.0f ms per save)\n", storeEnc,
                kTotal / storeEnc / 1e3);
    std::printf("SaveToStream plain, 1000 entries/10 MB:      %8.1f MB/s (%.0f ms per save)\n", storePlain,
                kTotal / storePlain / 1e3);
    if (ref <= 0) {
        std::printf("openssl speed not available: no reference ratio\n");
        return 0;
    }
    std::printf("OpenSSL AES-128-CBC, no AES-NI, 16 KiB:      %8.1f MB/s\n", ref);
    std::printf("ratio TAes CBC / OpenSSL:                    %8.3f (OpenSSL %.1fx faster)\n", cbc / ref, ref / cbc);
    std::printf("ratio encrypted save / OpenSSL:              %8.3f (OpenSSL %.1fx faster)\n", storeEnc / ref,
                ref / storeEnc);
    return 0;
}
