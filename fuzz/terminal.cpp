// The terminal mode against a hostile PC/SC stack: reader names and every token answer come from the
// fuzzer's input (tokens of every family, present or not, held by another program or not), while
// --list, --list --json and --report run as on a terminal, and the code commands with their codes from the
// input too (through --codes-fd). Whatever comes in, what goes out must be valid UTF-8 without a character
// a terminal acts upon, --list lines must keep their five fields, the JSON must stay one line per reader
// and a code command's output one JSON object a line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "FuzzInput.h"
#include "HostileToken.h"
#include "QuietPlatform.h"
#include "card/Pcsc.h"
#include "cli/CommandLine.h"
#include "cli/Terminal.h"
#include "platform/Platform.h"

namespace {

// ATRs of the families (TA1 and the last byte as a token may have them), an unknown one, one too long.
const std::vector<std::vector<std::uint8_t>> kAtrs = {
    {0x3B, 0xB7, 0x18, 0x00, 0x81, 0x31, 0x70, 0x43, 0x10, 0x4B, 0x42, 0x4F, 0x58, 0x56, 0x32, 0x46},
    {0x3B, 0xB7, 0x18, 0x00, 0x81, 0x31, 0x70, 0x43, 0x10, 0x4B, 0x42, 0x4F, 0x58, 0x56, 0x34, 0x46},
    {0x3B, 0x98, 0x13, 0x81, 0x31, 0xFE, 0x43, 0x30, 0x51, 0x52, 0x54, 0x00, 0x00, 0x00, 0x07, 0xE6},
    {0x3B, 0x98, 0x18, 0x81, 0x31, 0xFE, 0x43, 0x30, 0x51, 0x52, 0x54, 0x00, 0x00, 0x00, 0x10, 0x00},
    {0x3B, 0xB7, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x43, 0x20, 0x28, 0x43, 0x36, 0x31, 0x35, 0x02, 0x00},
    {0x3B, 0xF9, 0x18, 0x00, 0x00, 0x81, 0x31, 0xF0, 0x45, 0x4E, 0x42, 0x55, 0x03, 0x00, 0x03, 0x20, 0x04, 0x03, 0x00},
    {0x3B, 0x8A, 0x80, 0x01, 0x53, 0x49, 0x4D, 0x2D, 0x47, 0x45, 0x4E, 0x45, 0x52, 0x49, 0x00, 0x00},
    std::vector<std::uint8_t>(33, 0x3B),
};

struct FakeReader {
    std::string name;
    std::optional<std::size_t> atr; // index into kAtrs; none: no token
};

class THostileReaders final : public THostileToken {
public:
    THostileReaders(TFuzzInput& in, std::vector<FakeReader> readers) : THostileToken(in), FReaders(std::move(readers))
    {
    }

    pcsc::Result ListReaders(pcsc::Context, char* buffer, std::uint32_t& length) override
    {
        std::string list;
        for (const FakeReader& r : FReaders)
            list += r.name + '\0';
        list += '\0';
        if (FReaders.empty())
            return pcsc::kENoReadersAvailable;
        if (buffer) {
            if (length < list.size())
                return pcsc::kEInsufficientBuffer;
            std::memcpy(buffer, list.data(), list.size());
        }
        length = static_cast<std::uint32_t>(list.size());
        return pcsc::kSuccess;
    }
    pcsc::Result GetStatusChange(pcsc::Context, std::uint32_t, pcsc::ReaderState* states, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i) {
            const FakeReader* r = Find(states[i].reader);
            if (r == nullptr) {
                states[i].eventState = pcsc::kStateUnknown;
                continue;
            }
            states[i].eventState = r->atr ? pcsc::kStatePresent : pcsc::kStateEmpty;
            const std::vector<std::uint8_t> atr = r->atr ? kAtrs[*r->atr] : std::vector<std::uint8_t>{};
            states[i].atrLen = static_cast<std::uint32_t>(atr.size());
            if (!atr.empty())
                std::memcpy(states[i].atr, atr.data(), std::min(atr.size(), sizeof states[i].atr));
        }
        return pcsc::kSuccess;
    }
    pcsc::Result Connect(pcsc::Context, const std::string& reader, std::uint32_t, std::uint32_t, pcsc::Handle& card,
                         std::uint32_t& protocol) override
    {
        // Now and then the token is held by another program.
        if ((FIn.Byte() & 0x1F) == 0x1F)
            return pcsc::kESharingViolation;
        const FakeReader* r = Find(reader);
        if (r == nullptr || !r->atr)
            return pcsc::kENoSmartcard;
        FConnected = r;
        card = 7;
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result Status(pcsc::Handle, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        const std::vector<std::uint8_t>& a = kAtrs[FConnected && FConnected->atr ? *FConnected->atr : 0];
        const std::uint32_t n = std::min<std::uint32_t>(atrLen, static_cast<std::uint32_t>(a.size()));
        std::memcpy(atr, a.data(), n);
        atrLen = n;
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result GetAttrib(pcsc::Handle, std::uint32_t, std::uint8_t*, std::uint32_t&) override
    {
        return pcsc::kEUnsupportedFeature;
    }

private:
    const FakeReader* Find(const std::string& name) const
    {
        for (const FakeReader& r : FReaders)
            if (r.name == name)
                return &r;
        return nullptr;
    }

    std::vector<FakeReader> FReaders;
    const FakeReader* FConnected = nullptr;
};

// Valid UTF-8 in which no byte is a control character other than the allowed ones, no C1 control and no
// character that reorders or breaks the line.
bool SafeForTerminal(const std::string& s, bool tabAllowed)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && !(tabAllowed && c == '\t')) || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || c > 0xF4 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        char32_t cp = c & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // Well-formed only: no overlong form (E0 80 A9 is a ")" a lax decoder lets through), no surrogate,
        // nothing above U+10FFFF.
        const char32_t shortest = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (cp < shortest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        // No C1 control; nothing that reorders or breaks the line: bidirectional controls, the line
        // separators.
        if (cp <= 0x9F)
            return false;
        if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E)
            || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029)
            return false;
        i += n;
    }
    return true;
}

