#include "platform/OsFacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace platform;

// Catches: quotes or escapes of os-release kept in the text, a missing name not defaulted, the 128
// character limit counted in bytes (cutting a Cyrillic letter in half) or not applied.
TEST(OsFacts, PrettyNameFromOsRelease)
{
    const std::string cyr128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i)
            s += "\xD0\xB6";
        return s;
    }();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted \\ kept'\n", "Single quoted \\ kept"},
        {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x\"\n", "Esc \"q\" $x"},
        {"PRETTY_NAME=Bare\n", "Bare"},
        {"  PRETTY_NAME=\"Indented\"", "Indented"},
        {"# PRETTY_NAME=\"comment\"\nID=x\n", "Linux"},
        {"PRETTY_NAME=\"\"\n", ""},
        {"PRETTY_NAME=\"tab\there\"\n", "tabhere"},
        {"PRETTY_NAME=\"" + std::string(130, 'a') + "\"", std::string(128, 'a')},
        {"PRETTY_NAME=\"" + cyr128 + "\xD0\xB6\"", cyr128},
    };
    for (const auto& [text, name] : cases)
        EXPECT_EQ(PrettyNameFromOsRelease(text), name) << text.substr(0, 40);
}

// Catches: an os-release file read without its size limit or with the limit off by one, a larger or
// special file not passed over for the next one, the next one read although the first is there.
TEST(OsFacts, OsReleaseFilesAndTheirLimit)
{
    char dir[] = "/tmp/tarvik-osrelease-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto file = [&](const std::string& name, const std::string& text, std::uintmax_t size) {
        const std::string path = std::string(dir) + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    };
    const std::string atLimit = file("at-limit", "PRETTY_NAME=\"At limit\"\n#", kMaxOsReleaseSize);
    const std::string over = file("over", "PRETTY_NAME=\"Over\"\n#", kMaxOsReleaseSize + 1);
    const std::string usr = file("usr", "PRETTY_NAME=\"Fallback\"\n", 24);
    const std::string empty = file("empty", "", 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{atLimit, usr}, "At limit"},
        {{over, usr}, "Fallback"},
        {{"/dev/zero", std::string(dir) + "/missing", usr}, "Fallback"},
        {{empty, usr}, "Linux"},
        {{over}, ""},
    };
    for (const auto& [files, name] : cases)
        EXPECT_EQ(PrettyNameFromOsReleaseFiles(files), name) << files.front();
    std::filesystem::remove_all(dir);
}

// Catches: major/minor misread from distribution suffixes, a release without a minor part refused.
TEST(OsFacts, KernelRelease)
{
    struct Case {
        const char* release;
        bool ok;
        int major, minor;
    };
    for (const auto& c : std::vector<Case>{{"6.1.0-18-amd64", true, 6, 1},
                                           {"5.15.133.1-microsoft-standard-WSL2", true, 5, 15},
                                           {"4.19", true, 4, 19},
                                           {"7", true, 7, 0},
                                           {"6.x", true, 6, 0},
                                           {"", false, 0, 0},
                                           {"v6.1", false, 0, 0}}) {
        int major = -1, minor = -1;
        EXPECT_EQ(ParseKernelRelease(c.release, major, minor), c.ok) << c.release;
        if (c.ok) {
            EXPECT_EQ(major, c.major) << c.release;
            EXPECT_EQ(minor, c.minor) << c.release;
        }
    }
}

// Catches: a local X display taken as remote (or a forwarded one as local), a 32-bit machine shown x64.
TEST(OsFacts, RemoteDisplayAndMachine)
{
    const std::vector<std::pair<const char*, bool>> displays = {
        {":0", false},
        {":1.0", false},
        {"unix:0", false},
        {"localhost:10.0", false},
        {"myhost:0", false},
        {"myhost.lan:0", false},
        {"/tmp/launch/org:0", false},
        {"otherhost:0", true},
        {"10.0.0.5:0.0", true},
        {"tcp/otherhost:1", true},
        {"myhostx:0", true},
        {"", false},
    };
    for (const auto& [display, remote] : displays)
        EXPECT_EQ(IsRemoteDisplay(display, "myhost"), remote) << display;

    for (const auto& [machine, is64] : std::vector<std::pair<const char*, bool>>{{"x86_64", true},
                                                                                 {"aarch64", true},
                                                                                 {"ppc64le", true},
                                                                                 {"s390x", true},
                                                                                 {"i686", false},
                                                                                 {"armv7l", false}})
        EXPECT_EQ(Is64BitMachine(machine), is64) << machine;
}

// Catches: a unit that the manager does not know shown as installed, the PC/SC socket's activity not
// counted for the service, a manager failure hidden behind one answered unit.
TEST(OsFacts, ServiceStates)
{
    using S = ServiceState;
    EXPECT_EQ(ServiceStateFrom("not-found", "inactive"), S::NotInstalled);
    EXPECT_EQ(ServiceStateFrom("loaded", "active"), S::Running);
    EXPECT_EQ(ServiceStateFrom("loaded", "inactive"), S::NotRunning);
    EXPECT_EQ(ServiceStateFrom("masked", "inactive"), S::NotRunning);
    EXPECT_EQ(ServiceStateFrom("loaded", "failed"), S::NotRunning);

    const std::vector<std::tuple<S, S, S>> combined = {
        {S::NotRunning, S::Running, S::Running},
        {S::Running, S::NotInstalled, S::Running},
        {S::NotInstalled, S::NotInstalled, S::NotInstalled},
        {S::NotRunning, S::NotInstalled, S::NotRunning},
        {S::Unknown, S::NotRunning, S::Unknown},
        {S::Unknown, S::Running, S::Running},
    };
    for (const auto& [a, b, r] : combined)
        EXPECT_EQ(CombineServiceStates(a, b), r);
}
