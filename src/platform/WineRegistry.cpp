/*
 * Reads chosen keys from the text form of a Wine registry file. ReadWineRegistryKeys loads the
 * file and ParseWineRegistry walks it through one Lines cursor, which is handed down to ParseHex
 * so that wrapped data is used up before the main loop asks for its next line. Names and strings
 * are gathered as UTF-16 units, because the escapes stand for units, and become UTF-8 only when
 * complete. A syntax error in any section, wanted or not, gives up the whole file, and the caller
 * then gets nullopt for every path.
 */
#include "platform/WineRegistry.h"

#include "common/Hex.h"
#include "common/Utf8.h"
#include "platform/FileRead.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

// Folds ASCII letters only, whatever the locale; bytes of longer UTF-8 characters pass unchanged,
// so accented letters still differ by case.
std::string FoldCase(std::string_view s)
{
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Text of UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& u)
{
    std::string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the low half is then
            // skipped.
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// The reverse of the joining in Utf16ToUtf8: 0x1F600 less 0x10000 is 0xF600, which splits into
// D83D and DE00.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

// Reads an escaped string up to the unescaped terminator `end`, the way Wine writes key and value names
// and string data: \a \b \e \f \n \r \t \v, \x with up to four hex digits, up to three octal digits,
// and any other escaped character stands for itself. pos is left after the terminator.
bool ParseString(std::string_view line, std::size_t& pos, char end, std::u16string& out)
{
    out.clear();
    while (pos < line.size()) {
        const char c = line[pos];
        // An escaped terminator never gets here, since the backslash branch takes it together with
        // the character after it.
        if (c == end) {
            ++pos;
            return true;
        }
        if (c != '\\') {
            char32_t cp;
            if (!DecodeUtf8(line, pos, cp))
                return false;
            AppendUtf16(out, cp);
            continue;
        }
        if (++pos >= line.size())
            return false; // an escape cut off by the end of the line
        const char e = line[pos++];
        switch (e) {
        case 'a': out += u'\a'; break;
        case 'b': out += u'\b'; break;
        case 'e': out += char16_t(0x1B); break;
        case 'f': out += u'\f'; break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'v': out += u'\v'; break;
        case 'x': {
            unsigned v = 0;
            int n = 0;
            // Stops after four digits, so \x004142 is the unit 0x0041 followed by the text "42". A
            // character outside the basic plane takes two such escapes, which Utf16ToUtf8 joins.
            while (n < 4 && pos < line.size() && HexDigitValue(line[pos]) >= 0) {
                v = v * 16 + HexDigitValue(line[pos++]);
                ++n;
            }
            if (n == 0)
                return false;
            out += static_cast<char16_t>(v);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                // e is already the first digit, so at most two more are read: \101 gives 65, and
                // \0 alone gives a zero unit.
                unsigned v = e - '0';
                for (int n = 1; n < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++n)
                    v = v * 8 + (line[pos++] - '0');
                out += static_cast<char16_t>(v);
            } else {
                // Steps back onto the escaped character, so that one of several bytes is decoded
                // whole and not from its second byte.
                --pos;
                char32_t cp;
                if (!DecodeUtf8(line, pos, cp))
                    return false;
                AppendUtf16(out, cp);
            }
        }
    }
    return false; // no terminator
}

// A pos at or past the end counts as blank, so callers may pass the place right after the last
// character.
bool OnlyBlanks(std::string_view s, std::size_t pos)
{
    for (; pos < s.size(); ++pos)
        if (s[pos] != ' ' && s[pos] != '\t')
            return false;
    return true;
}

// A cursor over the text that hands out views into it, so the text must outlive the lines. A last
// line without a line end is still returned; next then stands one past the size, which is why Get
// tests with >=.
struct Lines {
    std::string_view text;
    std::size_t next = 0;

    bool Get(std::string_view& line)
    {
        if (next >= text.size())
            return false;
        auto nl = text.find('\n', next);
        if (nl == std::string_view::npos)
            nl = text.size();
        line = text.substr(next, nl - next);
        next = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }
};

// Comma separated bytes "01,0a,ff"; a backslash at the end of a line continues the data on the next
// line (Wine wraps long values so).
bool ParseHex(std::string_view line, std::size_t pos, Lines& lines, std::vector<std::uint8_t>& out)
{
    out.clear();
    bool expectByte = true; // at the start, or right after a comma
    for (;;) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        // "hex:" with nothing after it is valid empty data, but "01," at the end of a line without
        // a backslash is an error.
        if (pos >= line.size())
            return expectByte ? out.empty() : true;
        if (line[pos] == '\\' && OnlyBlanks(line, pos + 1)) {
            if (!expectByte || out.empty())
                return false; // a continuation comes only after "xx,"
            // line is this function's own copy, so the caller's view stays on the first line,
            // while the shared cursor moves past the continuation.
            if (!lines.Get(line))
                return false;
            pos = 0;
            continue;
        }
        if (!expectByte) {
            if (line[pos] != ',')
                return false;
            ++pos;
            expectByte = true;
            continue;
        }
        // Each byte needs exactly two digits: "1,02" is refused at the comma, and "012" where a
        // comma is due.
        if (pos + 1 >= line.size() || HexDigitValue(line[pos]) < 0 || HexDigitValue(line[pos + 1]) < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(HexDigitValue(line[pos]) * 16 + HexDigitValue(line[pos + 1])));
        pos += 2;
        expectByte = false;
    }
}

