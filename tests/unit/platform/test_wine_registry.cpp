#include "platform/RegistryExport.h"
#include "platform/WineRegistry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

const std::vector<std::string> KEYS = {
    "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1",
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Base Smart Card Crypto Provider",
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Quorvi Cryptographic Provider",
    "SOFTWARE\\Microsoft\\Cryptography\\OID\\EncodingType 1\\CryptDllImportPublicKeyInfoEx\\1.2.804.2.1.1.1.1.3.1.1",
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\ScCertProp",
};

std::vector<std::string> Export(const std::optional<RegistryKey>& key, const std::string& path)
{
    return key ? RegistryExportLines("HKLM\\" + path, *key) : std::vector<std::string>{};
}

} // namespace

// Catches: a value type parsed or rendered wrongly, escapes or continuation lines misread, key paths
// compared with letter case, a missing key reported as present.
TEST(WineRegistry, FixturePrefixExportsEveryValueType)
{
    const auto keys = ReadWineRegistryKeys(TARVIK_SOURCE_DIR "/tests/fixtures/wine/system.reg", KEYS);
    ASSERT_EQ(keys.size(), KEYS.size());

    std::string wrapped = "\"Wrapped\"=";
    for (int i = 0; i < 40; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", i);
        wrapped += b;
    }
    const std::vector<std::vector<std::string>> expected = {
        {"[HKLM\\" + KEYS[0] + "]", "\"ATR\"= 3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09",
         "\"ATRMask\"= FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
         "\"Crypto Provider\"=\"Quorvi Cryptographic Provider\""},
        {"[HKLM\\" + KEYS[1] + "]", "\"Image Path\"=\"%SystemRoot%\\system32\\basecsp.dll\"", "\"Type\"=\"00000001\"",
         "\"Empty\"=", wrapped},
        {"[HKLM\\" + KEYS[2] + "]", "\"\"=\"default text\"", "\"Image Path\"=\"qvCspua1.dll\"", "\"Names\"=\"a;b;\"",
         "\"Quoted\"=\"say \"hi\" \\ \xD0\xB0\xD0\xB1\"", "\"Type\"=\"0000ABCD\""},
        {},
        {"[HKLM\\" + KEYS[4] + "]", "\"Big\"=\"\"", "\"DLLName\"=\"wlnotify.dll\"", "\"Link\"=\"\\?\"",
         "\"List\"=\"x;y;\"", "\"Logon\"=\"SCardStartCertProp\"", "\"Qword\"= 01 00 00 00 00 00 00 00"},
    };
    for (std::size_t i = 0; i < KEYS.size(); ++i)
        EXPECT_EQ(Export(keys[i], KEYS[i]), expected[i]) << KEYS[i];
}

