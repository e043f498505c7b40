// The card trace in front of a hostile PC/SC service: reader names (any bytes a driver or a USB product
// string may hold), result codes, ATRs, attribute values and answers come from the fuzzer's input, and so
// does a comment line. Whatever comes in, the trace must stay valid UTF-8 without a control character but
// the line ends, without a C1 control and without a character that reorders or breaks a line, and it must
// hold one whole line per call and comment.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "FuzzInput.h"
#include "card/PcscTrace.h"
#include "common/Utf8.h"

namespace {

// The service behind the trace. Each answer draws on the one input stream, so the order of calls
// decides which bytes become a handle, a length or a result code. Output values are filled before
// the result code is drawn, so a call may fail and still hand back arbitrary outputs.
class THostileService final : public pcsc::IPcsc {
public:
    explicit THostileService(TFuzzInput& in) : FIn(in) {}

    pcsc::Result EstablishContext(std::uint32_t, pcsc::Context& context) override
    {
        context = FIn.U32();
        return Result();
    }
    pcsc::Result ReleaseContext(pcsc::Context) override { return Result(); }
    // Works from FNames rather than the input, and always succeeds: without a buffer it gives the
    // full size, with one it copies no more than the given length. The size query and the read
    // that follows therefore agree.
    pcsc::Result ListReaders(pcsc::Context, char* buffer, std::uint32_t& length) override
    {
        if (!buffer) {
            length = static_cast<std::uint32_t>(FNames.size());
            return pcsc::kSuccess;
        }
        const std::size_t n = std::min<std::size_t>(length, FNames.size());
        std::memcpy(buffer, FNames.data(), n);
        length = static_cast<std::uint32_t>(n);
        return pcsc::kSuccess;
    }
    pcsc::Result GetStatusChange(pcsc::Context, std::uint32_t, pcsc::ReaderState* states, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i) {
            states[i].eventState = FIn.U32();
            // The claimed length may be anything up to 255, whatever the size of the array; the
            // bytes written stay within the array.
            states[i].atrLen = FIn.Byte();
            FIn.Take(states[i].atr, sizeof states[i].atr);
        }
        return Result();
    }
    pcsc::Result Connect(pcsc::Context, const std::string&, std::uint32_t, std::uint32_t, pcsc::Handle& card,
                         std::uint32_t& protocol) override
    {
        card = FIn.U32();
        protocol = FIn.U32();
        return Result();
    }
    pcsc::Result Reconnect(pcsc::Handle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t& protocol) override
    {
        protocol = FIn.U32();
        return Result();
    }
    pcsc::Result Disconnect(pcsc::Handle, std::uint32_t) override { return Result(); }
    pcsc::Result BeginTransaction(pcsc::Handle) override { return Result(); }
    pcsc::Result EndTransaction(pcsc::Handle, std::uint32_t) override { return Result(); }
    pcsc::Result Status(pcsc::Handle, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        // The input's byte is capped by the caller's capacity before anything is written: with
        // room for 36, a byte of 200 asks for 36 and a byte of 10 asks for 10. The reported length
        // is the count Take returns.
        atrLen = static_cast<std::uint32_t>(FIn.Take(atr, std::min<std::uint32_t>(atrLen, FIn.Byte())));
        protocol = FIn.U32();
        return Result();
    }
    pcsc::Result Transmit(pcsc::Handle, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t* recv,
                          std::uint32_t& recvLen) override
    {
        recvLen = static_cast<std::uint32_t>(FIn.Take(recv, std::min<std::uint32_t>(recvLen, FIn.Byte())));
        return Result();
    }
    pcsc::Result GetAttrib(pcsc::Handle, std::uint32_t, std::uint8_t* buffer, std::uint32_t& length) override
    {
        // The capacity has to be kept before length is overwritten. The claimed length may exceed
        // it: with a 32-byte buffer and a claim of 200, at most 32 bytes are written but 200 is
        // reported.
        const std::uint32_t limit = length;
        length = FIn.Byte();
        if (buffer)
            FIn.Take(buffer, std::min(length, limit));
        return Result();
    }
    pcsc::Result Cancel(pcsc::Context) override { return Result(); }
    pcsc::Result Control(pcsc::Handle, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t* recv,
                         std::uint32_t& recvLen) override
    {
        recvLen = static_cast<std::uint32_t>(FIn.Take(recv, std::min<std::uint32_t>(recvLen, FIn.Byte())));
        return Result();
    }

