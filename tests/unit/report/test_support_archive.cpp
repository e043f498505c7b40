// The support archive: what "info.txt" and the other entries hold with and without a card, and the save
// into a file, its encryption and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "archive/DataStore.h"
#include "archive/KeySets.h"
#include "generated/Version.h"
#include "report/SupportArchive.h"
#include "unit/report/test_report_fixture.h"

using namespace report_test;
namespace fs = std::filesystem;

namespace {

// A report as the window would hand it over; Cyrillic to show the code page.
const std::string kReportText = "Носитель не подключен\r\n\r\nTX-742 (ГОСТ)\r\n";
const std::string kReportCp1251 = "\xCD\xEE\xF1\xE8\xF2\xE5\xEB\xFC \xED\xE5 \xEF\xEE\xE4\xEA\xEB\xFE\xF7\xE5\xED\r\n"
                                  "\r\nTX-742 (\xC3\xCE\xD1\xD2)\r\n";
const std::string kVer = std::string("VER = ") + kTarvikVersion + "\r\n";

std::vector<std::string> Names(const TDataStore& store)
{
    std::vector<std::string> names;
    for (const auto& e : store.Entries())
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Content(const TDataStore& store, const std::string& name)
{
    for (const auto& e : store.Entries())
        if (e.name == name)
            return std::string(e.data.begin(), e.data.end());
    return "(missing)";
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FilesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "report-test-XXXXXX").string();
        FPath = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempDir() { fs::remove_all(FPath); }
    const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
};

void UseShippedKeySets() { SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini")); }

} // namespace

// Catches: info.txt without its VER, ATR or IFD line, not in code page 1251, or with ATR and IFD lines
// when there is no card; the card's entries missing; a registry key exported that does not exist.
TEST(SupportArchive, EntriesWithAndWithoutACard)
{
    const std::vector<std::string> reg{"reg\\Quorvi Tokarix742 v1.txt", "reg\\ScCertProp.txt"};
    struct Case {
        const char* name;
        bool card;
        bool removeCard; // after the report connected it
        std::string info;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"card",
         true,
         false,
         kVer + "ATR = 3BD518FF8191FE1FC38073C8211309\r\nIFD = 1.2.3.4\r\n" + kReportCp1251,
         {"card\\content.txt", "info.txt", reg[0], reg[1]}},
        {"card removed",
         true,
         true,
         kVer + "ATR = \r\nIFD = 1.2.3.4\r\n" + kReportCp1251,
         {"card\\content.txt", "info.txt", reg[0], reg[1]}},
        {"no card", false, false, kVer + kReportCp1251, {"info.txt", reg[0], reg[1]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcsc pcsc;
        TwoReaders(pcsc);
        FakePlatform os = ReportPlatform();
        TCardWithPin card;
        card.SetReader(kReader);
        if (c.card) {
            ASSERT_TRUE(card.ConnectCard());
        }
        if (c.removeCard)
            pcsc.RemoveCard(kReader);
        TRarDataStore store;
        TSupportArchive(c.card ? &card : nullptr, os).Fill(store, VersionCaption(), kReportText);
        EXPECT_EQ(Names(store), c.names);
        EXPECT_EQ(Content(store, "info.txt"), c.info);
        EXPECT_EQ(Content(store, reg[0]),
                  "[HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1]\r\n"
                  "\"ATR\"= 3B D5\r\n\"Crypto Provider\"=\"Qv \xE0\"\r\n");
        EXPECT_EQ(Content(store, reg[1]),
                  "[HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\ScCertProp]\r\n"
                  "\"Logon\"=\"00000001\"\r\n");
    }
}

// Catches: an ATR longer than the presence query's buffer written as an empty or stale line.
TEST(SupportArchive, LongAtrComesFromTheConnection)
{
    FakePcsc pcsc;
    pcsc.AddReader(kReader);
    fake::Bytes atr(33);
    for (int i = 0; i < 33; ++i)
        atr[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x3B + i);
    pcsc.InsertCard(kReader, atr);
    FakePlatform os;
    TCardWithPin card;
    card.SetReader(kReader);
    ASSERT_TRUE(card.ConnectCard());
    TRarDataStore store;
    TSupportArchive(&card, os).AddInfoEntry(store, VersionCaption(), "");
    std::string hex = fake::ToHex(atr);
    std::erase(hex, ' ');
    EXPECT_EQ(Content(store, "info.txt").substr(kVer.size()).substr(0, 6 + hex.size() + 2), "ATR = " + hex + "\r\n");
}

// Catches: the archive's version taken from the wrong part of the About box's caption.
TEST(SupportArchive, VersionFromCaption)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Version 2.09", "2.09"}, {"  Version 2.09  ", "2.09"}, {"2.09", "2.09"}, {"a b 3.1", "3.1"}, {"", ""}};
    for (const auto& [caption, version] : cases)
        EXPECT_EQ(VersionFromCaption(caption), version) << caption;
}

// Catches: a save that does not produce an encrypted archive, leaves a temporary file, or fails on a
// fresh file name.
TEST(ArchiveSave, WritesAnEncryptedArchive)
{
    UseShippedKeySets();
    FakePcsc pcsc;
    TwoReaders(pcsc);
    FakePlatform os = ReportPlatform();
    TempDir dir;
    const fs::path path = dir.Path() / "card.rar";
    TArchiveSave save(nullptr, os, KeySetSelector(false), path.string());
    ASSERT_TRUE(save.Run(VersionCaption(), kReportText)) << save.Failure();
    EXPECT_EQ(save.Failure(), "");
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 7), std::string("Rar!\x1A\x07\x00", 7));
    EXPECT_EQ(bytes.find("info.txt"), std::string::npos); // headers are encrypted
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"card.rar"});
}

