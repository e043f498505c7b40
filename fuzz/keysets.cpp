// The key-set file: any text as the parser gets it. A file is either refused as a whole, with a message
// that names it, or gives at least one complete set; a selector gets its own set or the file's error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/KeySets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = "/fuzz/keysets.ini";
    const TKeySetConfig config = ParseKeySets(std::string_view(reinterpret_cast<const char*>(data), size), path);
    if (!config.fileError.empty()) {
        if (config.set1 || config.setDefault || config.fileError.find(path) == std::string::npos)
            std::abort();
    } else if (!config.set1 && !config.setDefault) {
        std::abort();
    }
    for (const char* selector : {"1", "*", ""}) {
        std::string error;
        const TKeySet* set = config.Select(selector, error);
        const auto& wanted = selector[0] == '1' ? config.set1 : config.setDefault;
        if ((set != nullptr) != wanted.has_value() || (set == nullptr && error.empty()))
            std::abort();
    }
    return 0;
}
