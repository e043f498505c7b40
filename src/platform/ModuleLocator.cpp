#include "platform/ModuleLocator.h"

#include "platform/FileRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr char kCacheMagic[] = "glibc-ld.so.cache1.1";
constexpr char kOldCacheMagic[] = "ld.so-1.7.0";
constexpr std::size_t kHeaderSize = 48; // magic+version 20, nlibs, len_strings, flags+3, ext offset, 3 unused
constexpr std::size_t kEntrySize = 24;  // flags, key, value, osversion, hwcap (8)
constexpr std::size_t kOldEntrySize = 12;

constexpr std::int32_t kFlagTypeMask = 0x00ff;
constexpr std::int32_t kFlagElfLibc6 = 0x0003;
constexpr std::int32_t kFlagRequiredMask = 0xff00;

// The cache flags of libraries this program's loader accepts.
bool FlagsSuitThisMachine(std::int32_t flags)
{
    if ((flags & kFlagTypeMask) != kFlagElfLibc6)
        return false;
#if defined(__x86_64__)
    return (flags & kFlagRequiredMask) == 0x0300;
#elif defined(__aarch64__)
    return (flags & kFlagRequiredMask) == 0x0a00;
#elif defined(__i386__)
    return (flags & kFlagRequiredMask) == 0;
#else
    (void)flags;
    return true;
#endif
}

std::uint32_t Le32(std::string_view b, std::uint64_t at)
{
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4); // the cache is written in the machine's byte order
    return v;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Split(const std::string& s, const char* separators)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (std::strchr(separators, c)) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

} // namespace

LoaderSearch SystemLoaderSearch()
{
    LoaderSearch s;
    if (const char* p = std::getenv("LD_LIBRARY_PATH"))
        s.libraryPath = p;
#if defined(TARVIK_MULTIARCH)
    s.defaultDirs = {"/lib/" TARVIK_MULTIARCH, "/usr/lib/" TARVIK_MULTIARCH};
#elif defined(__x86_64__)
    s.defaultDirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64"};
#elif defined(__aarch64__)
    s.defaultDirs = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64", "/usr/lib64"};
#elif defined(__i386__)
    s.defaultDirs = {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu"};
#endif
    s.defaultDirs.push_back("/lib");
    s.defaultDirs.push_back("/usr/lib");
    return s;
}

std::vector<std::pair<std::string_view, std::string_view>> ParseLoaderCache(std::string_view b)
{
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    // An old-format table may come first; the new one then starts after it, 8-byte aligned.
    std::uint64_t base = 0;
    if (b.starts_with(std::string_view(kOldCacheMagic, sizeof kOldCacheMagic - 1))) {
        // magic (11 characters, padded to 12), count, then 12-byte entries
        if (b.size() < 16)
            return entries;
        const std::uint64_t n = Le32(b, 12);
        base = (16 + n * kOldEntrySize + 7) & ~std::uint64_t{7};
    }
    if (b.size() < base + kHeaderSize || b.substr(base, sizeof kCacheMagic - 1) != kCacheMagic)
        return entries;
    const std::uint64_t nlibs = Le32(b, base + 20);
    if (base + kHeaderSize + nlibs * kEntrySize > b.size())
        return entries;
    const std::size_t table = base + kHeaderSize;

    // A string runs from its offset (counted from the header) to the next zero byte. Entries may share
    // a string or point into one, so the ends are found in one sweep over the sorted offsets: each byte
    // is looked at once however many entries name it.
    std::vector<std::uint64_t> starts;
    starts.reserve(2 * nlibs);
    for (std::uint64_t i = 0; i < nlibs; ++i) {
        starts.push_back(base + Le32(b, table + i * kEntrySize + 4));
        starts.push_back(base + Le32(b, table + i * kEntrySize + 8));
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<std::size_t> ends(starts.size(), std::string_view::npos);
    std::size_t zero = 0;
    bool looked = false;
    for (std::size_t k = 0; k < starts.size() && starts[k] < b.size(); ++k) {
        if (!looked || (zero != std::string_view::npos && zero < starts[k])) {
            zero = b.find('\0', static_cast<std::size_t>(starts[k]));
            looked = true;
        }
        ends[k] = zero;
    }
    auto stringAt = [&](std::uint32_t off, std::string_view& out) {
        const std::uint64_t p = base + off;
        const auto k = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), p) - starts.begin());
        if (ends[k] == std::string_view::npos)
            return false; // past the end, or no zero after it
        out = b.substr(static_cast<std::size_t>(p), ends[k] - static_cast<std::size_t>(p));
        return true;
    };
    for (std::uint64_t i = 0; i < nlibs; ++i) {
        const std::size_t e = table + i * kEntrySize;
        const auto flags = static_cast<std::int32_t>(Le32(b, e));
        std::string_view key, value;
        if (!stringAt(Le32(b, e + 4), key) || !stringAt(Le32(b, e + 8), value))
            return {};
        if (FlagsSuitThisMachine(flags))
            entries.emplace_back(key, value);
    }
    return entries;
}

std::optional<std::string> FindModule(const std::string& name, const LoaderSearch& search)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    // LD_LIBRARY_PATH first; an empty element would mean the current folder, which we do not search.
    if (!search.libraryPath.empty()) {
        for (const auto& dir : Split(search.libraryPath, ":;")) {
            if (dir.empty())
                continue;
            const std::string p = dir + "/" + name;
            if (IsRegularFile(p))
                return p;
        }
    }
    if (const auto cache = ReadRegularFile(search.cacheFile, kMaxCacheSize)) {
        for (const auto& [key, path] : ParseLoaderCache(*cache))
            if (key == name && IsRegularFile(std::string(path)))
                return std::string(path);
    }
    for (const auto& dir : search.defaultDirs) {
        const std::string p = dir + "/" + name;
        if (IsRegularFile(p))
            return p;
    }
    return std::nullopt;
}

std::uint64_t VersionFromFileName(std::string_view fileName)
{
    // The trailing run of all-digit components, e.g. "so.6.1.2" -> 6, 1, 2.
    std::vector<std::string_view> parts;
    std::size_t end = fileName.size();
    while (end > 0) {
        const auto dot = fileName.rfind('.', end - 1);
        if (dot == std::string_view::npos)
            break;
        const auto comp = fileName.substr(dot + 1, end - dot - 1);
        if (comp.empty() || comp.find_first_not_of("0123456789") != std::string_view::npos)
            break;
        parts.push_back(comp);
        end = dot;
    }
    std::reverse(parts.begin(), parts.end()); // found from the end of the name
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t n = 0;
        if (i < parts.size()) {
            for (char c : parts[i]) {
                n = n * 10 + static_cast<unsigned>(c - '0');
                if (n > 0xFFFF) {
                    n = 0xFFFF;
                    break;
                }
            }
        }
        v = (v << 16) | n;
    }
    return v;
}

std::optional<std::uint64_t> ModuleVersion(const std::string& name, const LoaderSearch& search)
{
    const auto path = FindModule(name, search);
    if (!path)
        return std::nullopt;
    std::error_code ec;
    const auto real = std::filesystem::canonical(*path, ec);
    const std::string fileName = ec ? std::filesystem::path(*path).filename().string() : real.filename().string();
    return VersionFromFileName(fileName);
}

} // namespace platform
