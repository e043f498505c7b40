#include "archive/KeySets.h"

#include "common/Hex.h"
#include "common/PathWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kAppFolder = "tokarix-pin-tool";
constexpr const char* kFileName = "keysets.ini";

struct TField {
    const char* name;
    std::size_t offset;
    std::size_t length;
};
// Each offset is the sum of the lengths before it, so salt starts at 4 * 16 = 64 and the set ends
// at 72. A field's position here is also its index in TSection::have, and the parser's loops run
// to 5, so a new field means changing those too.
constexpr TField kFields[] = {
    {"file_key", 0, 16}, {"file_iv", 16, 16}, {"header_key", 32, 16}, {"header_iv", 48, 16}, {"salt", 64, 8}};

// Carriage returns go as well, so files with CR LF line ends parse like those with LF. Text made
// only of blanks gives an empty string.
std::string Trim(std::string_view s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string Where(const std::string& path, std::size_t line)
{
    return "файле набора ключей " + PathForMessage(path) + ", строка " + std::to_string(line);
}

// What has been gathered for one section so far. line is the section header's line, kept because a
// missing value is noticed only after the whole text has been read.
struct TSection {
    bool present = false;
    std::size_t line = 0;
    TKeySet set;
    bool have[5] = {};
};

std::string TooLarge(const std::string& path)
{
    return "Файл набора ключей " + PathForMessage(path) + " слишком велик: больше " + std::to_string(kMaxKeySetFileSize)
           + " байт";
}

std::mutex gActiveMutex;
std::unique_ptr<TKeySetConfig> gActive;

} // namespace

// Generated from resources/keysets.ini at build time (ShippedKeySets.cpp.in).
extern const unsigned char kShippedKeySets[];
// The array is declared without a bound, so sizeof cannot give its length here and the size has to
// come separately.
extern const std::size_t kShippedKeySetsSize;

const char* const kBuiltInKeySetsName = "встроенный в программу набор ключей";

const TKeySet* TKeySetConfig::Select(std::string_view selector, std::string& error) const
{
    const bool one = !selector.empty() && selector.front() == '1';
    const char* name = one ? "1" : "default";
    if (!fileError.empty()) {
        error = fileError;
        return nullptr;
    }
    const std::optional<TKeySet>& set = one ? set1 : setDefault;
    if (!set) {
        error = "В файле набора ключей " + PathForMessage(path) + " нет набора [" + name + "]";
        return nullptr;
    }
    return &*set;
}

TKeySetConfig ParseKeySets(std::string_view text, const std::string& path)
{
    TKeySetConfig config;
    config.path = path;
    TSection sections[2]; // [1], [default]
    TSection* current = nullptr;
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    auto fail = [&](const std::string& what) {
        config.fileError = "Ошибка в " + Where(path, lineNo) + ": " + what;
        return config;
    };
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line = Trim(line.substr(3));
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']')
                return fail("раздел без закрывающей скобки");
            const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
            if (name == "1")
                current = &sections[0];
            else if (name == "default")
                current = &sections[1];
            else
                return fail("неизвестный раздел [" + name + "] (допустимы [1] и [default])");
            if (current->present)
                return fail("раздел [" + name + "] повторяется");
            current->present = true;
            current->line = lineNo;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail("ожидается «имя = значение»");
        if (current == nullptr)
            return fail("значение вне раздела [1] или [default]");
        const std::string key = Trim(std::string_view(line).substr(0, eq));
        std::string value = Trim(std::string_view(line).substr(eq + 1));
        int field = -1;
        for (int i = 0; i < 5; ++i)
            if (key == kFields[i].name)
                field = i;
        if (field < 0)
            return fail("неизвестное имя «" + key + "» (допустимы file_key, file_iv, header_key, header_iv, salt)");
        if (current->have[field])
            return fail("значение " + key + " задано дважды");
        std::string hex;
        for (char c : value)
            if (c != ' ' && c != '\t')
                hex += c;
        const std::size_t want = kFields[field].length;
        if (hex.size() != 2 * want)
            return fail(key + " должно содержать " + std::to_string(want) + " байт (" + std::to_string(2 * want)
                        + " шестнадцатеричных цифр), а содержит " + std::to_string(hex.size()) + " цифр");
        for (std::size_t i = 0; i < want; ++i) {
            const int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return fail(key + " содержит не шестнадцатеричную цифру");
            current->set.bytes[kFields[field].offset + i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        current->have[field] = true;
    }
    const char* names[2] = {"1", "default"};
    for (int s = 0; s < 2; ++s) {
        if (!sections[s].present)
            continue;
        for (int i = 0; i < 5; ++i)
            if (!sections[s].have[i]) {
                lineNo = sections[s].line;
                return fail("в разделе [" + std::string(names[s]) + "] нет значения " + kFields[i].name);
            }
    }
    if (sections[0].present)
        config.set1 = sections[0].set;
    if (sections[1].present)
        config.setDefault = sections[1].set;
    if (!config.set1 && !config.setDefault)
        config.fileError =
            "Файл набора ключей " + PathForMessage(path) + " не содержит ни раздела [1], ни раздела [default]";
    return config;
}