// Catches: a failed save reported as success or without the file and a reason, an existing archive
// damaged by a failed write, temporary files left behind, a missing key set noticed only after the
// card was read.
TEST(ArchiveSave, FailuresLeaveTheFolderAsItWas)
{
    TempDir dir;
    std::ofstream(dir.Path() / "plain") << "a file, not a folder";
    const fs::path existing = dir.Path() / "old.rar";
    std::ofstream(existing, std::ios::binary) << std::string(64, 'o');
    const fs::path keyFile = dir.Path() / "keysets.ini";
    std::ofstream(keyFile) << "[default]\nfile_key = 00\n"; // no set "1", and the default one broken

    struct Case {
        const char* name;
        fs::path target;
        bool keySet1;
        std::function<void()> before, after;
        std::string reason; // a part of the failure text besides the file name
    };
    rlimit oldLimit{};
    const char* oldKeySets = std::getenv("TARVIK_KEYSETS");
    const std::string savedKeySets = oldKeySets ? oldKeySets : "";
    const std::vector<Case> cases = {
        {"folder is a file", dir.Path() / "plain" / "card.rar", false, UseShippedKeySets, [] {},
         "путь к папке указан неверно"},
        // Root ignores folder rights, but not a file size limit.
        {"file too large", existing, false,
         [&] {
             UseShippedKeySets();
             std::signal(SIGXFSZ, SIG_IGN);
             getrlimit(RLIMIT_FSIZE, &oldLimit);
             rlimit small = oldLimit;
             small.rlim_cur = 200;
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] { setrlimit(RLIMIT_FSIZE, &oldLimit); }, "файл слишком велик"},
        {"key set missing", dir.Path() / "fresh.rar", true,
         [&] {
             ::setenv("TARVIK_KEYSETS", keyFile.c_str(), 1);
             SetActiveKeySets(LoadKeySets());
         },
         [&] {
             if (oldKeySets)
                 ::setenv("TARVIK_KEYSETS", savedKeySets.c_str(), 1);
             else
                 ::unsetenv("TARVIK_KEYSETS");
             UseShippedKeySets();
         },
         keyFile.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcsc pcsc;
        TwoReaders(pcsc);
        FakePlatform os = ReportPlatform();
        TCardWithPin card;
        card.SetReader(kReader);
        ASSERT_TRUE(card.ConnectCard());
        pcsc.ClearRecords();
        c.before();
        TArchiveSave save(&card, os, KeySetSelector(c.keySet1), c.target.string());
        const bool saved = save.Run(VersionCaption(), kReportText);
        const int cardCalls = pcsc.Calls(FakePcsc::Call::GetStatusChange) + pcsc.Calls(FakePcsc::Call::GetAttrib);
        c.after();
        EXPECT_FALSE(saved);
        EXPECT_NE(save.Failure().find("Не удалось сохранить файл «" + c.target.string() + "»: "), std::string::npos)
            << save.Failure();
        EXPECT_NE(save.Failure().find(c.reason), std::string::npos) << save.Failure();
        EXPECT_EQ(ReadFile(existing), std::string(64, 'o'));
        EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"keysets.ini", "old.rar", "plain"}));
        if (c.keySet1) {
            EXPECT_EQ(cardCalls, 0); // nothing read from the card
        }
    }
}
