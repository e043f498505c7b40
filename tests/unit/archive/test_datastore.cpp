#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "archive/Aes32h.h"
#include "archive/DataStore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& h)
{
    Bytes out;
    std::string digits;
    for (char c : h)
        if (c != ' ' && c != '\n')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

constexpr std::uint32_t kFtime = 0x5A4C2A00;

// The key set of the password "test" with salt 0102030405060708.
TKeySet TestKeySet()
{
    TKeySet k;
    const Bytes b =
        Hex("03D258B7E206D1383BA5908EAC46E2B4 8DBD356C9B09D8177830B944645F626B 2EB27FCE7CF4363755F852747C93515A "
            "CD4DCBBF559E8FB5CD88753D7965ED84 0102030405060708");
    std::copy(b.begin(), b.end(), k.bytes.begin());
    return k;
}

Bytes Save(TDataStore& store)
{
    std::ostringstream out;
    EXPECT_TRUE(store.SaveToStream(out)) << store.LastError();
    const std::string s = out.str();
    return Bytes(s.begin(), s.end());
}

std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t Le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// One block of a plain archive as a reader sees it.
struct TBlock {
    std::uint8_t type;
    std::uint16_t flags;
    std::string name;
    Bytes data;
    bool crcOk;
};

std::vector<TBlock> Walk(const Bytes& a)
{
    std::vector<TBlock> blocks;
    std::size_t at = 7;
    while (at + 7 <= a.size()) {
        TBlock b{a[at + 2], Le16(a, at + 3), {}, {}, false};
        const std::size_t size = Le16(a, at + 5);
        b.crcOk = (~UpdateCrc32(0xFFFFFFFFu, a.data() + at + 2, size - 2) & 0xFFFF) == Le16(a, at);
        std::size_t packed = 0;
        if (b.type == 0x74) {
            packed = Le32(a, at + 7);
            const std::size_t nameSize = Le16(a, at + 26);
            b.name.assign(reinterpret_cast<const char*>(a.data() + at + 32), nameSize);
            b.data.assign(a.begin() + static_cast<long>(at + size), a.begin() + static_cast<long>(at + size + packed));
        }
        blocks.push_back(b);
        at += size + packed;
    }
    EXPECT_EQ(at, a.size());
    return blocks;
}

// "D name" for a folder entry, "F name" for a file entry.
std::vector<std::string> Listing(const Bytes& a)
{
    std::vector<std::string> out;
    for (const TBlock& b : Walk(a))
        if (b.type == 0x74)
            out.push_back(((b.flags & 0x00E0) == 0x00E0 ? "D " : "F ") + b.name);
    return out;
}

// Catches: a wrong CRC-32 (table, init or final complement).
TEST(DataStore, Crc32)
{
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, abc, 3), 0x352441C2u);
    const char* digits = "123456789";
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(digits), 9), 0xCBF43926u);
}