namespace {

// What a walk to a configured place found.
enum class TPlace {
    NeverConfigured, // no file, no link, no folder there: the next place is looked at
    Opened,          // fd is the file, open for reading
    Failed,          // config.fileError says why; the lookup stops there
};

// Walks to path and opens it. A link that leads nowhere (a share not mounted) or a folder that cannot be
// read counts as configured: its error is shown rather than falling back to the built-in sets, which the
// support service did not choose.
TPlace OpenPlace(const std::string& path, TKeySetConfig& config, TFd& fd)
{
    const std::string shown = PathForMessage(path);
    TWalkedPath walked;
    TWalkFailure failure;
    if (!WalkPath(path, walked, failure)) {
        if (failure.kind != TWalkFailure::TKind::System) {
            config.fileError = "Файл набора ключей " + shown + " не прочитан: " + WalkFailureText(failure);
            return TPlace::Failed;
        }
        if (failure.err == ENOENT || failure.err == ENOTDIR)
            return TPlace::NeverConfigured;
        config.fileError = "Не удалось открыть файл набора ключей " + shown + ": " + std::strerror(failure.err);
        return TPlace::Failed;
    }
    if (!walked.exists) {
        if (walked.lastLink.empty())
            return TPlace::NeverConfigured;
        failure.kind = TWalkFailure::TKind::DanglingLink;
        failure.link = walked.lastLink;
        failure.linkText = walked.lastLinkText;
        config.fileError = "Файл набора ключей " + shown + " не прочитан: " + WalkFailureText(failure);
        return TPlace::Failed;
    }
    // Non-blocking: a pipe put in the file's place must not stall the save. O_NOFOLLOW: what the walk found
    // was no link, and one put there since is not followed.
    fd = TFd(
        ::openat(walked.folder.Get(), walked.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        config.fileError = "Не удалось открыть файл набора ключей " + shown + ": " + std::strerror(errno);
        return TPlace::Failed;
    }
    return TPlace::Opened;
}

TKeySetConfig ReadKeySetFile(const std::string& path, const TFd& fd)
{
    TKeySetConfig config;
    config.path = path;
    std::string text;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        config.fileError = "Файл набора ключей " + PathForMessage(path) + " не является обычным файлом";
    } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxKeySetFileSize) {
        config.fileError = TooLarge(path);
    } else {
        // One byte more than allowed tells a file that grew since fstat.
        text.resize(kMaxKeySetFileSize + 1);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd.Get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                config.fileError =
                    "Не удалось прочитать файл набора ключей " + PathForMessage(path) + ": " + std::strerror(errno);
                break;
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
        if (config.fileError.empty() && done > kMaxKeySetFileSize)
            config.fileError = TooLarge(path);
    }
    if (!config.fileError.empty())
        return config;
    return ParseKeySets(text, path);
}

} // namespace