    // Must be filled before the first ListReaders call.
    std::string FNames; // the reader list as the service gives it: names, each ended by a zero, and a zero

private:
    // Mostly success; otherwise any code, known to pcsc-lite or not.
    pcsc::Result Result() { return FIn.Byte() & 1 ? FIn.U32() : pcsc::kSuccess; }

    TFuzzInput& FIn;
};

// What people may be shown: see the file's comment.
bool SafeToRead(const std::string& text)
{
    // Goes piece by piece, as NextTextPiece cuts the text. A line feed is the one control
    // character let through; any other piece that is not Plain refuses the whole text. Empty text
    // passes.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        char32_t cp = 0;
        const TTextPiece piece = NextTextPiece(text, i, length, cp);
        if (piece != TTextPiece::Plain && !(piece == TTextPiece::Control && cp == '\n'))
            return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    THostileService service(in);
    std::vector<std::string> names;
    for (std::uint8_t count = in.Byte() % 4; count > 0; --count) {
        std::string name = in.Counted();
        // "Ab", a zero and "c" become "Ab". A name that starts with a zero becomes empty and is
        // dropped below, since an empty name would read as the end of the list.
        name.erase(std::find(name.begin(), name.end(), '\0'), name.end()); // a multi-string holds no zero
        if (!name.empty())
            names.push_back(name);
    }
    for (const std::string& name : names)
        service.FNames += name + '\0';
    // Names "A" and "B" give five bytes: A, 0, B, 0, 0. With no names this zero alone remains, so
    // the size is 1.
    service.FNames += '\0';
    const std::string note = in.Counted();

    // An in-memory file takes the trace, so a run leaves nothing on disk.
    const int fd = ::memfd_create("trace", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    int lines = 0;
    {
        // The trace gets a duplicate, so fd stays open for reading after the trace is destroyed at
        // the end of this block.
        pcsc::TPcscTrace trace(::dup(fd), service); // it closes what it is given
        trace.Note(note);
        pcsc::Context context = 0;
        trace.EstablishContext(pcsc::kScopeUser, context);
        std::uint32_t length = 0;
        trace.ListReaders(context, nullptr, length);
        std::vector<char> buffer(length);
        trace.ListReaders(context, buffer.data(), length);
        // The note, EstablishContext and the two ListReaders calls.
        lines = 4;
        for (const std::string& name : names) {
            pcsc::ReaderState state;
            state.reader = name;
            trace.GetStatusChange(context, 0, &state, 1);
            pcsc::Handle card = 0;
            std::uint32_t protocol = 0;
            // The result is not looked at: the calls below run even after a failed connection,
            // because a failed call must leave its line too.
            trace.Connect(context, name, pcsc::kShareShared, pcsc::kProtocolT0OrT1, card, protocol);
            std::uint8_t atr[36];
            std::uint32_t atrLen = sizeof atr;
            trace.Status(card, atr, atrLen, protocol);
            std::uint8_t attribute[32];
            std::uint32_t attributeLen = sizeof attribute;
            trace.GetAttrib(card, pcsc::kAttrVendorIfdVersion, attribute, attributeLen);
            const std::string command = in.Counted();
            std::uint8_t answer[258];
            std::uint32_t answerLen = sizeof answer;
            trace.Transmit(card, protocol, reinterpret_cast<const std::uint8_t*>(command.data()),
                           static_cast<std::uint32_t>(command.size()), answer, answerLen);
            // Transmit has overwritten the length with that of its answer, so the full capacity is
            // set again.
            answerLen = sizeof answer;
            trace.Control(card, pcsc::kIoctlGetFeatureRequest, nullptr, 0, answer, answerLen);
            trace.Disconnect(card, pcsc::kLeaveCard);
            // One for each call in this loop body, from GetStatusChange to Disconnect. Keep the
            // number in step with the calls: two readers give 4 + 14 + 1 = 19 lines in all.
            lines += 7;
        }
        trace.ReleaseContext(context);
        ++lines;
    }
    std::string written;
    char chunk[4096];
    // Duplicated descriptors share one file offset, which the trace's writes have moved. Reading
    // at an explicit position, the count of bytes gathered so far, starts from the beginning
    // regardless.
    for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(written.size()))) > 0;)
        written.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    if (!SafeToRead(written)) {
        std::fprintf(stderr, "trace fuzz: unsafe text\n----\n%s\n----\n", written.c_str());
        std::abort();
    }
    FUZZ_CHECK(written.empty() || written.back() == '\n');
    // An extra line feed let through from a name or the note would raise this count, and a lost
    // line would lower it. The expected number is at least 5, so an empty trace does not match
    // either.
    FUZZ_CHECK(std::count(written.begin(), written.end(), '\n') == lines);
    return 0;
}
