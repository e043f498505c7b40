// Finds a module by its bare file name the way the dynamic loader searches for a library, and reads the
// version its file name carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct LoaderSearch {
    std::string libraryPath;                    // the value of LD_LIBRARY_PATH
    std::string cacheFile = "/etc/ld.so.cache"; // the loader's cache of library names
    std::vector<std::string> defaultDirs;       // searched last
};

// The search of the running system: its LD_LIBRARY_PATH, its cache and the standard folders.
LoaderSearch SystemLoaderSearch();

// The largest loader cache read (a real one is well under 1 MB); a larger file is taken as no cache.
constexpr std::uintmax_t kMaxCacheSize = 64u * 1024 * 1024;

// The (name, path) pairs of a loader cache's bytes that suit this machine's programs, as views into
// `cache`; empty when it is not a cache. Linear in the size of the cache (n log n in its entries).
std::vector<std::pair<std::string_view, std::string_view>> ParseLoaderCache(std::string_view cache);

// Path of the file the loader would take for this name, or nullopt. A name holding a '/' is refused; a
// cache file that is missing, larger than kMaxCacheSize or not a cache is passed over.
std::optional<std::string> FindModule(const std::string& name, const LoaderSearch& search);

// The numbers at the end of a file name ("libx.so.6.1.7601.17514" gives 6.1.7601.17514) as four 16-bit
// parts, most significant first; missing parts are 0, parts past the fourth are dropped.
std::uint64_t VersionFromFileName(std::string_view fileName);

// FindModule, then the version of the file it resolves to (a symbolic link is followed to its target,
// whose name carries the full version).
std::optional<std::uint64_t> ModuleVersion(const std::string& name, const LoaderSearch& search);

} // namespace platform
