#include "platform/ModuleLocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class ModuleLocatorTest : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/tarvik-modules-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* d : {"env", "sys", "cached"})
            fs::create_directories(root / d);
    }
    void TearDown() override { fs::remove_all(root); }

    static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

    // A loader cache of the current format with the given (flags, name, path) entries.
    void WriteCache(const fs::path& file, const std::vector<std::tuple<std::int32_t, std::string, std::string>>& libs)
    {
        std::string strings;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
        const std::uint32_t stringsAt = 48 + 24 * static_cast<std::uint32_t>(libs.size());
        for (const auto& [flags, key, value] : libs) {
            const auto k = stringsAt + static_cast<std::uint32_t>(strings.size());
            strings += key + '\0';
            const auto v = stringsAt + static_cast<std::uint32_t>(strings.size());
            strings += value + '\0';
            offsets.emplace_back(k, v);
        }
        std::string b = "glibc-ld.so.cache1.1";
        auto put32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
        put32(static_cast<std::uint32_t>(libs.size()));
        put32(static_cast<std::uint32_t>(strings.size()));
        put32(0); // flags + padding
        put32(0); // extension offset
        put32(0), put32(0), put32(0);
        for (std::size_t i = 0; i < libs.size(); ++i) {
            put32(static_cast<std::uint32_t>(std::get<0>(libs[i])));
            put32(offsets[i].first);
            put32(offsets[i].second);
            put32(0);
            put32(0), put32(0); // hwcap
        }
        b += strings;
        std::ofstream(file, std::ios::binary) << b;
    }

    LoaderSearch Search() const
    {
        return {(root / "env").string(), (root / "ld.so.cache").string(), {(root / "sys").string()}};
    }
};

} // namespace

// Catches: a wrong search order (the loader takes LD_LIBRARY_PATH before the cache and the standard
// folders), a link's own name read instead of its target's, a name with a path accepted.
TEST_F(ModuleLocatorTest, FindsAsTheLoaderDoesAndReadsTheTargetName)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "cache flags of this test are those of x86-64";
#endif
    Touch(root / "env" / "kmccnt.dll.6.1.7601.17514");
    fs::create_symlink("kmccnt.dll.6.1.7601.17514", root / "env" / "kmccnt.dll");
    Touch(root / "sys" / "kmccnt.dll"); // shadowed by LD_LIBRARY_PATH
    Touch(root / "sys" / "kmcdll.dll");
    Touch(root / "cached" / "libqv.so.2.5");
    Touch(root / "cached" / "libqv32.so.9");
    WriteCache(root / "ld.so.cache", {{0x0003, "libqv.so.2", (root / "cached" / "libqv32.so.9").string()},
                                      {0x0303, "libqv.so.2", (root / "cached" / "libqv.so.2.5").string()}});

    const auto s = Search();
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"kmccnt.dll", 0x0006'0001'1DB1'446Aull},
        {"kmcdll.dll", 0},
        {"libqv.so.2", 0x0002'0005'0000'0000ull}, // the 32-bit entry is skipped
        {"missing.dll", std::nullopt},
        {"../sys/kmcdll.dll", std::nullopt},
    };
    for (const auto& [name, version] : cases)
        EXPECT_EQ(ModuleVersion(name, s), version) << name;
}

// Catches: an empty LD_LIBRARY_PATH element taken as the current folder, a truncated cache read past
// its end.
TEST_F(ModuleLocatorTest, EmptyPathElementsAndBrokenCacheAreIgnored)
{
    const auto cwd = fs::current_path();
    fs::current_path(root / "sys");
    Touch(root / "sys" / "here.dll");
    std::ofstream(root / "ld.so.cache", std::ios::binary) << std::string("glibc-ld.so.cache1.1\xff\xff\xff\x7f", 24);
    LoaderSearch s{":;", (root / "ld.so.cache").string(), {}};
    EXPECT_FALSE(FindModule("here.dll", s).has_value());
    EXPECT_TRUE(ParseLoaderCache(std::string("glibc-ld.so.cache1.1\xff\xff\xff\x7f", 24)).empty());
    fs::current_path(cwd);
}

// Catches: a loader cache read without its size limit, or the limit off by one (the zeros that pad the
// cache to the size are sparse and leave it valid).
TEST_F(ModuleLocatorTest, CacheSizeLimit)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "cache flags of this test are those of x86-64";
#endif
    Touch(root / "cached" / "libqv.so.2.5");
    for (const std::uintmax_t size : {kMaxCacheSize, kMaxCacheSize + 1}) {
        WriteCache(root / "ld.so.cache", {{0x0303, "libqv.so.2", (root / "cached" / "libqv.so.2.5").string()}});
        fs::resize_file(root / "ld.so.cache", size);
        EXPECT_EQ(FindModule("libqv.so.2", Search()).has_value(), size <= kMaxCacheSize) << size;
    }
}

// Catches: a string of the cache cut at the wrong zero when entries share it or point into its middle
// (the ends are found in one sweep), an offset past the end or a string without a zero after it taken.
TEST(LoaderCache, SharedAndInnerStrings)
{
    const std::string strings = std::string("libab.so.1\0/x/libab.so.1\0", 25) + "tail";
    auto cache = [&](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& offsets) {
        const auto at = static_cast<std::uint32_t>(48 + 24 * offsets.size()); // where the strings start
        std::string b = "glibc-ld.so.cache1.1";
        auto put32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
        put32(static_cast<std::uint32_t>(offsets.size()));
        put32(static_cast<std::uint32_t>(strings.size()));
        b.append(20, '\0');
        for (const auto& [key, value] : offsets) {
            put32(0x0303), put32(at + key), put32(at + value), put32(0), put32(0), put32(0);
        }
        return b + strings;
    };
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    const std::string shared = cache({{0, 11}, {3, 14}, {0, 11}, {14, 3}});
#if defined(__x86_64__)
    EXPECT_EQ(ParseLoaderCache(shared), (Pairs{{"libab.so.1", "/x/libab.so.1"},
                                               {"ab.so.1", "libab.so.1"},
                                               {"libab.so.1", "/x/libab.so.1"},
                                               {"libab.so.1", "ab.so.1"}}));
#endif
    EXPECT_TRUE(ParseLoaderCache(cache({{0, 11}, {0, 26}})).empty()) << "a string without its zero";
    EXPECT_TRUE(ParseLoaderCache(cache({{0, 11}, {0, 4000}})).empty()) << "an offset past the end";
}

// Catches: version parts taken from the wrong end of the name, missing parts not zero, an oversized
// part that wraps into the next one.
TEST(ModuleVersionFromName, Table)
{
    const std::vector<std::pair<const char*, std::uint64_t>> cases = {
        {"libkmc.so.6.1.7601.17514", 0x0006'0001'1DB1'446Aull},
        {"libkmc.so.1", 0x0001'0000'0000'0000ull},
        {"libkmc.so.1.2", 0x0001'0002'0000'0000ull},
        {"kmccnt.dll", 0},
        {"kmccnt03.dll", 0},
        {"lib.so.1.2.3.4.5", 0x0001'0002'0003'0004ull},
        {"lib.so.70000.1", 0xFFFF'0001'0000'0000ull},
        {"lib.so.1..2", 0x0002'0000'0000'0000ull},
        {"1.2", 0x0002'0000'0000'0000ull},
    };
    for (const auto& [name, version] : cases)
        EXPECT_EQ(VersionFromFileName(name), version) << name;
}