// Catches: any deviation from the known archives byte for byte: marker, main headers (plain flag 0 and
// encrypted flag 0x0080, never encrypted), file header fields, padding, salt placement, end block.
TEST(DataStore, KnownArchivesByteForByte)
{
    const struct {
        bool encrypted;
        bool withFile;
        const char* bytes;
    } cases[] = {
        {false, false, "52 61 72 21 1A 07 00 CF 90 73 00 00 0D 00 00 00 00 00 00 00 C4 3D 7B 00 40 07 00"},
        {false, true,
         "52 61 72 21 1A 07 00 CF 90 73 00 00 0D 00 00 00 00 00 00 00 02 4F 74 20 80 25 00 03 00 00 00 03"
         "00 00 00 02 C2 41 24 35 00 2A 4C 5A 14 30 05 00 20 00 00 00 61 2E 74 78 74 61 62 63 C4 3D 7B 00"
         "40 07 00"},
        {true, false,
         "52 61 72 21 1A 07 00 CE 99 73 80 00 0D 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 96 D0 F1 95"
         "26 44 87 74 E6 F0 0A 93 96 A6 0A 74"},
        {true, true,
         "52 61 72 21 1A 07 00 CE 99 73 80 00 0D 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 D8 AF 69 41"
         "0C BF A6 2E 6F F2 9B F0 5F D0 31 DE 92 FD 2F 4D 43 4C CF EB 97 25 57 5B 7C E0 E0 F6 CB D2 27 A7"
         "2E E6 5B 2F B9 C1 64 AC C3 BC 68 75 7D 40 EF 87 7C 00 0F BC 9F 50 07 19 78 BA 60 BA 01 02 03 04"
         "05 06 07 08 96 D0 F1 95 26 44 87 74 E6 F0 0A 93 96 A6 0A 74"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plain") + (c.withFile ? " a.txt" : " empty"));
        TRarDataStore store;
        store.SetClock([] { return kFtime; });
        if (c.encrypted)
            store.UseKeySet(TestKeySet());
        if (c.withFile)
            store.AppendBytes(store.OpenEntry("a.txt"), "abc", 3);
        EXPECT_EQ(Save(store), Hex(c.bytes));
    }
}

// Catches: wrong sort (signed bytes, prefix order), folder entries for the root level, for every level
// instead of the immediate folder, repeated for a folder re-entered from a subfolder, root-folder
// handling of OpenEntry.
TEST(DataStore, EntryOrderAndFolderEntries)
{
    struct TOpen {
        const char* root; // nullptr: keep the current root folder
        const char* name;
    };
    const struct {
        std::vector<TOpen> opens;
        std::vector<std::string> listing;
    } cases[] = {
        {{{"", "info.txt"}, {nullptr, "\\card\\a.bin"}, {"\\reg\\", "x.txt"}},
         {"D card", "F card\\a.bin", "F info.txt", "D reg", "F reg\\x.txt"}},
        {{{"", "card\\sub\\x"}, {nullptr, "card\\y"}}, {"D card\\sub", "F card\\sub\\x", "F card\\y"}},
        {{{"", "a\\b\\c.txt"}, {nullptr, "a\\d.txt"}, {nullptr, "a\\e\\f.txt"}},
         {"D a\\b", "F a\\b\\c.txt", "F a\\d.txt", "D a\\e", "F a\\e\\f.txt"}},
        {{{"", "k\\1"}, {nullptr, "k\\m\\2"}, {nullptr, "k\\z"}}, {"D k", "F k\\1", "D k\\m", "F k\\m\\2", "F k\\z"}},
        // Bytes compare unsigned (0xC0 after 'b'); a prefix sorts first; "ab" is not inside folder "a".
        {{{"", "b"}, {nullptr, "\xC0.txt"}, {nullptr, "ab\\x"}, {nullptr, "a"}, {nullptr, "a\\y"}},
         {"F a", "D a", "F a\\y", "D ab", "F ab\\x", "F b", "F \xC0.txt"}},
        // "a!\\x" sorts before "a\\y" and a! is not inside folder a: a still gets its folder entry.
        {{{"", "a!\\x"}, {nullptr, "a\\y"}}, {"D a!", "F a!\\x", "D a", "F a\\y"}},
        // A root folder without its backslash gets one.
        {{{"\\reg", "x.txt"}}, {"D reg", "F reg\\x.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing.back());
        TRarDataStore store;
        store.SetClock([] { return kFtime; });
        for (const TOpen& o : c.opens) {
            if (o.root)
                store.SetRootFolder(o.root);
            store.AppendLine(store.OpenEntry(o.name), o.name);
        }
        const Bytes archive = Save(store);
        EXPECT_EQ(Listing(archive), c.listing);
        for (const TBlock& b : Walk(archive))
            EXPECT_TRUE(b.crcOk) << b.name;
    }
}

// Catches: OpenEntry adding a duplicate or keeping old bytes; the root folder not cleared by "".
TEST(DataStore, OpenEntryAndRootFolder)
{
    TRarDataStore store;
    store.SetRootFolder("\\reg");
    EXPECT_EQ(store.RootFolder(), "\\reg\\");
    const int a = store.OpenEntry("x.txt");
    store.AppendLine(a, "old");
    store.OpenEntry("other");
    EXPECT_EQ(store.OpenEntry("\\reg\\x.txt"), a);
    store.AppendBytes(a, "n", 1);
    store.SetRootFolder("");
    EXPECT_EQ(store.RootFolder(), "");
    store.OpenEntry("top");
    ASSERT_EQ(store.Entries().size(), 3u);
    EXPECT_EQ(store.Entries()[static_cast<std::size_t>(a)].name, "reg\\x.txt");
    EXPECT_EQ(store.Entries()[static_cast<std::size_t>(a)].data, Bytes{'n'});
    EXPECT_EQ(store.Entries()[1].name, "reg\\other");
    EXPECT_EQ(store.Entries()[2].name, "top");

    // Saving sorts the entries: a name opened again afterwards is found where it now stands.
    Save(store);
    ASSERT_EQ(store.Entries()[0].name, "reg\\other");
    EXPECT_EQ(store.OpenEntry("top"), 2);
    EXPECT_EQ(store.OpenEntry("\\reg\\x.txt"), 1);
    EXPECT_TRUE(store.Entries()[1].data.empty());
    EXPECT_EQ(store.Entries().size(), 3u);
}

// Catches: wrong fields of the folder header (flags, attributes, version by encryption, size fields,
// time) and of the file header; plain and encrypted headers compared as the reader decrypts them.
TEST(DataStore, FolderAndFileHeaderFields)
{
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        TRarDataStore store;
        std::uint32_t tick = 0x5A4C2A00;
        store.SetClock([&] { return tick++; }); // asked anew for every header
        if (encrypted)
            store.UseKeySet(TestKeySet());
        store.AppendLine(store.OpenEntry("dir\\f"), "x"); // 3 bytes
        const Bytes archive = Save(store);
        const std::uint8_t ver = encrypted ? 29 : 20;
        Bytes dir = Hex("00 00 74 E0 80 23 00  00000000 00000000 02 00000000 002A4C5A 00 30 0300 10000000 646972");
        dir[24] = ver;
        Bytes file = Hex("00 00 74 20 80 25 00  00000000 03000000 02 00000000 012A4C5A 00 30 0500 20000000 6469725C66");
        file[7] = encrypted ? 16 : 3;
        file[3] = encrypted ? 0x24 : 0x20;
        file[24] = ver;
        const std::uint8_t xcrlf[] = {'x', '\r', '\n'};
        const std::uint32_t dataCrc = ~UpdateCrc32(0xFFFFFFFFu, xcrlf, 3);
        for (int i = 0; i < 4; ++i)
            file[16 + i] = static_cast<std::uint8_t>(dataCrc >> (8 * i));
        for (Bytes* h : {&dir, &file}) {
            const std::uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, h->data() + 2, h->size() - 2);
            (*h)[0] = static_cast<std::uint8_t>(crc);
            (*h)[1] = static_cast<std::uint8_t>(crc >> 8);
        }
        Bytes expected(archive.begin(), archive.begin() + 20);
        auto header = [&](Bytes h) {
            if (!encrypted)
                return h;
            const TKeySet k = TestKeySet();
            h.resize((h.size() + 15) / 16 * 16, 0);
            TAes aes(128, k.HeaderKey());
            aes.SetIV(k.HeaderIv());
            aes.EncryptCbc(h.data(), h.size());
            Bytes withSalt(k.Salt(), k.Salt() + 8);
            withSalt.insert(withSalt.end(), h.begin(), h.end());
            return withSalt;
        };
        auto append = [&](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
        append(header(dir));
        append(header(file));
        Bytes data = {'x', '\r', '\n'};
        if (encrypted) {
            const TKeySet k = TestKeySet();
            data.resize(16, 0);
            TAes aes(128, k.FileKey());
            aes.SetIV(k.FileIv());
            aes.EncryptCbc(data.data(), 16);
        }
        append(data);
        append(header(Hex("C4 3D 7B 00 40 07 00")));
        EXPECT_EQ(archive, expected);
    }
}

// Catches: wrong PACK_SIZE rounding (a 16-byte entry padded to 32, an empty one to 16), data bytes
// written for an empty entry, a salt other than the set's before an encrypted header, a chain carried
// from one file's data to the next.
TEST(DataStore, EncryptedPaddingAndSalt)
{
    const TKeySet k = TestKeySet();
    const struct {
        std::size_t n;
        std::size_t packed;
    } cases[] = {{0, 0}, {1, 16}, {3, 16}, {15, 16}, {16, 16}, {17, 32}, {100, 112}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        TRarDataStore store;
        store.SetClock([] { return kFtime; });
        store.UseKeySet(k);
        Bytes content(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            content[i] = static_cast<std::uint8_t>(0xA0 + i);
        store.AppendBytes(store.OpenEntry("f1"), content);
        store.AppendBytes(store.OpenEntry("f2"), content);
        const Bytes a = Save(store);
        // marker+main 20, then per file: salt 8 + header 34 -> 48, data; then salt 8 + end block 16.
        ASSERT_EQ(a.size(), 20 + 2 * (8 + 48 + c.packed) + 8 + 16);
        const std::size_t salts[] = {20, 20 + 56 + c.packed, 20 + 2 * (56 + c.packed)};
        for (std::size_t at : salts)
            EXPECT_TRUE(std::equal(k.Salt(), k.Salt() + 8, a.begin() + static_cast<long>(at))) << at;
        // Decrypting is not needed: the header must equal the encryption of the expected plain header.
        Bytes plain = Hex("00 00 74 24 80 22 00");
        const std::uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, content.data(), c.n);
        for (std::uint32_t v : {static_cast<std::uint32_t>(c.packed), static_cast<std::uint32_t>(c.n)})
            for (int i = 0; i < 4; ++i)
                plain.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        plain.push_back(2);
        for (int i = 0; i < 4; ++i)
            plain.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            plain.push_back(static_cast<std::uint8_t>(kFtime >> (8 * i)));
        const Bytes tail = Hex("1D 30 0200 20000000 6631");
        plain.insert(plain.end(), tail.begin(), tail.end());
        const std::uint32_t hcrc = ~UpdateCrc32(0xFFFFFFFFu, plain.data() + 2, plain.size() - 2);
        plain[0] = static_cast<std::uint8_t>(hcrc);
        plain[1] = static_cast<std::uint8_t>(hcrc >> 8);
        plain.resize(48, 0);
        TAes headerAes(128, k.HeaderKey());
        headerAes.SetIV(k.HeaderIv());
        headerAes.EncryptCbc(plain.data(), 48);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), a.begin() + 28));
        Bytes data = content;
        data.resize(c.packed, 0);
        TAes fileAes(128, k.FileKey());
        fileAes.SetIV(k.FileIv());
        fileAes.EncryptCbc(data.data(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), a.begin() + 76));
        // The second file starts a fresh chain: same plain data, same cipher bytes.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), a.begin() + static_cast<long>(76 + c.packed + 56)));
    }
}