TKeySetConfig LoadKeySetFile(const std::string& path)
{
    TKeySetConfig config;
    config.path = path;
    TFd fd;
    switch (OpenPlace(path, config, fd)) {
    case TPlace::NeverConfigured:
        config.fileError =
            "Не удалось открыть файл набора ключей " + PathForMessage(path) + ": " + std::strerror(ENOENT);
        return config;
    case TPlace::Failed: return config;
    case TPlace::Opened: break;
    }
    return ReadKeySetFile(path, fd);
}

namespace {

// Keeps the first occurrence, and with it the path's priority. Paths are compared as text only.
void AddOnce(std::vector<std::string>& paths, const std::string& path)
{
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
        paths.push_back(path);
}

// Folder of the running program, empty when the system does not say.
std::string ExecutableDir()
{
    char buffer[4096];
    // readlink adds no terminating zero, hence the string built from n.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

// Order is priority, since LoadKeySets takes the first file that exists: the user's own
// configuration, then the system's, then shared data.
std::vector<std::string> KeySetSearchPath()
{
    std::vector<std::string> paths;
    const std::string tail = std::string("/") + kAppFolder + "/" + kFileName;
    if (const char* env = std::getenv("TARVIK_KEYSETS"); env && *env) {
        // An explicit choice is never silently replaced by another file.
        paths.emplace_back(env);
        return paths;
    }
    // A relative or empty XDG_CONFIG_HOME is ignored and HOME is tried instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        paths.push_back(xdg + tail);
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        paths.push_back(std::string(home) + "/.config" + tail);
#ifdef TARVIK_SYSCONFDIR
    paths.push_back(TARVIK_SYSCONFDIR + tail);
#endif
    // A package installs under another prefix than the build was configured with: look where the
    // system keeps configuration, and beside the running program, too.
    AddOnce(paths, "/etc" + tail);
#ifdef TARVIK_DATADIR
    paths.push_back(TARVIK_DATADIR + tail);
#endif
    // A program in /opt/x/bin looks under /opt/x/bin/../share.
    if (const std::string exe = ExecutableDir(); !exe.empty())
        AddOnce(paths, exe + "/../share" + tail);
    return paths;
}

TKeySetConfig BuiltInKeySets()
{
    return ParseKeySets(std::string_view(reinterpret_cast<const char*>(kShippedKeySets), kShippedKeySetsSize),
                        kBuiltInKeySetsName);
}

TKeySetConfig LoadKeySets(const std::vector<std::string>& files)
{
    for (const std::string& path : files) {
        TKeySetConfig config;
        config.path = path;
        TFd fd;
        switch (OpenPlace(path, config, fd)) {
        case TPlace::NeverConfigured: continue;
        case TPlace::Failed: return config;
        case TPlace::Opened: return ReadKeySetFile(path, fd);
        }
    }
    return BuiltInKeySets();
}

// The variable is tested here because the list version would skip a missing file and return the
// built-in sets.
TKeySetConfig LoadKeySets()
{
    // The environment's file is taken as given: a missing one is an error, not a reason to look on.
    if (const char* env = std::getenv("TARVIK_KEYSETS"); env && *env)
        return LoadKeySetFile(env);
    return LoadKeySets(KeySetSearchPath());
}

// Loading happens under the lock, so simultaneous first callers load once; LoadKeySets must
// therefore not call back into this function, as the mutex is not recursive.
const TKeySetConfig& ActiveKeySets()
{
    std::lock_guard<std::mutex> lock(gActiveMutex);
    if (!gActive)
        gActive = std::make_unique<TKeySetConfig>(LoadKeySets());
    return *gActive;
}

void SetActiveKeySets(TKeySetConfig config)
{
    std::lock_guard<std::mutex> lock(gActiveMutex);
    // Assign in place so that references handed out earlier stay valid.
    if (gActive)
        *gActive = std::move(config);
    else
        gActive = std::make_unique<TKeySetConfig>(std::move(config));
}
