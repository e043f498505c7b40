// The text export of one registry key for the support archive: a "[key]" line, then one line per value.
#pragma once

#include "platform/Platform.h"

#include <string>
#include <vector>

namespace platform {

// The buffers a value is read with: a name or data that does not fit is exported with empty data.
constexpr std::size_t kExportNameChars = 262; // terminating zero included
constexpr std::size_t kExportDataBytes = 262;

// One line of a value: "\"name\"=" and the rendering of its type. UTF-8.
std::string RegistryValueLine(const RegistryValue& value);

// "[" + keyText + "]" and the lines of the key's values, in enumeration order. UTF-8.
std::vector<std::string> RegistryExportLines(const std::string& keyText, const RegistryKey& key);

} // namespace platform
