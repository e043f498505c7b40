// Writes the archives that the reader interoperability test opens with real readers.
//   integ_archive_writer CASE OUT.rar [SELECTOR] [--fixed-clock] [--repeat N]
// Without SELECTOR the archive is plain; with one it is encrypted with that key set, taken from the
// key-set configuration the normal lookup finds (the test points TARVIK_KEYSETS at its own file).
// Prints what the store holds, one line per entry: the name, a tab, the bytes in hex. --repeat N saves N
// times (a race against another process) and prints "saved S refused R", each reason once on stderr.
#include <iostream>
#include <set>
#include <string>

#include "archive/DataStore.h"

namespace {

std::string Pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

bool Fill(TDataStore& store, const std::string& which)
{
    auto put = [&](const std::string& name, const std::string& bytes) {
        store.AppendBytes(store.OpenEntry(name), bytes.data(), bytes.size());
    };
    if (which == "empty-store")
        return true;
    if (which == "three-bytes")
        return put("abc.txt", "abc"), true;
    if (which == "sixteen-bytes")
        return put("block.bin", Pattern(16, 1)), true;
    if (which == "empty-entry")
        return put("empty.bin", ""), put("after.txt", "x"), true;
    if (which == "nested") {
        put("top.txt", "top");
        put("\\card\\sub\\deep\\x.bin", Pattern(33, 2));
        put("\\card\\sub\\y.bin", Pattern(17, 3));
        put("\\card\\z.txt", "z");
        store.SetRootFolder("\\reg\\HKLM");
        put("a.reg", "REGEDIT4\r\n");
        return true;
    }
    if (which == "big")
        return put("big.bin", Pattern(100 * 1024, 4)), true;
    if (which == "example") {
        store.AppendLine(store.OpenEntry("info.txt"), "VER 2.09");
        store.AppendBytes(store.OpenEntry("\\card\\a.bin"), Pattern(64, 5).data(), 64);
        store.SetRootFolder("\\reg\\");
        store.AppendLine(store.OpenEntry("x.txt"), "[HKEY_LOCAL_MACHINE\\SOFTWARE]");
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: integ_archive_writer CASE OUT.rar [SELECTOR] [--fixed-clock]\n";
        return 2;
    }
    std::string selector;
    bool encrypted = false, fixedClock = false;
    int repeat = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fixed-clock") {
            fixedClock = true;
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::stoi(argv[++i]);
        } else {
            selector = a;
            encrypted = true;
        }
    }
    TRarDataStore store;
    if (fixedClock)
        store.SetClock([] { return 0x5A4C2A00u; });
    if (!Fill(store, argv[1])) {
        std::cerr << "unknown case " << argv[1] << "\n";
        return 2;
    }
    if (encrypted)
        store.UseKeySet(selector);
    for (const TDataStoreSlot& e : store.Entries()) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (std::uint8_t b : e.data) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        std::cout << e.name << '\t' << hex << '\n';
    }
    std::string error;
    if (repeat > 0) {
        int saved = 0;
        std::set<std::string> reasons;
        for (int i = 0; i < repeat; ++i) {
            if (SaveStoreToFile(store, argv[2], error))
                ++saved;
            else
                reasons.insert(error);
        }
        std::cout << "saved " << saved << " refused " << repeat - saved << "\n";
        for (const std::string& reason : reasons)
            std::cerr << reason << "\n";
        return 0;
    }
    if (!SaveStoreToFile(store, argv[2], error)) {
        std::cerr << error << "\n";
        return 1;
    }
    return 0;
}