TKeySetConfig TwoSets(const std::string& path)
{
    TKeySetConfig config;
    config.path = path;
    TKeySet one, other;
    one.bytes.fill(0x11);
    other.bytes.fill(0x22);
    config.set1 = one;
    config.setDefault = other;
    return config;
}

// Catches: a selector picking the wrong set (only the first character counts; empty means default).
TEST(DataStore, UseKeySetSelector)
{
    const TKeySetConfig config = TwoSets("/x/keysets.ini");
    const struct {
        const char* selector;
        std::uint8_t saltByte;
    } cases[] = {{"1", 0x11}, {"12", 0x11}, {"*", 0x22}, {"", 0x22}, {"2", 0x22}, {"01", 0x22}, {" 1", 0x22}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        TRarDataStore store;
        EXPECT_TRUE(store.UseKeySet(c.selector, config));
        EXPECT_TRUE(store.Encrypted());
        const Bytes a = Save(store);
        EXPECT_EQ(a[10], 0x80);
        EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 28), Bytes(8, c.saltByte));
    }
}

// Catches: a save that writes an archive (unencrypted, or with zero keys) when the chosen key set is
// missing or its file is broken, or a message that does not say which file.
TEST(DataStore, MissingKeySetWritesNothing)
{
    TKeySetConfig onlyDefault = TwoSets("/etc/tokarix-pin-tool/keysets.ini");
    onlyDefault.set1.reset();
    TKeySetConfig broken;
    broken.path = "/home/u/.config/tokarix-pin-tool/keysets.ini";
    broken.fileError = "Ошибка в файле набора ключей /home/u/.config/tokarix-pin-tool/keysets.ini, строка 3: ...";
    const struct {
        const TKeySetConfig* config;
        const char* selector;
        const char* mentions;
    } cases[] = {{&onlyDefault, "1", "/etc/tokarix-pin-tool/keysets.ini"},
                 {&broken, "*", "/home/u/.config/tokarix-pin-tool/keysets.ini"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        TRarDataStore store;
        store.AppendLine(store.OpenEntry("info.txt"), "VER");
        EXPECT_FALSE(store.UseKeySet(c.selector, *c.config));
        std::ostringstream out;
        EXPECT_FALSE(store.SaveToStream(out));
        EXPECT_TRUE(out.str().empty());
        EXPECT_NE(store.LastError().find(c.mentions), std::string::npos) << store.LastError();
        EXPECT_EQ(store.CheckSave(), store.LastError());
    }
    // A good set chosen afterwards makes the store usable again.
    TRarDataStore store;
    EXPECT_FALSE(store.UseKeySet("1", onlyDefault));
    EXPECT_TRUE(store.UseKeySet("*", onlyDefault));
    std::ostringstream out;
    EXPECT_TRUE(store.SaveToStream(out));
}

// A stream that takes `limit` bytes and then fails, like a full disk.
class TLimitedBuf : public std::streambuf {
public:
    explicit TLimitedBuf(std::size_t limit) : FLimit(limit) {}
    std::string taken;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const std::size_t room = FLimit - taken.size();
        const std::size_t k = std::min(room, static_cast<std::size_t>(n));
        taken.append(s, k);
        return static_cast<std::streamsize>(k);
    }
    int_type overflow(int_type ch) override
    {
        if (taken.size() >= FLimit || traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::eof();
        taken += traits_type::to_char_type(ch);
        return ch;
    }

private:
    std::size_t FLimit;
};

// Catches: SaveToStream reporting success after a failed or short write anywhere in the archive
// (marker, a header, the data, the end block).
TEST(DataStore, ShortWriteIsReported)
{
    for (bool encrypted : {false, true}) {
        TRarDataStore probe;
        if (encrypted)
            probe.UseKeySet(TestKeySet());
        probe.AppendBytes(probe.OpenEntry("d\\big"), Bytes(200000, 0x5A));
        probe.AppendLine(probe.OpenEntry("small"), "abc");
        const std::size_t full = Save(probe).size();
        for (std::size_t limit : {std::size_t{0}, std::size_t{5}, std::size_t{20}, std::size_t{40}, std::size_t{70000},
                                  full - 20, full - 1}) {
            SCOPED_TRACE(std::to_string(encrypted) + "/" + std::to_string(limit));
            TRarDataStore store;
            if (encrypted)
                store.UseKeySet(TestKeySet());
            store.AppendBytes(store.OpenEntry("d\\big"), Bytes(200000, 0x5A));
            store.AppendLine(store.OpenEntry("small"), "abc");
            TLimitedBuf buf(limit);
            std::ostream out(&buf);
            EXPECT_FALSE(store.SaveToStream(out));
            EXPECT_FALSE(store.LastError().empty());
        }
        TLimitedBuf exact(full);
        std::ostream out(&exact);
        EXPECT_TRUE(probe.SaveToStream(out)) << "a stream with exactly enough room";
    }
}

// Catches: a name too long for the 16-bit header size written as a corrupt header instead of refused.
TEST(DataStore, NameLengthBound)
{
    for (std::size_t len : {TRarDataStore::kMaxNameLength, TRarDataStore::kMaxNameLength + 1}) {
        SCOPED_TRACE(len);
        TRarDataStore store;
        store.OpenEntry(std::string(len, 'n'));
        std::ostringstream out;
        const bool ok = store.SaveToStream(out);
        EXPECT_EQ(ok, len == TRarDataStore::kMaxNameLength);
        if (ok) {
            const std::string s = out.str();
            EXPECT_EQ(Le16(Bytes(s.begin(), s.end()), 25), 0xFFFF);
        } else {
            EXPECT_TRUE(out.str().empty());
        }
    }
}

class SaveToFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarvik-archive-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        target = dir + "/card.rar";
        std::ofstream(target) << "old archive";
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

    std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> Files() { return Files(dir); }
    static std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir, target;
};

