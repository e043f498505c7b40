// The Wine registry file and its export: any text as the reader gets it, asking for the keys the
// archive exports and for short paths that a mutated file hits easily. A key holds each value name once
// (letter case aside) and no more than the bound of values; every value renders to one line.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistryExport.h"
#include "platform/WineRegistry.h"

#include "FuzzInput.h"

namespace {

const std::vector<std::string> kPaths = {
    "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1",
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Quorvi Cryptographic Provider",
    "A",
    "a\\B",
};

std::string Folded(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto keys = platform::ParseWineRegistry(text, kPaths);
    if (!keys)
        return 0;
    FUZZ_CHECK(keys->size() == kPaths.size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
        const auto& key = (*keys)[i];
        if (!key)
            continue;
        FUZZ_CHECK(key->size() <= platform::kMaxRegistryValues);
        std::set<std::string> names;
        for (const auto& v : *key)
            FUZZ_CHECK(names.insert(Folded(v.name)).second);
        const auto lines = platform::RegistryExportLines("HKLM\\" + kPaths[i], *key);
        FUZZ_CHECK(lines.size() == key->size() + 1 && lines[0] == "[HKLM\\" + kPaths[i] + "]");
        for (std::size_t k = 0; k < key->size(); ++k)
            FUZZ_CHECK(lines[k + 1].starts_with("\"" + (*key)[k].name + "\"="));
    }
    return 0;
}
