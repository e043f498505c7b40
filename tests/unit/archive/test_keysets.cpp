#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive/DataStore.h"
#include "archive/KeySets.h"

namespace {

const char* kGood = "\xEF\xBB\xBF# support sets\r\n"
                    "[1]\r\n"
                    "file_key   = 00112233445566778899AABBCCDDEEFF\r\n"
                    "file_iv    = 0011 2233 4455 6677 8899 aabb ccdd eeff\r\n"
                    "; a comment\n"
                    "header_key = FFEEDDCCBBAA99887766554433221100\n"
                    "header_iv  = 0F0E0D0C0B0A09080706050403020100\n"
                    "salt       = 0102030405060708\n"
                    "\n"
                    "[ default ]\n"
                    "salt=8899AABBCCDDEEFF\n"
                    "file_key=10101010101010101010101010101010\n"
                    "file_iv=20202020202020202020202020202020\n"
                    "header_key=30303030303030303030303030303030\n"
                    "header_iv=40404040404040404040404040404040\n";

// Catches: fields stored at the wrong offsets of the 72 bytes, BOM/CRLF/comments/spaces/lower case not
// accepted, sections mixed up.
TEST(KeySets, ParsesBothSets)
{
    const TKeySetConfig c = ParseKeySets(kGood, "/p/keysets.ini");
    ASSERT_TRUE(c.fileError.empty()) << c.fileError;
    ASSERT_TRUE(c.set1 && c.setDefault);
    EXPECT_EQ(c.set1->FileKey()[1], 0x11);
    EXPECT_EQ(c.set1->FileIv()[15], 0xFF);
    EXPECT_EQ(c.set1->HeaderKey()[0], 0xFF);
    EXPECT_EQ(c.set1->HeaderIv()[0], 0x0F);
    EXPECT_EQ(c.set1->Salt()[7], 0x08);
    EXPECT_EQ(c.setDefault->Salt()[0], 0x88);
    EXPECT_EQ(c.setDefault->FileKey()[0], 0x10);
    EXPECT_EQ(c.setDefault->HeaderIv()[15], 0x40);
    std::string error;
    EXPECT_EQ(c.Select("1", error), &*c.set1);
    EXPECT_EQ(c.Select("*", error), &*c.setDefault);
}

// Catches: a malformed file accepted (and a wrong or partial key used), or a message that does not say
// which file, which line and what is wrong.
TEST(KeySets, MalformedFiles)
{
    const std::string set = "file_key=00000000000000000000000000000000\nfile_iv=00000000000000000000000000000000\n"
                            "header_key=00000000000000000000000000000000\nheader_iv=00000000000000000000000000000000\n";
    const struct {
        std::string text;
        const char* mentions;
    } cases[] = {
        {"[2]\n" + set + "salt=0000000000000000\n", "строка 1: неизвестный раздел [2]"},
        {"[1\n", "строка 1: раздел без закрывающей скобки"},
        {"salt=0000000000000000\n", "строка 1: значение вне раздела"},
        {"[1]\nsalt 0000000000000000\n", "строка 2: ожидается"},
        {"[1]\n" + set + "salt=0000000000000000\npepper=00\n", "строка 7: неизвестное имя «pepper»"},
        {"[1]\n" + set + "salt=0000000000000000\nsalt=0000000000000000\n", "строка 7: значение salt задано дважды"},
        {"[1]\n" + set + "salt=00000000000000\n", "строка 6: salt должно содержать 8 байт"},
        {"[1]\n" + set + "salt=000000000000000000\n", "salt должно содержать 8 байт"},
        {"[1]\nfile_key=0000000000000000000000000000000G\n", "строка 2: file_key содержит не шестнадцатеричную"},
        {"[1]\n" + set, "строка 1: в разделе [1] нет значения salt"},
        {"[default]\n" + set + "salt=0000000000000000\n[default]\n", "строка 7: раздел [default] повторяется"},
        {"", "не содержит ни раздела [1], ни раздела [default]"},
        {"# only comments\n", "не содержит ни раздела"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        const TKeySetConfig config = ParseKeySets(c.text, "/cfg/keysets.ini");
        EXPECT_NE(config.fileError.find(c.mentions), std::string::npos) << config.fileError;
        EXPECT_NE(config.fileError.find("/cfg/keysets.ini"), std::string::npos) << config.fileError;
        std::string error;
        EXPECT_EQ(config.Select("1", error), nullptr);
        EXPECT_EQ(config.Select("*", error), nullptr);
        EXPECT_EQ(error, config.fileError);
    }
}

// Catches: a missing section silently replaced by the other set.
TEST(KeySets, MissingSectionOnlyFailsItsSelector)
{
    const std::string text = std::string(kGood).substr(0, std::string(kGood).find("[ default ]"));
    const TKeySetConfig c = ParseKeySets(text, "/p/keysets.ini");
    ASSERT_TRUE(c.fileError.empty()) << c.fileError;
    std::string error;
    EXPECT_NE(c.Select("1", error), nullptr);
    EXPECT_EQ(c.Select("", error), nullptr);
    EXPECT_NE(error.find("[default]"), std::string::npos);
    EXPECT_NE(error.find("/p/keysets.ini"), std::string::npos);
}

class KeySetLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"TARVIK_KEYSETS", "XDG_CONFIG_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        char tmpl[] = "/tmp/tarvik-keysets-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::unsetenv("TARVIK_KEYSETS");
    }
    void TearDown() override
    {
        for (auto& [name, v] : saved)
            v ? ::setenv(name.c_str(), v->c_str(), 1) : ::unsetenv(name.c_str());
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::string dir;
};

// Catches: a wrong lookup order, the environment's file not taking precedence, or a missing file named
// in the environment silently replaced by another one.
TEST_F(KeySetLookup, SearchOrder)
{
    ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    std::vector<std::string> p = KeySetSearchPath();
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p[0], dir + "/xdg/tokarix-pin-tool/keysets.ini");
    // Then the system configuration folders (the configured one and /etc, where a package puts it), then
    // the installed defaults (the configured one and the one beside the running program).
    EXPECT_NE(p[1].find("etc/tokarix-pin-tool/keysets.ini"), std::string::npos) << p[1];
    EXPECT_NE(std::find(p.begin(), p.end(), "/etc/tokarix-pin-tool/keysets.ini"), p.end());
    std::size_t lastEtc = 0, firstShare = p.size();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i].find("etc/tokarix-pin-tool") != std::string::npos)
            lastEtc = i;
        if (p[i].find("share/tokarix-pin-tool") != std::string::npos && firstShare == p.size())
            firstShare = i;
    }
    EXPECT_LT(lastEtc, firstShare);
    const std::string besideProgram = "/../share/tokarix-pin-tool/keysets.ini";
    EXPECT_TRUE(std::any_of(p.begin(), p.end(), [&](const std::string& e) {
        return e.size() > besideProgram.size()
               && e.compare(e.size() - besideProgram.size(), besideProgram.size(), besideProgram) == 0;
    }));
    EXPECT_TRUE(p.back().ends_with(besideProgram)) << p.back();

    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(KeySetSearchPath()[0], "/home/someone/.config/tokarix-pin-tool/keysets.ini");

    // The user's file wins over the installed ones.
    ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    ASSERT_EQ(::mkdir((dir + "/xdg").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/xdg/tokarix-pin-tool").c_str(), 0700), 0);
    std::ofstream(dir + "/xdg/tokarix-pin-tool/keysets.ini") << kGood;
    EXPECT_EQ(LoadKeySets().path, dir + "/xdg/tokarix-pin-tool/keysets.ini");

    ::setenv("TARVIK_KEYSETS", (dir + "/nowhere.ini").c_str(), 1);
    EXPECT_EQ(KeySetSearchPath(), std::vector<std::string>{dir + "/nowhere.ini"});
    const TKeySetConfig c = LoadKeySets();
    EXPECT_FALSE(c.fileError.empty());
    EXPECT_NE(c.fileError.find(dir + "/nowhere.ini"), std::string::npos) << c.fileError;
}

// Catches: the store not using the configuration the lookup finds, or a file fixed after the start
// (missing at first) still refused until the program is restarted.
TEST_F(KeySetLookup, StoreUsesTheFoundFileAndSeesItFixed)
{
    const std::string path = dir + "/keysets.ini";
    ::setenv("TARVIK_KEYSETS", path.c_str(), 1);
    SetActiveKeySets(LoadKeySets());
    TRarDataStore store;
    EXPECT_FALSE(store.UseKeySet("1"));
    EXPECT_NE(store.CheckSave().find(path), std::string::npos) << store.CheckSave();
    std::ofstream(path) << kGood;
    EXPECT_TRUE(store.UseKeySet("1"));
    EXPECT_EQ(ActiveKeySets().path, path);
    EXPECT_EQ(store.CheckSave(), "");
}

// Catches: a configured file passed over for the built-in sets (or for a later file) when it is broken,
// unreadable, not a regular file or a dangling symbolic link (a link to a share that is not mounted, which
// the save then must not take for "no file"); a link to a good file not followed; the built-in sets missing, or
// different from the shipped file, when no file exists (a copied program could not save).
TEST_F(KeySetLookup, BuiltInSetsComeLast)
{
    const std::string good = dir + "/good.ini", broken = dir + "/broken.ini", folder = dir + "/folder.ini";
    std::ofstream(good) << kGood;
    std::ofstream(broken) << "[1]\nsalt=00\n";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string missing = dir + "/missing.ini", underFile = good + "/keysets.ini";
    const std::string dangling = dir + "/dangling.ini", linked = dir + "/linked.ini";
    ASSERT_EQ(::symlink((dir + "/unmounted/keysets.ini").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::symlink(good.c_str(), linked.c_str()), 0);
    // The configuration folder itself a link: to a share not mounted, and to a folder that is there.
    const std::string unmountedFolder = dir + "/unmounted-app/keysets.ini",
                      linkedFolder = dir + "/linked-app/keysets.ini";
    ASSERT_EQ(::symlink((dir + "/share/app").c_str(), (dir + "/unmounted-app").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/app").c_str(), 0700), 0);
    std::ofstream(dir + "/app/keysets.ini") << kGood;
    ASSERT_EQ(::symlink("app", (dir + "/linked-app").c_str()), 0);

    const TKeySetConfig shipped = LoadKeySetFile(std::string(TARVIK_SOURCE_DIR) + "/resources/keysets.ini");
    ASSERT_TRUE(shipped.set1 && shipped.setDefault) << shipped.fileError;
    const TKeySetConfig builtIn = LoadKeySets({missing, underFile});
    EXPECT_EQ(builtIn.path, kBuiltInKeySetsName);
    ASSERT_TRUE(builtIn.fileError.empty()) << builtIn.fileError;
    ASSERT_TRUE(builtIn.set1 && builtIn.setDefault);
    EXPECT_EQ(builtIn.set1->bytes, shipped.set1->bytes);
    EXPECT_EQ(builtIn.setDefault->bytes, shipped.setDefault->bytes);

    const struct {
        std::vector<std::string> files;
        std::string path;
        bool ok;
    } cases[] = {
        {{missing, good}, good, true},
        {{missing, broken, good}, broken, false},
        {{folder, good}, folder, false},
        {{dangling, good}, dangling, false}, // a link to a share not mounted: configured, so it stops the save
        {{linked, broken}, linked, true},
        {{unmountedFolder, good}, unmountedFolder, false}, // the folder a link to a share not mounted
        {{linkedFolder, broken}, linkedFolder, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TKeySetConfig config = LoadKeySets(c.files);
        EXPECT_EQ(config.path, c.path);
        EXPECT_EQ(config.fileError.empty(), c.ok) << config.fileError;
        if (!c.ok) {
            EXPECT_NE(config.fileError.find(c.path), std::string::npos) << config.fileError;
        }
        if (c.path == unmountedFolder) {
            EXPECT_NE(config.fileError.find("символическая ссылка «" + dir + "/unmounted-app» ведёт на «" + dir
                                            + "/share/app», которого нет"),
                      std::string::npos)
                << config.fileError;
        }
        if (c.path == dangling) {
            EXPECT_NE(config.fileError.find("символическая ссылка «" + dangling + "» ведёт на «" + dir
                                            + "/unmounted/keysets.ini», которого нет"),
                      std::string::npos)
                << config.fileError;
        }
    }
}

// Catches: another user's link on the way to a key-set file followed (a set of their choosing read), or a
// configuration folder the user cannot read passed over for the built-in sets; either without a message
// naming it. The link is made, and the unreadable folder read, by a process of another user (65534).
TEST_F(KeySetLookup, ForeignLinkAndUnreadableFolderStopTheLookup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 65534;
    const auto asOther = [&](auto&& body) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
                ::_exit(2);
            ::_exit(body() ? 0 : 1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string good = dir + "/good.ini", shared = dir + "/shared";
    std::ofstream(good) << kGood;
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_TRUE(asOther([&] { return ::symlink(dir.c_str(), (shared + "/app").c_str()) == 0; }));
    const std::string viaForeign = shared + "/app/good.ini";
    const TKeySetConfig foreign = LoadKeySets({viaForeign, good});
    EXPECT_EQ(foreign.path, viaForeign);
    EXPECT_NE(foreign.fileError.find("символическая ссылка «" + shared + "/app» принадлежит пользователю nobody"),
              std::string::npos)
        << foreign.fileError;

    const std::string locked = dir + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    EXPECT_TRUE(asOther([&] {
        const TKeySetConfig config = LoadKeySets({locked + "/keysets.ini", good});
        return config.path == locked + "/keysets.ini" && config.fileError.find("Не удалось открыть") == 0
               && !config.set1;
    })) << "an unreadable configuration folder was passed over";
}

// Catches: a key-set file read without a size limit (a huge file read whole into memory), the limit off
// by one, or a pipe in the file's place that blocks the save; each refusal names the file.
TEST_F(KeySetLookup, FileSizeLimitAndSpecialFiles)
{
    const std::string fifo = dir + "/fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto padded = [&](std::size_t size) {
        // A valid file padded with one comment line to exactly `size` bytes.
        std::string text = std::string(kGood) + "#";
        text += std::string(size - text.size() - 1, 'x') + "\n";
        const std::string path = dir + "/padded-" + std::to_string(size) + ".ini";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const struct {
        std::string path;
        const char* mentions; // nullptr: accepted
    } cases[] = {
        {padded(kMaxKeySetFileSize), nullptr},     {padded(kMaxKeySetFileSize + 1), "слишком велик: больше 65536 байт"},
        {fifo, "не является обычным файлом"},      {"/dev/zero", "не является обычным файлом"},
        {dir + "/none.ini", "Не удалось открыть"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TKeySetConfig config = LoadKeySetFile(c.path);
        if (c.mentions == nullptr) {
            EXPECT_TRUE(config.fileError.empty()) << config.fileError;
            EXPECT_TRUE(config.set1 && config.setDefault);
            continue;
        }
        EXPECT_NE(config.fileError.find(c.mentions), std::string::npos) << config.fileError;
        EXPECT_NE(config.fileError.find(c.path), std::string::npos) << config.fileError;
        EXPECT_FALSE(config.set1 || config.setDefault);
    }
}

// Catches: a shipped default file that does not parse or lacks a set (every save would fail).
TEST(KeySets, ShippedDefaultFileIsComplete)
{
    const TKeySetConfig c = LoadKeySetFile(std::string(TARVIK_SOURCE_DIR) + "/resources/keysets.ini");
    EXPECT_TRUE(c.fileError.empty()) << c.fileError;
    EXPECT_TRUE(c.set1.has_value());
    EXPECT_TRUE(c.setDefault.has_value());
}

} // namespace
