/*
 * Interprets raw system text: os-release contents, kernel release and machine names, X display
 * names and systemd unit states. Apart from the os-release reader, which opens files, the
 * functions work on their arguments alone, so they give the same answer on any machine. A text
 * that does not parse leads to a default or to false.
 */
#include "platform/OsFacts.h"

#include "platform/FileRead.h"

namespace platform {

namespace {

constexpr std::size_t kMaxServicePack = 128;

// Cuts a UTF-8 text to n characters.
std::string CutChars(const std::string& s, std::size_t n)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes (10xxxxxx) do not count, so the cut falls just before the lead byte
        // of character n + 1 and does not split a character.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n)
                return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// Follows shell quoting in part: quotes vanish, and a backslash makes the next character literal
// except inside single quotes, so "A \"B\"" gives A "B".
std::string Unquote(std::string_view v)
{
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
            out += v[++i];
        } else if (quote == 0 && (c == ' ' || c == '\t')) {
            break; // an unquoted blank ends the value
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string PrettyNameFromOsRelease(std::string_view text)
{
    std::string name = "Linux";
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.starts_with("PRETTY_NAME=")) {
            // A later assignment replaces an earlier one, as in a shell.
            name = Unquote(line.substr(12));
        }
    }
    std::string clean;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7F)
            clean += static_cast<char>(c);
    return CutChars(clean, kMaxServicePack);
}

std::string PrettyNameFromOsReleaseFiles(const std::vector<std::string>& files)
{
    // The first readable file decides, even one without PRETTY_NAME, which gives "Linux"; an empty
    // result means that no file could be read.
    for (const std::string& file : files)
        if (const auto text = ReadRegularFile(file, kMaxOsReleaseSize))
            return PrettyNameFromOsRelease(*text);
    return {};
}

bool ParseKernelRelease(std::string_view release, int& major, int& minor)
{
    auto number = [&](std::size_t& i, int& out) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9')
            return false;
        out = 0;
        // Digits stop being added once the value reaches 100000, which rules out int overflow; the
        // rest are still consumed so that the dot after them is found.
        for (; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i)
            out = out < 100000 ? out * 10 + (release[i] - '0') : out;
        return true;
    };
    std::size_t i = 0;
    int ma = 0, mi = 0;
    if (!number(i, ma))
        return false;
    if (i < release.size() && release[i] == '.') {
        ++i;
        if (!number(i, mi))
            mi = 0;
    }
    // Written only on success, so the caller's defaults survive a refused text.
    major = ma;
    minor = mi;
    return true;
}

bool Is64BitMachine(std::string_view machine)
{
    return machine.find("64") != std::string_view::npos || machine == "s390x";
}

bool IsRemoteDisplay(std::string_view display, std::string_view ownHostName)
{
    // The last colon separates the host from the display number, so "[::1]:0" gives "[::1]", and
    // ":0" gives an empty host, which is local.
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view host = display.substr(0, colon);
    if (host.starts_with("tcp/"))
        host.remove_prefix(4);
    // a leading '/' is a socket path (XQuartz style)
    if (host.empty() || host.front() == '/' || host == "unix" || host == "localhost" || host == "127.0.0.1"
        || host == "::1" || host == "[::1]")
        return false;
    if (!ownHostName.empty()) {
        if (host == ownHostName)
            return false;
        // "name.domain" of the own short host name
        if (host.size() > ownHostName.size() && host.starts_with(ownHostName) && host[ownHostName.size()] == '.')
            return false;
    }
    return true;
}

ServiceState ServiceStateFrom(std::string_view loadState, std::string_view activeState)
{
    if (loadState.empty() || loadState == "not-found")
        return ServiceState::NotInstalled;
    if (activeState == "active" || activeState == "reloading")
        return ServiceState::Running;
    return ServiceState::NotRunning;
}

// Running on either side wins, so a listening socket is enough while its service is idle. Unknown
// then outranks the two definite answers, since the unit that gave no answer might be running.
ServiceState CombineServiceStates(ServiceState a, ServiceState b)
{
    if (a == ServiceState::Running || b == ServiceState::Running)
        return ServiceState::Running;
    if (a == ServiceState::Unknown || b == ServiceState::Unknown)
        return ServiceState::Unknown;
    if (a == ServiceState::NotRunning || b == ServiceState::NotRunning)
        return ServiceState::NotRunning;
    return ServiceState::NotInstalled;
}

} // namespace platform