// Low byte first, so 'A' becomes 41 00, the order DataFromBytes expects.
std::vector<std::uint8_t> Utf16Bytes(const std::u16string& s)
{
    std::vector<std::uint8_t> b;
    b.reserve(s.size() * 2);
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

// Text types keep their text (UTF-8, terminators kept); others their bytes as stored.
std::vector<std::uint8_t> DataFromUtf16(std::uint32_t type, const std::u16string& s)
{
    if (!IsTextType(type))
        return Utf16Bytes(s);
    const std::string u8 = Utf16ToUtf8(s);
    return {u8.begin(), u8.end()};
}

std::vector<std::uint8_t> DataFromBytes(std::uint32_t type, std::vector<std::uint8_t> bytes)
{
    if (!IsTextType(type))
        return bytes;
    std::u16string s;
    // Pairs of bytes make units, low byte first, and an odd last byte is dropped: 41 00 42 gives
    // "A". No zero is added here, because hex data holds its own terminators.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        s += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    return DataFromUtf16(type, s);
}

// On success pos stands after the ')'. "(7)" gives 7 and "(10)" gives 16; type is left alone on
// failure.
bool ParseTypeNumber(std::string_view line, std::size_t& pos, std::uint32_t& type)
{
    // "(N)" with N in hex
    if (pos >= line.size() || line[pos] != '(')
        return false;
    ++pos;
    std::uint64_t v = 0;
    int n = 0;
    while (pos < line.size() && HexDigitValue(line[pos]) >= 0) {
        v = v * 16 + HexDigitValue(line[pos++]);
        // Eight hex digits fill 32 bits, so the cast below loses nothing.
        if (++n > 8)
            return false;
    }
    if (n == 0 || pos >= line.size() || line[pos] != ')')
        return false;
    ++pos;
    type = static_cast<std::uint32_t>(v);
    return true;
}

// The data after "name"= : "text", str(N):"text", dword:xxxxxxxx, hex:..., hex(N):...
bool ParseValueData(std::string_view line, std::size_t pos, Lines& lines, RegistryValue& value)
{
    const std::string_view rest = line.substr(pos);
    std::u16string text;
    if (rest.starts_with('"')) {
        ++pos;
        if (!ParseString(line, pos, '"', text) || !OnlyBlanks(line, pos))
            return false;
        // The file leaves out the terminator, but RegistryValue keeps it, so "abc" becomes four
        // bytes.
        text += u'\0';
        value.type = REG_SZ;
        value.data = DataFromUtf16(REG_SZ, text);
        return true;
    }
    if (rest.starts_with("str(")) {
        // Moves only past "str", since ParseTypeNumber wants to see the '('.
        pos += 3;
        if (!ParseTypeNumber(line, pos, value.type) || line.substr(pos, 2) != ":\"")
            return false;
        pos += 2;
        if (!ParseString(line, pos, '"', text) || !OnlyBlanks(line, pos))
            return false;
        text += u'\0';
        value.data = DataFromUtf16(value.type, text);
        return true;
    }
    if (rest.starts_with("dword:")) {
        pos += 6;
        std::uint32_t v = 0;
        // Exactly eight digits; a ninth is caught by OnlyBlanks.
        for (int k = 0; k < 8; ++k, ++pos) {
            if (pos >= line.size() || HexDigitValue(line[pos]) < 0)
                return false;
            v = v * 16 + HexDigitValue(line[pos]);
        }
        if (!OnlyBlanks(line, pos))
            return false;
        value.type = REG_DWORD;
        // Stored lowest byte first, as RegistryValueLine reads it back: dword:0000000a gives 0a 00
        // 00 00.
        value.data = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        return true;
    }
    if (rest.starts_with("hex")) {
        pos += 3;
        // Stands for plain "hex:"; a number in parentheses replaces it, and a text type then has
        // its bytes decoded as UTF-16.
        value.type = REG_BINARY;
        if (pos < line.size() && line[pos] == '(' && !ParseTypeNumber(line, pos, value.type))
            return false;
        if (pos >= line.size() || line[pos] != ':')
            return false;
        std::vector<std::uint8_t> bytes;
        if (!ParseHex(line, pos + 1, lines, bytes))
            return false;
        value.data = DataFromBytes(value.type, std::move(bytes));
        return true;
    }
    return false;
}

} // namespace

