// Card data export of every family into the support archive's data store, against a small simulated
// file system behind the fake PC/SC stack.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DataStore.h"
#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"

using fake::Bytes;
using fake::FromHex;
using fake::ToHex;

namespace {

constexpr const char* kReader = "Reader 0";

const std::string kSelRsa = "00 A4 04 00 08 FA 51 52 54 52 53 41 44";
const std::string kSelDstu = "00 A4 04 00 0A FA 51 52 54 53 47 34 31 34 35";
const std::string kSelData = "00 A4 04 00 0A FA 51 52 54 44 41 54 41 61 75";
const std::string kSelDs = "00 A4 04 00 07 FA 51 52 54 44 53 32 44";
const std::string kSelDf42 = "00 A4 08 00 02 DF 42 00";

struct SimFile {
    Bytes content;
    std::optional<int> declaredSize;    // size the selection reports (default: the content's)
    std::optional<std::uint16_t> attr;  // tag 86 right after the size
    std::set<int> failingOffsets;       // READ BINARY at these offsets answers 6B 00
    std::map<int, std::string> records; // READ RECORD answers (data + SW)
};

// Applications selected by their whole selection command; files selected by id inside the current one.
struct SimToken {
    std::map<std::string, std::string> appBySelect; // selection command hex -> application
    std::map<std::string, std::map<std::uint16_t, SimFile>> files;
    std::function<std::optional<std::string>(const Bytes&)> other; // any other command
    std::string app;
    const SimFile* current = nullptr;

    Bytes Answer(const Bytes& cmd)
    {
        const std::string hex = ToHex(cmd);
        if (const auto it = appBySelect.find(hex); it != appBySelect.end()) {
            app = it->second;
            current = nullptr;
            return FromHex("90 00");
        }
        if (cmd.size() >= 7 && cmd[0] == 0x00 && cmd[1] == 0xA4 && cmd[2] == 0x00 && cmd[4] == 0x02)
            return Select(static_cast<std::uint16_t>(cmd[5] << 8 | cmd[6]));
        if (cmd.size() == 5 && cmd[0] == 0x00 && cmd[1] == 0xB0) {
            int offset = cmd[2] << 8 | cmd[3];
            if (cmd[2] & 0x80) {
                if (Select(cmd[2] & 0x1F).back() != 0x00)
                    return FromHex("6A 82");
                offset = cmd[3];
            }
            if (!current)
                return FromHex("69 86");
            if (current->failingOffsets.count(offset))
                return FromHex("6B 00");
            Bytes out;
            for (int i = offset; i < offset + cmd[4] && i < static_cast<int>(current->content.size()); ++i)
                out.push_back(current->content[static_cast<std::size_t>(i)]);
            out.push_back(0x90);
            out.push_back(0x00);
            return out;
        }
        if (cmd.size() == 5 && cmd[0] == 0x00 && cmd[1] == 0xB2 && current) {
            const auto it = current->records.find(cmd[2]);
            return FromHex(it == current->records.end() ? "6A 83" : it->second);
        }
        if (other)
            if (const auto answer = other(cmd))
                return FromHex(*answer);
        return FromHex("6D 00");
    }

    Bytes Select(std::uint16_t id)
    {
        const auto a = files.find(app);
        if (a == files.end() || !a->second.count(id))
            return FromHex("6A 82");
        current = &a->second.at(id);
        const int size = current->declaredSize.value_or(static_cast<int>(current->content.size()));
        Bytes fcp = {0x62, 0x00, 0x80, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        if (current->attr) {
            for (const std::uint8_t b : {0x86, 0x02, *current->attr >> 8, *current->attr & 0xFF})
                fcp.push_back(static_cast<std::uint8_t>(b));
        }
        fcp[1] = static_cast<std::uint8_t>(fcp.size() - 2);
        fcp.push_back(0x90);
        fcp.push_back(0x00);
        return fcp;
    }
};

Bytes Counting(int size, int start = 0)
{
    Bytes b(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start + i);
    return b;
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcsc.AddReader(kReader);
        pcsc.InsertCard(kReader, "3B 02 14 50");
        pcsc.SetCardHandler(kReader, [this](const Bytes& cmd) { return token.Answer(cmd); });
    }