// Catches: the file not replaced on success, or a temporary file left behind.
TEST_F(SaveToFile, ReplacesOnSuccess)
{
    TRarDataStore store;
    store.AppendLine(store.OpenEntry("info.txt"), "VER");
    std::string error;
    ASSERT_TRUE(SaveStoreToFile(store, target, error)) << error;
    EXPECT_EQ(Read(target).substr(0, 4), "Rar!");
    EXPECT_EQ(Files(), std::vector<std::string>{"card.rar"});
}

// Catches: an existing archive destroyed, a temporary file left, or a vague message, when the save
// fails before writing (key set) or while writing (the file size limit stands in for a full disk).
TEST_F(SaveToFile, FailureKeepsOldFile)
{
    TKeySetConfig none;
    none.path = "/etc/tokarix-pin-tool/keysets.ini";
    none.fileError = "Не найден файл набора ключей /etc/tokarix-pin-tool/keysets.ini";
    TRarDataStore store;
    store.UseKeySet("1", none);
    std::string error;
    EXPECT_FALSE(SaveStoreToFile(store, target, error));
    EXPECT_NE(error.find(target), std::string::npos) << error;
    EXPECT_NE(error.find("/etc/tokarix-pin-tool/keysets.ini"), std::string::npos) << error;

    EXPECT_FALSE(SaveStoreToFile(store, dir + "/missing/card.rar", error));
    EXPECT_NE(error.find(dir + "/missing/card.rar"), std::string::npos) << error;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        TRarDataStore big;
        big.AppendBytes(big.OpenEntry("big.bin"), Bytes(100000, 1));
        std::string why;
        const bool ok = SaveStoreToFile(big, target, why);
        ::_exit(!ok && why.find(target) != std::string::npos && why.find("велик") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(target), "old archive");
    EXPECT_EQ(Files(), std::vector<std::string>{"card.rar"});
}