// Catches: a missing file treated as an error instead of "no key"; a pipe or device in the file's place
// that blocks the report or is read without end.
TEST(WineRegistry, MissingOrSpecialFileHoldsNoKey)
{
    char dir[] = "/tmp/tarvik-wine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/system.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file :
         {std::string("/nonexistent/system.reg"), fifo, std::string("/dev/zero"), std::string(dir)}) {
        const auto keys = ReadWineRegistryKeys(file, KEYS);
        ASSERT_EQ(keys.size(), KEYS.size());
        for (const auto& k : keys)
            EXPECT_FALSE(k.has_value()) << file;
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

// Catches: Windows line ends, a default value, a later duplicate that does not replace the earlier one.
TEST(WineRegistry, CrLfLinesAndDuplicateValues)
{
    const auto keys = ParseWineRegistry("WINE REGISTRY Version 2\r\n[A\\\\B]\r\n\"v\"=\"1\"\r\n@=dword:00000002\r\n"
                                        "[a\\\\b]\r\n\"V\"=\"3\"\r\n",
                                        {"A\\B"});
    ASSERT_TRUE(keys && (*keys)[0]);
    EXPECT_EQ(RegistryExportLines("k", *(*keys)[0]),
              (std::vector<std::string>{"[k]", "\"V\"=\"3\"", "\"\"=\"00000002\""}));
}

// Catches: a duplicate that replaces the wrong value or none once a key holds many values (the lookup
// by name), the bound on kept values not applied, or a dropped name coming back through a later copy.
TEST(WineRegistry, ManyValuesAndTheirBound)
{
    std::string text = "WINE REGISTRY Version 2\n[A]\n";
    for (std::size_t i = 0; i < kMaxRegistryValues + 2; ++i)
        text += "\"v" + std::to_string(i) + "\"=dword:00000001\n";
    text += "[a]\n\"V7\"=dword:00000002\n\"v" + std::to_string(kMaxRegistryValues) + "\"=dword:00000003\n";
    const auto keys = ParseWineRegistry(text, {"A", "a"});
    ASSERT_TRUE(keys && (*keys)[0] && (*keys)[1]);
    for (const auto& key : {*(*keys)[0], *(*keys)[1]}) {
        ASSERT_EQ(key.size(), kMaxRegistryValues);
        EXPECT_EQ(key[7].name, "V7");
        EXPECT_EQ(key[7].data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
        EXPECT_EQ(key.back().name, "v" + std::to_string(kMaxRegistryValues - 1));
    }
}

// Catches: a registry file read without its size limit, or the limit off by one (the file past the
// limit is sparse, so the test writes nothing of it).
TEST(WineRegistry, FileSizeLimit)
{
    char dir[] = "/tmp/tarvik-wine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/system.reg";
    for (const std::uintmax_t size : {kMaxRegistryFileSize, kMaxRegistryFileSize + 1}) {
        {
            // A valid file whose last line is a comment padded with zero bytes to the size.
            std::ofstream(file, std::ios::binary) << "WINE REGISTRY Version 2\n[A]\n\"v\"=\"1\"\n;";
        }
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);
        const auto keys = ReadWineRegistryKeys(file, {"A"});
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].has_value(), size <= kMaxRegistryFileSize) << size;
    }
    unlink(file.c_str());
    rmdir(dir);
}

// Catches: a key that holds only subkeys (Wine writes no section for it) reported as missing, or a
// key whose name merely starts with the wanted one taken for it.
TEST(WineRegistry, KeyWithOnlySubkeysExists)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[A\\\\B\\\\C]\n\"v\"=\"1\"\n", true},
        {"[a\\\\b\\\\C\\\\D]\n", true},
        {"[A\\\\BC]\n\"v\"=\"1\"\n", false},
        {"[A]\n\"v\"=\"1\"\n", false},
    };
    for (const auto& [sections, exists] : cases) {
        const auto keys = ParseWineRegistry("WINE REGISTRY Version 2\n" + sections, {"A\\B"});
        ASSERT_TRUE(keys.has_value()) << sections;
        ASSERT_EQ((*keys)[0].has_value(), exists) << sections;
        if (exists) {
            EXPECT_EQ(RegistryExportLines("k", *(*keys)[0]), std::vector<std::string>{"[k]"}) << sections;
        }
    }
}