    // A fresh store and the token as given, then the export.
    template <class T>
    void Export(std::unique_ptr<T> card, SimToken sim)
    {
        token = std::move(sim);
        store = std::make_unique<TRarDataStore>();
        card->SetReader(kReader);
        ASSERT_TRUE(card->ConnectCard());
        pcsc.ClearRecords();
        card->ExportCardData(*store);
    }

    // Entry name -> data.
    std::map<std::string, Bytes> Entries() const
    {
        std::map<std::string, Bytes> out;
        for (const TDataStoreSlot& e : store->Entries())
            out[e.name] = e.data;
        return out;
    }

    std::vector<std::string> SentWithPrefix(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const Bytes& b : pcsc.Sent())
            if (ToHex(b).rfind(prefix, 0) == 0)
                out.push_back(ToHex(b));
        return out;
    }

    FakePcsc pcsc;
    SimToken token;
    std::unique_ptr<TRarDataStore> store;
};

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Catches: a text entry for the plain card written under the wrong name or without its line end, or a
// command sent for it.
TEST_F(ExportTest, PlainCardWritesOneTextEntry)
{
    Export(std::make_unique<TCardWithPin>(), {});
    EXPECT_EQ(Entries(), (std::map<std::string, Bytes>{{"card\\content.txt", B("No additional info available\r\n")}}));
    EXPECT_TRUE(pcsc.Sent().empty());
}