// Decides whether data is kept as UTF-8 or as raw bytes, so it must agree with the text cases in
// RegistryValueLine.
bool IsTextType(std::uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || type == REG_MULTI_SZ;
}

std::string WinePrefix()
{
    // An empty variable counts as unset, here and for HOME, which falls back to the user's passwd
    // entry.
    if (const char* p = std::getenv("WINEPREFIX"); p && *p)
        return p;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    // Without this check the result would be "/.wine" in the root directory.
    if (home.empty())
        return {};
    return home + "/.wine";
}

// Results stand in the order of paths, and a path given twice is filled twice. An entry without a
// value means the key was not found, an empty one that it exists without values, and nullopt for
// the whole that the text could not be parsed.
std::optional<std::vector<std::optional<RegistryKey>>> ParseWineRegistry(std::string_view text,
                                                                         const std::vector<std::string>& paths)
{
    std::vector<std::string> wanted;
    for (const auto& p : paths)
        wanted.push_back(FoldCase(p));
    std::vector<std::optional<RegistryKey>> result(paths.size());

    Lines lines{text};
    std::string_view line;
    if (!lines.Get(line) || line != "WINE REGISTRY Version 2")
        return std::nullopt;

    bool inKey = false;
    std::vector<std::size_t> current; // indexes into result of the key being read
    // Where each folded value name of a wanted key stands in its result.
    std::vector<std::unordered_map<std::string, std::size_t>> positions(paths.size());
    while (lines.Get(line)) {
        std::size_t pos = 0;
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos >= line.size() || line[pos] == ';' || line[pos] == '#')
            continue; // blank, comment, or an option line (#time=, #arch=, #class=, #link)
        if (line[pos] == '[') {
            ++pos;
            std::u16string name;
            if (!ParseString(line, pos, ']', name))
                return std::nullopt;
            // an optional modification time follows
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
            while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
                ++pos;
            if (!OnlyBlanks(line, pos))
                return std::nullopt;
            const std::string key = FoldCase(Utf16ToUtf8(name));
            // Stays empty for a section nobody asked for; its values are still parsed but then
            // dropped.
            current.clear();
            // For the wanted key software\foo, the section software\foo\bar proves that it exists,
            // while software\foobar does not, since the character after the prefix must be a
            // backslash.
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                if (wanted[i] == key) {
                    current.push_back(i);
                    // A second section of the same key adds to the first and does not wipe it.
                    if (!result[i])
                        result[i].emplace();
                } else if (key.size() > wanted[i].size() + 1 && key.starts_with(wanted[i])
                           && key[wanted[i].size()] == '\\' && !result[i]) {
                    // Wine writes no section for a key that holds only subkeys; the key exists all the same.
                    result[i].emplace();
                }
            }
            inKey = true;
            continue;
        }
        if (!inKey)
            return std::nullopt; // a value outside any key
        RegistryValue value;
        // '@' marks the default value, whose name stays empty.
        if (line[pos] == '@') {
            ++pos;
        } else if (line[pos] == '"') {
            ++pos;
            std::u16string name;
            if (!ParseString(line, pos, '"', name))
                return std::nullopt;
            value.name = Utf16ToUtf8(name);
        } else {
            return std::nullopt;
        }
        if (pos >= line.size() || line[pos] != '=')
            return std::nullopt;
        // Runs even when the key is not wanted, because wrapped hex data has to be taken off the
        // cursor, or its next line would be read as a new entry.
        if (!ParseValueData(line, pos + 1, lines, value))
            return std::nullopt;
        if (current.empty())
            continue;
        // A later value of the same name (letter case aside) replaces the earlier one in its place.
        const std::string folded = FoldCase(value.name);
        for (std::size_t i : current) {
            auto& values = *result[i];
            // The index offered is the slot the value would get. After "Foo" and "Bar", a later
            // "foo" finds slot 0 and replaces that value, name included, so the order stays as it
            // was.
            const auto [at, added] = positions[i].try_emplace(folded, values.size());
            if (!added)
                values[at->second] = value;
            else if (values.size() < kMaxRegistryValues)
                values.push_back(value);
            else
                positions[i].erase(at); // past the bound: not kept, so a later copy is not kept either
        }
    }
    return result;
}

std::vector<std::optional<RegistryKey>> ReadWineRegistryKeys(const std::string& file,
                                                             const std::vector<std::string>& paths)
{
    const auto text = ReadRegularFile(file, kMaxRegistryFileSize);
    // An unreadable file and one that does not parse end alike, with one nullopt per path, so the
    // result can be indexed like paths in each case.
    auto parsed = text ? ParseWineRegistry(*text, paths) : std::nullopt;
    return parsed ? std::move(*parsed) : std::vector<std::optional<RegistryKey>>(paths.size());
}

} // namespace platform
