/*
 * Renders a registry key as text lines: RegistryExportLines writes the key line and calls
 * RegistryValueLine for each value, which first applies the size limits and then chooses the form
 * by type.
 */
#include "platform/RegistryExport.h"

#include "common/Hex.h"

namespace platform {

namespace {

// Characters of UTF-8 text, which is also its length in a single-byte code page.
std::size_t CharCount(const std::uint8_t* p, std::size_t n)
{
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter
    // counts once.
    for (std::size_t i = 0; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80)
            ++chars;
    return chars;
}

std::size_t CharCount(const std::string& s)
{
    return CharCount(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

} // namespace

std::string RegistryValueLine(const RegistryValue& value)
{
    std::vector<std::uint8_t> data = value.data;
    // Text is measured in characters with its terminators, so 261 characters and a zero just fit
    // the limit of 262.
    const std::size_t dataLength = IsTextType(value.type) ? CharCount(data.data(), data.size()) : data.size();
    // A value that overflows the fixed buffers is still listed, with no data.
    if (CharCount(value.name) + 1 > kExportNameChars || dataLength > kExportDataBytes)
        data.clear();

    std::string line = "\"" + value.name + "\"=";
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
    case REG_MULTI_SZ: {
        std::string text(data.begin(), data.end());
        // Only one terminator is dropped: a list stored as a, 0, b, 0, 0 comes out as "a;b;".
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (value.type == REG_MULTI_SZ)
            for (auto& c : text)
                if (c == '\0')
                    c = ';';
        line += "\"" + text + "\"";
        break;
    }
    case REG_DWORD: {
        std::uint32_t v = 0;
        // Lowest byte first; missing bytes count as zero, so 01 02 gives 0x201 and cleared data
        // gives 0.
        for (std::size_t i = 0; i < 4 && i < data.size(); ++i)
            v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        line += "\"" + HexValue(v, 8) + "\"";
        break;
    }
    default:
        for (std::uint8_t b : data) {
            line += ' ';
            line += kHexDigits[b >> 4];
            line += kHexDigits[b & 0x0F];
        }
    }
    return line;
}

std::vector<std::string> RegistryExportLines(const std::string& keyText, const RegistryKey& key)
{
    std::vector<std::string> lines{"[" + keyText + "]"};
    for (const auto& v : key)
        lines.push_back(RegistryValueLine(v));
    return lines;
}

} // namespace platform