// Catches: a valid long file name refused because the temporary name grows with it (a name of 242 to
// 255 bytes), or a name the file system cannot hold not refused with a clear reason.
TEST_F(SaveToFile, LongNames)
{
    for (const std::size_t length : {std::size_t{242}, std::size_t{255}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        const std::string path = dir + "/" + std::string(length - 4, 'n') + ".rar";
        TRarDataStore store;
        store.AppendLine(store.OpenEntry("info.txt"), "VER");
        std::string error;
        const bool ok = SaveStoreToFile(store, path, error);
        EXPECT_EQ(ok, length <= 255) << error;
        if (ok) {
            EXPECT_EQ(Read(path).substr(0, 4), "Rar!");
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else {
            EXPECT_NE(error.find("слишком длинное имя файла"), std::string::npos) << error;
        }
        EXPECT_EQ(Files(), std::vector<std::string>{"card.rar"});
    }
}

// Catches: a replaced file that loses its permission bits (the new one taking the default mode), a new
// archive readable by other users (created 0666 less the umask), a
// symbolic link replaced by a plain file instead of written through, the temporary file made beside the
// link instead of beside the file it names (a rename across folders), a link to a folder or a ".." on the
// way walked wrong; a device or pipe in the target's place swapped for a file, a link loop, a path that
// ends in a folder or passes through a file, not refused with their reasons.
TEST_F(SaveToFile, ReplacingKeepsModeAndLinks)
{
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
    const std::string real = dir + "/real/card.rar";
    std::ofstream(real) << "old";
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    ASSERT_EQ(::symlink("real/card.rar", (dir + "/link.rar").c_str()), 0);
    ASSERT_EQ(::symlink(("link.rar"), (dir + "/chain.rar").c_str()), 0);
    ASSERT_EQ(::symlink("real/new.rar", (dir + "/dangling.rar").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo.rar").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("real", (dir + "/folder").c_str()), 0);
    ASSERT_EQ(::symlink("loop.rar", (dir + "/loop.rar").c_str()), 0);

    const struct {
        const char* saved;   // the name given to the save
        const char* written; // the file that must hold the archive afterwards
        mode_t mode;
    } cases[] = {
        {"card.rar", "card.rar", 0604},
        {"link.rar", "real/card.rar", 0640},
        {"chain.rar", "real/card.rar", 0640},
        {"dangling.rar", "real/new.rar", 0600},
        {"fresh.rar", "fresh.rar", 0600}, // a new archive is the user's alone, whatever the umask
        {"folder/via-link.rar", "real/via-link.rar", 0600},
        {"folder/../up.rar", "up.rar", 0600}, // ".." of the folder the link names, as the kernel takes it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        TRarDataStore store;
        store.AppendLine(store.OpenEntry("info.txt"), c.saved);
        std::string error;
        ASSERT_TRUE(SaveStoreToFile(store, dir + "/" + c.saved, error)) << error;
        EXPECT_EQ(Read(dir + "/" + c.written).substr(0, 4), "Rar!");
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/" + c.written).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    char link[64] = {};
    ASSERT_GT(::readlink((dir + "/link.rar").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "real/card.rar");
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"card.rar", "chain.rar", "dangling.rar", "fifo.rar", "folder",
                                                    "fresh.rar", "link.rar", "loop.rar", "real", "up.rar"}));
    EXPECT_EQ(Files(dir + "/real"), (std::vector<std::string>{"card.rar", "new.rar", "via-link.rar"}));

    const struct {
        std::string path;
        const char* reason;
    } refused[] = {
        {dir + "/fifo.rar", "это не обычный файл"},
        {dir + "/loop.rar", "слишком много символических ссылок"},
        {dir + "/folder", "это папка, а не файл"},
        {dir + "/real/", "не указано имя файла"},
        {dir + "/card.rar/inside.rar", "путь к папке указан неверно"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        TRarDataStore store;
        std::string error;
        EXPECT_FALSE(SaveStoreToFile(store, c.path, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_EQ(Files(dir + "/real"), (std::vector<std::string>{"card.rar", "new.rar", "via-link.rar"}));
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/fifo.rar").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Catches: a folder where no new file may be created (the file itself writable) overwritten in place,
// or refused with a message that blames the file instead of the folder; anything written there. Root
// may create files anywhere, so the save runs in a child that gives up root first.
TEST_F(SaveToFile, FolderWithoutWriteAccess)
{
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    // The file is the user's own (only another folder rule may stop its replacement).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        TRarDataStore store;
        store.AppendLine(store.OpenEntry("info.txt"), "VER");
        std::string why;
        const bool ok = SaveStoreToFile(store, target, why);
        const bool says = why.find("в папке «" + dir + "» нельзя создать файл: нет прав на запись") != std::string::npos
                          && why.find(target) != std::string::npos;
        ::_exit(!ok && says ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(Read(target), "old archive");
    EXPECT_EQ(Files(), std::vector<std::string>{"card.rar"});
}

// Catches: a link that another local user planted followed (whatever fs.protected_symlinks says): in a
// shared sticky folder, in a folder of that user's own that is neither sticky nor writable, as a folder in
// the middle of the path; the folder owner's link in a sticky folder followed (the kernel's rule, not
// ours); another user's file replaced, root's run included (the replacement would keep their ownership and
// mode); anything written when refused, a refusal that does not name the link and its owner; the user's
// own links (to a file, to a folder) and root's not followed. The links are made by a process running as
// another user (65534), as an attacker would make them.
TEST_F(SaveToFile, OnlyTheUsersOwnAndRootsLinksAreFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    const std::string victim = dir + "/authorized_keys";
    const std::string victimDir = dir + "/home";
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0700), 0);
    constexpr uid_t kOther = 65534;
    enum class TLink { File, Folder }; // what the link names: the victim's file, or the victim's folder
    const struct {
        const char* name;
        uid_t folderOwner;
        mode_t folderMode;
        uid_t linkOwner;
        TLink link;
        const char* refusal; // nullptr: followed
    } cases[] = {
        {"another user's link in the user's shared folder", 0, 01777, kOther, TLink::File, "принадлежит пользователю"},
        {"the folder owner's link in a shared folder", kOther, 01777, kOther, TLink::File, "принадлежит пользователю"},
        {"another user's link in a plain folder of theirs", kOther, 0755, kOther, TLink::File,
         "принадлежит пользователю"},
        {"another user's link to a folder, in the middle", kOther, 0755, kOther, TLink::Folder,
         "принадлежит пользователю"},
        {"the user's own link", 0, 01777, 0, TLink::File, nullptr},
        {"the user's own link in another user's folder", kOther, 01777, 0, TLink::File, nullptr},
        {"the user's own link to a folder of theirs", kOther, 01777, 0, TLink::Folder, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = "ssh-ed25519 AAAA user@host\n";
        std::ofstream(victim, std::ios::trunc) << original;
        const std::string inVictimDir = victimDir + "/card.rar";
        ::unlink(inVictimDir.c_str());
        const std::string folder = dir + "/folder" + std::to_string(n++);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string link = folder + (c.link == TLink::File ? "/card.rar" : "/reports");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.linkOwner != 0
                && (::setgroups(0, nullptr) != 0 || ::setgid(c.linkOwner) != 0 || ::setuid(c.linkOwner) != 0))
                ::_exit(2);
            ::_exit(::symlink((c.link == TLink::File ? victim : victimDir).c_str(), link.c_str()) == 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "link not made: " << status;

        TRarDataStore store;
        store.AppendLine(store.OpenEntry("info.txt"), "VER");
        std::string error;
        const std::string saved = c.link == TLink::File ? link : link + "/card.rar";
        const std::string written = c.link == TLink::File ? victim : inVictimDir;
        EXPECT_EQ(SaveStoreToFile(store, saved, error), c.refusal == nullptr) << error;
        if (c.refusal) {
            EXPECT_NE(error.find("символическая ссылка «" + link + "» " + c.refusal + " nobody (uid 65534)"),
                      std::string::npos)
                << error;
            EXPECT_EQ(Read(victim), original);
            EXPECT_EQ(Files(victimDir), std::vector<std::string>{});
        } else {
            EXPECT_EQ(Read(written).substr(0, 4), "Rar!");
        }
        EXPECT_EQ(Files(folder), std::vector<std::string>{c.link == TLink::File ? "card.rar" : "reports"});
    }

    // Another user's file, replaced by root: refused, left as it was.
    const std::string theirs = dir + "/support.rar";
    std::ofstream(theirs) << "their archive";
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    TRarDataStore store;
    std::string error;
    EXPECT_FALSE(SaveStoreToFile(store, theirs, error));
    EXPECT_NE(error.find("файл принадлежит пользователю nobody (uid 65534); чужой файл программа не заменяет"),
              std::string::npos)
        << error;
    EXPECT_EQ(Read(theirs), "their archive");
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
}

// Catches: a file with another hard link replaced by the rename (the other name silently keeps the old
// content) or a file with extended attributes (ACLs among them) replaced without them; the refusal
// without its reason or with anything written.
TEST_F(SaveToFile, HardLinkedOrAttributedFileIsNotReplaced)
{
    ASSERT_EQ(::link(target.c_str(), (dir + "/other-name.rar").c_str()), 0);
    const std::string tagged = dir + "/tagged.rar";
    std::ofstream(tagged) << "old archive";
    const bool attributes = ::setxattr(tagged.c_str(), "user.origin", "support", 7, 0) == 0;
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {target, "у файла есть другие жёсткие ссылки"},
        {tagged, "у файла есть расширенные атрибуты"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.path == tagged && !attributes) {
            std::cout << "no user attributes on this file system: that case is left out\n";
            continue;
        }
        TRarDataStore store;
        store.AppendLine(store.OpenEntry("info.txt"), "VER");
        std::string error;
        EXPECT_FALSE(SaveStoreToFile(store, c.path, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_EQ(Read(c.path), "old archive");
    }
    EXPECT_EQ(Read(dir + "/other-name.rar"), "old archive");
    EXPECT_EQ(Files(), (std::vector<std::string>{"card.rar", "other-name.rar", "tagged.rar"}));
}

} // namespace
