// The key-set file: any text as the parser gets it. A file is either refused as a whole, with a message
// that names it, or gives at least one complete set; a selector gets its own set or the file's error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/KeySets.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = "/fuzz/keysets.ini";
    const TKeySetConfig config = ParseKeySets(std::string_view(reinterpret_cast<const char*>(data), size), path);
    // A refused file gives no set and names itself; an accepted one gives at least one set.
    if (!config.fileError.empty())
        FUZZ_CHECK(!config.set1 && !config.setDefault && config.fileError.find(path) != std::string::npos);
    else
        FUZZ_CHECK(config.set1 || config.setDefault);
    for (const char* selector : {"1", "*", ""}) {
        std::string error;
        const TKeySet* set = config.Select(selector, error);
        const auto& wanted = selector[0] == '1' ? config.set1 : config.setDefault;
        FUZZ_CHECK((set != nullptr) == wanted.has_value() && (set != nullptr || !error.empty()));
    }
    return 0;
}