// A broken promise ends the run with what was broken and the output that broke it.
void Check(bool condition, const char* what, const std::string& output)
{
    if (condition)
        return;
    std::fprintf(stderr, "terminal fuzz: %s\n----\n%s\n----\n", what, output.c_str());
    std::abort();
}

int Run(const std::vector<std::string>& args, std::string& out)
{
    std::ostringstream o, e;
    const int code = RunTerminal(TCommandLine::Parse(args), o, e);
    out = o.str();
    Check(SafeForTerminal(e.str(), false), "stderr unsafe", e.str());
    Check(code == kExitOk || code == kExitNoReader || code == kExitNoToken || code == kExitCardFailure,
          "unexpected exit code", e.str());
    return code;
}

// A code command with its codes (lines of any bytes) read from a pipe, and, by the input, --json and "-c".
void RunCodeCommand(TFuzzInput& in, const char* command)
{
    const std::uint8_t flags = in.Byte();
    const std::string codes = in.Bytes(in.Byte() % 80);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    if (!codes.empty() && write(fds[1], codes.data(), codes.size()) < 0)
        std::abort();
    close(fds[1]);
    std::vector<std::string> args = {command, "--codes-fd", std::to_string(fds[0])};
    if (flags & 1)
        args.push_back("--json");
    if (flags & 2)
        args.push_back("-c");
    std::ostringstream o, e;
    const int code = RunTerminal(TCommandLine::Parse(args), o, e);
    close(fds[0]);
    const std::string out = o.str();
    Check(SafeForTerminal(e.str(), false), "stderr unsafe", e.str());
    Check(SafeForTerminal(out, false), "code command's stdout unsafe", out);
    Check(code == kExitOk || code == kExitUsage || code == kExitNoReader || code == kExitNoToken
              || code == kExitCardFailure || code == kExitRefused || code == kExitNotPossible
              || code == kExitInterrupted,
          "unexpected exit code", e.str());
    if (flags & 1) {
        for (std::size_t start = 0; start < out.size();) {
            const std::size_t end = out.find('\n', start);
            Check(end != std::string::npos && out[start] == '{' && out[end - 1] == '}',
                  "code command's JSON not one object a line", out);
            start = end + 1;
        }
        Check(!out.empty(), "code command without its JSON", e.str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    std::vector<FakeReader> readers;
    const std::uint8_t count = in.Byte() % 4;
    for (std::uint8_t i = 0; i < count; ++i) {
        std::string text = in.Bytes(in.Byte() % 40);
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end()); // a multi-string holds no zero
        const std::uint8_t token = in.Byte();
        readers.push_back({text.empty() ? "R" + std::to_string(i) : text,
                           token & 0x80 ? std::nullopt : std::optional<std::size_t>(token % kAtrs.size())});
    }
    // The sanitiser itself, on each name as it came: safe, its own fixed point, and a name that was safe
    // already kept as it is.
    for (const FakeReader& r : readers) {
        const std::string shown = TerminalSafe(r.name, false);
        Check(SafeForTerminal(shown, false), "TerminalSafe unsafe", shown);
        Check(TerminalSafe(shown, false) == shown, "TerminalSafe not idempotent", shown);
        const bool safe = SafeForTerminal(r.name, false) && r.name.find('\n') == std::string::npos;
        Check(!safe || shown == r.name, "a safe name changed", shown);
        const std::string json = JsonString(r.name);
        Check(SafeForTerminal(json, false) && json.size() >= 2 && json.front() == '"' && json.back() == '"',
              "JsonString unsafe or unquoted", json);
    }
    THostileReaders hostile(in, readers);
    TQuietPlatform quiet;
    pcsc::IPcsc* previousPcsc = pcsc::SetProvider(&hostile);
    platform::IPlatform* previousOs = platform::SetProvider(&quiet);

    std::string out;
    Run({"--list"}, out);
    Check(SafeForTerminal(out, true), "--list unsafe", out);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < out.size(); ++lines) {
        const std::size_t end = out.find('\n', start);
        Check(end != std::string::npos, "--list line not ended", out);
        Check(std::count(out.begin() + static_cast<long>(start), out.begin() + static_cast<long>(end), '\t') == 4,
              "--list line without five fields", out);
        start = end + 1;
    }
    Check(lines == readers.size(), "--list lines are not one per reader", out);

    Run({"--list", "--json"}, out);
    Check(SafeForTerminal(out, false), "--json unsafe", out);
    Check(out.starts_with("[") && out.ends_with("]\n"), "--json not an array", out);
    Check(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'))
              == (readers.empty() ? 1 : readers.size() + 2),
          "--json objects are not one per line", out);

    Run({"--report"}, out);
    Check(SafeForTerminal(out, true), "--report unsafe", out);

    for (const char* command : {"--change-pin", "--change-unblock-code", "--unblock", "--unblock-by-response"})
        RunCodeCommand(in, command);

    platform::SetProvider(previousOs);
    pcsc::SetProvider(previousPcsc);
    return 0;
}