// Catches: Keybox entry names with the wrong size or container kind, the version file read beyond 64
// bytes, a failed read giving a non-empty entry, or an export without the application.
TEST_F(ExportTest, KeyboxV2Files)
{
    struct Case {
        const char* name;
        std::map<std::uint16_t, SimFile> files;
        std::map<std::string, Bytes> entries;
    };
    const Bytes version = Counting(100);
    const Case cases[] = {
        {"version 100, files 0203 (V3), 0202 (V2), 0207 unreadable",
         {{0x0004, {.content = version}},
          {0x0203, {.content = Counting(8, 0x40), .declaredSize = 2048, .attr = 0x8005}},
          {0x0202, {.content = Counting(8, 0x50), .attr = 0x0505}},
          {0x0207, {.content = Counting(2, 0x60), .failingOffsets = {0}}}},
         {{"card\\id_version_100.bin", Bytes(version.begin(), version.begin() + 64)},
          {"card\\f_0203_V3_2048.bin", Counting(4, 0x40)},
          {"card\\f_0202_V2_8.bin", Counting(4, 0x50)},
          {"card\\f_0207_V2_2.bin", {}}}},
        {"version 40", {{0x0004, {.content = Counting(40)}}}, {{"card\\id_version_40.bin", Counting(40)}}},
        {"version read fails",
         {{0x0004, {.content = Counting(40), .failingOffsets = {0}}}},
         {{"card\\id_version_40.bin", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimToken sim;
        sim.appBySelect = {{kSelDf42, "df42"}};
        sim.files["df42"] = c.files;
        Export(std::make_unique<TCardKeyboxV2>(false), sim);
        EXPECT_EQ(Entries(), c.entries);
    }
    SimToken without;
    without.files["df42"] = {{0x0004, {.content = version}}};
    Export(std::make_unique<TCardKeyboxV2>(true), without);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(pcsc.Sent().size(), 1u);
}

// Catches: TX-615 files not cut at 6002 bytes, the record file named by the whole size instead of its
// high byte, records not appended as answered, or a missing file making an entry.
TEST_F(ExportTest, Card615Files)
{
    SimToken sim;
    sim.appBySelect = {{kSelDf42, "df42"}};
    const Bytes big = Counting(7000);
    sim.files["df42"] = {
        {0x0004, {.content = big}},
        {0x0005, {.content = Counting(10, 0x80)}},
        {0x0009, {.content = {}, .declaredSize = 0x0C20, .records = {{1, "AA BB 90 00"}, {2, "CC 90 00"}}}},
    };
    Export(std::make_unique<TCard615>(), sim);
    EXPECT_EQ(Entries(), (std::map<std::string, Bytes>{
                             {"card\\id_version_7000.bin", Bytes(big.begin(), big.begin() + 6002)},
                             {"card\\dstu_0005_10.bin", Counting(10, 0x80)},
                             {"card\\dstu_0009_12x.bin", FromHex("AA BB CC")},
                         }));

    sim.files["df42"] = {
        {0x0009, {.content = {}, .declaredSize = 0x0100, .records = {{2, "DD EE 90 00"}}}},
        {0x0202, {.content = Counting(3)}},
    };
    Export(std::make_unique<TCard615>(), sim);
    EXPECT_EQ(Entries(), (std::map<std::string, Bytes>{
                             {"card\\dstu_0009_1x.bin", FromHex("DD EE")},
                             {"card\\dstu_0202_3.bin", Counting(3)},
                         }));
}

SimToken Token742()
{
    SimToken sim;
    sim.appBySelect = {{kSelRsa, "rsa"}, {kSelDstu, "dstu"}, {kSelData, "data"}};
    sim.files["rsa"] = {};
    sim.files["dstu"] = {};
    sim.files["data"] = {};
    return sim;
}

// Catches: whole files read in pieces of the wrong size or at wrong offsets, a failed piece stopping the
// read or shifting what follows, lower-case hex in names, or an entry for a file that is not there.
TEST_F(ExportTest, Card742ExportFileInPieces)
{
    SimToken sim = Token742();
    const Bytes file = Counting(200);
    sim.files["rsa"] = {
        {0x0002, {.content = file, .failingOffsets = {96}}},
        {0x000B, {.content = Counting(3)}},
        {0x0202, {.content = {}}},
    };
    sim.other = [](const Bytes& cmd) -> std::optional<std::string> {
        if (cmd[1] == 0x5A || cmd[1] == 0x32)
            return "6A 83";
        return std::nullopt;
    };
    Export(std::make_unique<TCard742>(), sim);
    Bytes expected(file.begin(), file.begin() + 96);
    expected.insert(expected.end(), file.begin() + 192, file.end());
    const auto entries = Entries();
    EXPECT_EQ(entries.at("card\\_rsa_0002"), expected);
    EXPECT_EQ(entries.at("card\\_rsa_000B"), Counting(3));
    EXPECT_EQ(entries.at("card\\_rsa_0202"), Bytes{});
    EXPECT_FALSE(entries.count("card\\_rsa_0012"));
    EXPECT_FALSE(entries.count("card\\_rsa_0009"));
    EXPECT_EQ(SentWithPrefix("00 B0"),
              (std::vector<std::string>{"00 B0 00 00 60", "00 B0 00 60 60", "00 B0 00 C0 08", "00 B0 00 00 03"}));
    EXPECT_EQ(store->RootFolder(), "\\card\\");
}

// Catches: key slot lines in the wrong format, the public key not reversed, the label not cut at 48
// bytes or at its first zero, the 6A88 and 6A83 answers mixed up, or a failed key read not zero-filled.
TEST_F(ExportTest, Card742DstuPublicKeys)
{
    SimToken sim = Token742();
    std::string label60 = std::string(60, 'L');
    sim.other = [&](const Bytes& cmd) -> std::optional<std::string> {
        if (cmd[1] != 0x5A)
            return std::nullopt;
        const int slot = cmd[2], part = cmd[3];
        const auto labelOf = [](const std::string& text) {
            std::string hex;
            for (int i = 0; i < 64; ++i)
                hex += (i ? " " : "")
                       + ToHex(Bytes{static_cast<std::uint8_t>(
                           i < static_cast<int>(text.size()) ? text[static_cast<std::size_t>(i)] : 0)});
            return hex + " 90 00";
        };
        switch (slot) {
        case 0: return part == 0 ? labelOf("Key1") : ToHex(Counting(64)) + " 90 00";
        case 1: return "6A 88";
        case 2: return part == 0 ? labelOf(label60) : "6A 82";
        case 3: return part == 0 ? labelOf(std::string("AB\0CD", 5)) : ToHex(Counting(70, 1)) + " 90 00";
        default: return "6A 83";
        }
    };
    Export(std::make_unique<TCard742>(), sim);
    std::string reversed;
    for (int i = 63; i >= 0; --i)
        reversed += ToHex(Bytes{static_cast<std::uint8_t>(i)});
    std::string reversed1;
    for (int i = 64; i >= 1; --i)
        reversed1 += ToHex(Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(reversed.substr(0, 6), "3F3E3D");
    const std::string expected = "1: \"Key1\" : " + reversed + "\r\n" + "2: -\r\n" + "3: \"" + std::string(48, 'L')
                                 + "\" : " + std::string(128, '0') + "\r\n" + "4: \"AB\" : " + reversed1 + "\r\n";
    const auto entries = Entries();
    ASSERT_TRUE(entries.count("card\\_dstu_public"));
    const Bytes& lines = entries.at("card\\_dstu_public");
    EXPECT_EQ(std::string(lines.begin(), lines.end()), expected);
    EXPECT_EQ(SentWithPrefix("80 5A").size(), 8u); // slots 0..3 with two parts but slot 1, then slot 4 stops
}

// Catches: the data application skipped when the DSTU application is missing, or a public-key entry
// made without it.
TEST_F(ExportTest, Card742WithoutDstuApplication)
{
    SimToken sim = Token742();
    sim.appBySelect.erase(kSelDstu);
    sim.files["data"] = {{0x0004, {.content = Counting(5)}}};
    sim.other = [](const Bytes& cmd) -> std::optional<std::string> {
        if (cmd[1] == 0x32)
            return cmd[2] == 0 ? "00 03 00 1A 4B 45 59 53 00 00 00 00 00 00 00 00 00 00 00 00 90 00" : "6A 83";
        return std::nullopt;
    };
    Export(std::make_unique<TCard742>(), sim);
    EXPECT_EQ(Entries(),
              (std::map<std::string, Bytes>{{"card\\_data_0004", Counting(5)}, {"card\\_data_KEYS_3_(1A)", {}}}));
    EXPECT_TRUE(SentWithPrefix("80 5A").empty());
}

// Catches: a card-supplied object name that changes the path on extraction (separators, drive colon,
// "..", control bytes) or loses its original bytes (a cp1251 name made unreadable), a 16-byte name read
// past its end, or an enumeration that never ends on a card answering every index.
TEST_F(ExportTest, Card742DataObjectNamesAreSafeAndBounded)
{
    struct Case {
        const char* nameHex; // 16 name bytes
        const char* entry;
    };
    const Case cases[] = {
        {"2E 2E 5C 65 76 69 6C 2F 78 3A 79 01 C0 00 00 00", "card\\_data_%2E.%5Cevil%2Fx%3Ay%01%C0_7_(05)"},
        {"2E 2E 2E 2F 2E 00 00 00 00 00 00 00 00 00 00 00", "card\\_data_%2E%2E.%2F._7_(05)"},
        {"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", "card\\_data_ABCDEFGHIJKLMNOP_7_(05)"},
        {"7F 20 7E 25 00 00 00 00 00 00 00 00 00 00 00 00", "card\\_data_%7F ~%25_7_(05)"},
        {"CA EB FE F7 00 00 00 00 00 00 00 00 00 00 00 00", "card\\_data_%CA%EB%FE%F7_7_(05)"}, // cp1251 "Ключ"
        {"2A 3F 22 3C 3E 7C 2E 31 00 00 00 00 00 00 00 00", "card\\_data_%2A%3F%22%3C%3E%7C.1_7_(05)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        SimToken sim = Token742();
        sim.appBySelect.erase(kSelDstu);
        const std::string answer = std::string("00 07 00 05 ") + c.nameHex + " 90 00";
        sim.other = [answer](const Bytes& cmd) -> std::optional<std::string> {
            if (cmd[1] == 0x32)
                return answer; // never ends
            return std::nullopt;
        };
        Export(std::make_unique<TCard742>(), sim);
        EXPECT_EQ(Entries(), (std::map<std::string, Bytes>{{c.entry, {}}}));
        const auto enums = SentWithPrefix("80 32");
        ASSERT_EQ(enums.size(), 256u);
        EXPECT_EQ(enums.front(), "80 32 00 00 14");
        EXPECT_EQ(enums.back(), "80 32 FF 00 14");
    }
}

// Catches: an escaped name that support cannot turn back into the card's bytes (an ambiguous escape, '%'
// left bare), or one that still holds a separator, a byte outside printable ASCII or a parent folder.
TEST(SafeEntryNameTest, ReversibleAndInertForEveryByte)
{
    const auto unescape = [](const std::string& name) {
        std::string out;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%' && i + 2 < name.size()) {
                out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += name[i];
            }
        }
        return out;
    };
    std::vector<std::string> names;
    for (int a = 1; a < 256; ++a) {
        names.push_back(std::string(1, static_cast<char>(a)));
        for (const char* b : {".", "%", "A", "\xC0"})
            names.push_back(std::string(1, static_cast<char>(a)) + b);
    }
    names.push_back("...");
    names.push_back("%2E");
    for (const std::string& name : names) {
        const std::string safe = SafeEntryName(name);
        SCOPED_TRACE(ToHex(Bytes(name.begin(), name.end())));
        EXPECT_EQ(unescape(safe), name);
        EXPECT_EQ(safe.find(".."), std::string::npos) << safe;
        for (const char c : safe) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << safe;
            EXPECT_EQ(std::string_view("\\/:*?\"<>|").find(c), std::string_view::npos) << safe;
        }
    }
}

// Catches: 742m objects under the wrong prefix or number formats, an entry for an unknown kind, the
// first/next enumeration flag wrong, or the files of its application left out.
TEST_F(ExportTest, Card742mObjects)
{
    SimToken sim;
    sim.appBySelect = {{kSelDs, "ds"}};
    sim.files["ds"] = {{0x0002, {.content = Counting(4)}}, {0x0004, {.content = Counting(2, 9)}}};
    int index = 0;
    sim.other = [&index](const Bytes& cmd) -> std::optional<std::string> {
        if (cmd[1] != 0x32)
            return std::nullopt;
        const char* objects[] = {
            "0A 0B 0C 0D 00 05 00 01 00 01", // data
            "00 01 02 03 01 04 01 00 00 02", // rsa
            "FF FF FF FF 00 00 00 00 00 03", // unknown kind
            "00 00 00 10 00 0C AB CD 00 04", // dstu
        };
        return index < 4 ? std::string(objects[index++]) + " 90 00" : "6A 83";
    };
    Export(std::make_unique<TCard742m>(), sim);
    EXPECT_EQ(Entries(), (std::map<std::string, Bytes>{
                             {"card\\_ds_0002", Counting(4)},
                             {"card\\_ds_0004", Counting(2, 9)},
                             {"card\\_data_0A0B0C0D_5_(0001)", {}},
                             {"card\\_rsa_00010203_260_(0100)", {}},
                             {"card\\_dstu_00000010_12_(ABCD)", {}},
                         }));
    EXPECT_EQ(SentWithPrefix("80 32"), (std::vector<std::string>{"80 32 01 00 0A", "80 32 00 00 0A", "80 32 00 00 0A",
                                                                 "80 32 00 00 0A", "80 32 00 00 0A"}));
    EXPECT_EQ(SentWithPrefix("00 A4 04").front(), kSelDs);
    EXPECT_EQ(store->RootFolder(), "\\card\\");

    sim.other = [](const Bytes& cmd) -> std::optional<std::string> {
        if (cmd[1] == 0x32)
            return "00 00 00 01 00 01 00 01 00 01 90 00";
        return std::nullopt;
    };
    Export(std::make_unique<TCard742m>(), sim);
    EXPECT_EQ(SentWithPrefix("80 32").size(), 256u);
}

} // namespace
