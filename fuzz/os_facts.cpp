// The operating system's files the report reads: the same bytes as an os-release file, as the loader's
// cache, as a kernel release, an X display name and a library file name. The pretty name stays within
// its 128 characters without control characters; the cache's names lie inside the bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ModuleLocator.h"
#include "platform/OsFacts.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string name = platform::PrettyNameFromOsRelease(text);
    std::size_t chars = 0;
    for (unsigned char c : name) {
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        chars += (c & 0xC0) != 0x80;
    }
    FUZZ_CHECK(chars <= 128);

    for (const auto& [key, path] : platform::ParseLoaderCache(text)) {
        for (std::string_view s : {key, path}) // each name ends at a zero byte inside the cache
            FUZZ_CHECK(s.data() >= text.data() && s.data() + s.size() < text.data() + text.size()
                       && s.find('\0') == std::string_view::npos);
    }

    int major = -1, minor = -1;
    if (platform::ParseKernelRelease(text, major, minor))
        FUZZ_CHECK(major >= 0 && minor >= 0);
    platform::IsRemoteDisplay(text, "host");
    platform::Is64BitMachine(text);
    platform::VersionFromFileName(text);
    return 0;
}