// Catches: a malformed file that yields partial or garbage entries, or reads past a line, instead of
// being refused as a whole.
TEST(WineRegistry, MalformedFilesHoldNoKeys)
{
    const std::string head = "WINE REGISTRY Version 2\n[A]\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no header", "[A]\n\"v\"=\"1\"\n"},
        {"old version", "WINE REGISTRY Version 1\n[A]\n"},
        {"value outside a key", "WINE REGISTRY Version 2\n\"v\"=\"1\"\n[A]\n"},
        {"key name not closed", "WINE REGISTRY Version 2\n[A\\\\B\n"},
        {"garbage after key", "WINE REGISTRY Version 2\n[A] 12x\n"},
        {"string not closed", head + "\"v\"=\"abc\n"},
        {"escape at line end", head + "\"v\"=\"abc\\\n"},
        {"name not closed", head + "\"v=\"1\"\n"},
        {"no equals sign", head + "\"v\" \"1\"\n"},
        {"text after value", head + "\"v\"=\"1\" x\n"},
        {"unknown data form", head + "\"v\"=foo:1\n"},
        {"dword too short", head + "\"v\"=dword:1234567\n"},
        {"dword too long", head + "\"v\"=dword:123456789\n"},
        {"dword not hex", head + "\"v\"=dword:1234567g\n"},
        {"hex odd digit", head + "\"v\"=hex:0\n"},
        {"hex wrong separator", head + "\"v\"=hex:01;02\n"},
        {"hex double comma", head + "\"v\"=hex:01,,02\n"},
        {"hex continuation at end", head + "\"v\"=hex:01,\\\n"},
        {"hex type not hex", head + "\"v\"=hex(zz):01\n"},
        {"hex type not closed", head + "\"v\"=hex(7:01\n"},
        {"str type without quote", head + "\"v\"=str(2):abc\n"},
        {"x escape without digits", head + "\"v\"=\"\\xg\"\n"},
        {"invalid UTF-8", head + "\"v\"=\"\xC3\x28\"\n"},
        {"UTF-8 cut short", head + "\"v\"=\"\xE2\x82\"\n"},
        {"stray line", head + "junk\n"},
    };
    for (const auto& [what, text] : cases)
        EXPECT_FALSE(ParseWineRegistry(text, {"A"}).has_value()) << what;
}

// Catches: the fixed read buffers not applied (oversized name or data exported in full), a dword or
// binary value rendered in the wrong byte order or case.
TEST(RegistryExport, ValueLines)
{
    auto text = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const std::string name261(261, 'n');
    const std::vector<std::pair<RegistryValue, std::string>> cases = {
        {{"s", REG_SZ, text(std::string("abc\0", 4))}, "\"s\"=\"abc\""},
        {{"s", REG_SZ, text("abc")}, "\"s\"=\"abc\""},
        {{"m", REG_MULTI_SZ, text(std::string("a\0b\0\0", 5))}, "\"m\"=\"a;b;\""},
        {{"d", REG_DWORD, {0x01, 0, 0, 0}}, "\"d\"=\"00000001\""},
        {{"d", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}}, "\"d\"=\"DEADBEEF\""},
        {{"b", REG_BINARY, {0x01, 0x0A, 0xFF}}, "\"b\"= 01 0A FF"},
        {{"b", REG_BINARY, {}}, "\"b\"="},
        {{"b", REG_BINARY, std::vector<std::uint8_t>(262, 0xAB)},
         "\"b\"=" +
             [] {
                 std::string s;
                 for (int i = 0; i < 262; ++i)
                     s += " AB";
                 return s;
             }()},
        {{"b", REG_BINARY, std::vector<std::uint8_t>(263, 0xAB)}, "\"b\"="},
        // 261 Cyrillic letters plus the terminator fit the 262 single-byte places although UTF-8 needs more
        {{"c", REG_SZ,
          [] {
              std::vector<std::uint8_t> v;
              for (int i = 0; i < 261; ++i) {
                  v.push_back(0xD0);
                  v.push_back(0xB0);
              }
              v.push_back(0);
              return v;
          }()},
         "\"c\"=\"" +
             [] {
                 std::string s;
                 for (int i = 0; i < 261; ++i)
                     s += "\xD0\xB0";
                 return s;
             }()
             + "\""},
        {{"s", REG_SZ, text(std::string(262, 'z') + '\0')}, "\"s\"=\"\""},
        {{name261, REG_SZ, text("v")}, "\"" + name261 + "\"=\"v\""},
        {{name261 + "n", REG_SZ, text("v")}, "\"" + name261 + "n\"=\"\""},
    };
    for (const auto& [value, line] : cases)
        EXPECT_EQ(RegistryValueLine(value), line) << value.name.substr(0, 8) << " type " << value.type;
}
