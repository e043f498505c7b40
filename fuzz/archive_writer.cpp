// The archive writer: the input is a script of store operations (root folders, entries opened and
// opened again, bytes and lines appended), plain or with a key set taken from the input. What the store
// writes is read back by a small reader of the format here, which decrypts with OpenSSL, not with the
// writer's own cipher: every block's CRC and size fields, the names in order with their folder entries,
// and every entry's bytes and CRC must be what the operations put in.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "archive/DataStore.h"

namespace {

std::uint32_t Crc32(const std::string& s)
{
    return ~UpdateCrc32(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::uint32_t Le(const std::string& b, std::size_t at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

std::string Decrypt(const std::string& in, const std::uint8_t* key, const std::uint8_t* iv)
{
    std::string out(in.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    FUZZ_CHECK(ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    FUZZ_CHECK(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                 reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()))
               == 1);
    FUZZ_CHECK(static_cast<std::size_t>(n) == in.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::size_t Padded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

std::string FolderOf(const std::string& name)
{
    const std::size_t slash = name.rfind('\\');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// "D folder" and "F name" lines of an archive, with the entries' bytes; aborts on any malformed block.
class TReader {
public:
    TReader(const std::string& archive, const TKeySet* keys) : FA(archive), FKeys(keys) {}

    void Read(std::vector<std::string>& listing, std::map<std::string, std::string>& files)
    {
        FUZZ_CHECK(FA.compare(0, 7, std::string("Rar!\x1A\x07\x00", 7)) == 0);
        FPos = 7;
        const std::string main = Take(13);
        FUZZ_CHECK(Le(main, 0, 2) == (Crc32(main.substr(2)) & 0xFFFF));
        FUZZ_CHECK(main[2] == 0x73 && Le(main, 3, 2) == (FKeys ? 0x0080u : 0u) && Le(main, 5, 2) == 13);
        for (;;) {
            const std::string h = Header();
            const auto type = static_cast<std::uint8_t>(h[2]);
            const std::uint32_t flags = Le(h, 3, 2);
            if (type == 0x7B) {
                FUZZ_CHECK(flags == 0x4000 && h.size() == 7 && FPos == FA.size());
                return;
            }
            FUZZ_CHECK(type == 0x74 && h.size() >= 32);
            const std::uint32_t pack = Le(h, 7, 4), unp = Le(h, 11, 4), nameSize = Le(h, 26, 2);
            FUZZ_CHECK(h.size() == 32 + nameSize && h[15] == 2 && h[25] == 0x30);
            FUZZ_CHECK(static_cast<std::uint8_t>(h[24]) == (FKeys ? 29 : 20));
            const std::string name = h.substr(32);
            if (flags == 0x80E0) {
                FUZZ_CHECK(pack == 0 && unp == 0 && Le(h, 16, 4) == 0 && Le(h, 28, 4) == 0x10);
                listing.push_back("D " + name);
                continue;
            }
            FUZZ_CHECK(flags == (FKeys ? 0x8024u : 0x8020u) && Le(h, 28, 4) == 0x20);
            FUZZ_CHECK(pack == (FKeys ? Padded(unp) : unp));
            std::string data = Take(pack);
            if (FKeys) {
                data = Decrypt(data, FKeys->FileKey(), FKeys->FileIv());
                FUZZ_CHECK(data.find_first_not_of('\0', unp) == std::string::npos); // zero padding
                data.resize(unp);
            }
            FUZZ_CHECK(Le(h, 16, 4) == Crc32(data));
            listing.push_back("F " + name);
            FUZZ_CHECK(files.emplace(name, data).second);
        }
    }

private:
    std::string Take(std::size_t n)
    {
        FUZZ_CHECK(n <= FA.size() - FPos);
        const std::string s = FA.substr(FPos, n);
        FPos += n;
        return s;
    }

    // One block header, decrypted when the archive is encrypted; its CRC and size checked.
    std::string Header()
    {
        std::string h;
        if (!FKeys) {
            h = Take(7);
            FUZZ_CHECK(Le(h, 5, 2) >= 7);
            h += Take(Le(h, 5, 2) - 7);
        } else {
            FUZZ_CHECK(std::memcmp(Take(8).data(), FKeys->Salt(), 8) == 0);
            // The first block tells the size; the whole padded header is then decrypted as one chain.
            const std::size_t start = FPos;
            const std::string first = Decrypt(Take(16), FKeys->HeaderKey(), FKeys->HeaderIv());
            const std::size_t size = Le(first, 5, 2);
            FUZZ_CHECK(size >= 7);
            FPos = start;
            h = Decrypt(Take(Padded(size)), FKeys->HeaderKey(), FKeys->HeaderIv());
            FUZZ_CHECK(h.find_first_not_of('\0', size) == std::string::npos);
            h.resize(size);
        }
        FUZZ_CHECK(Le(h, 0, 2) == (Crc32(h.substr(2)) & 0xFFFF));
        return h;
    }

    const std::string& FA;
    const TKeySet* FKeys;
    std::size_t FPos = 0;
};

std::string Name(TFuzzInput& in)
{
    std::string s = in.Counted();
    for (char& c : s)
        if (c == '/')
            c = '\\'; // folders come often
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    const std::uint8_t flags = in.Byte();
    TKeySet keys;
    if (flags & 1) {
        const std::string k = in.Bytes(72);
        std::memcpy(keys.bytes.data(), k.data(), k.size());
    }

    TRarDataStore store;
    std::uint32_t tick = in.U32();
    store.SetClock([&] { return tick++; });
    if (flags & 1)
        store.UseKeySet(keys);

    // What the operations must leave: the name of each index, the bytes of each name.
    std::vector<std::string> names;
    std::map<std::string, std::string> model;
    std::string root;
    int current = -1;
    while (!in.Empty()) {
        switch (in.Byte() % 5) {
        case 0:
            root = Name(in);
            store.SetRootFolder(root);
            if (!root.empty() && root.back() != '\\')
                root += '\\';
            break;
        case 1:
        case 4: {
            std::string name = Name(in);
            if (!names.empty() && (name.size() & 1))
                name = "\\" + names[name.size() % names.size()]; // an entry opened again
            std::string full = !name.empty() && name[0] == '\\' ? name : root + name;
            if (!full.empty() && full[0] == '\\')
                full.erase(0, 1);
            current = store.OpenEntry(name);
            FUZZ_CHECK(current >= 0 && static_cast<std::size_t>(current) <= names.size());
            if (static_cast<std::size_t>(current) == names.size())
                names.push_back(full);
            FUZZ_CHECK(names[static_cast<std::size_t>(current)] == full);
            model[full].clear();
            break;
        }
        case 2:
        case 3: {
            const std::string bytes = in.Counted();
            if (current < 0)
                break;
            std::string& d = model[names[static_cast<std::size_t>(current)]];
            if (flags & 2) {
                store.AppendLine(current, bytes);
                d += bytes + "\r\n";
            } else {
                store.AppendBytes(current, bytes.data(), bytes.size());
                d += bytes;
            }
            break;
        }
        }
    }

    std::ostringstream out;
    const bool saved = store.SaveToStream(out);
    if (model.count("")) {
        // An entry without a name is refused before anything is written.
        FUZZ_CHECK(!saved && out.str().empty() && !store.LastError().empty());
        return 0;
    }
    FUZZ_CHECK(saved);

    std::vector<std::string> listing, expected;
    std::map<std::string, std::string> files;
    TReader(out.str(), (flags & 1) ? &keys : nullptr).Read(listing, files);
    FUZZ_CHECK(files == model);
    std::string previous;
    for (const auto& [name, bytes] : model) {
        const std::string folder = FolderOf(name);
        if (folder != previous) {
            const bool inside = previous.size() > folder.size() && previous.compare(0, folder.size(), folder) == 0
                                && previous[folder.size()] == '\\';
            if (!folder.empty() && !inside)
                expected.push_back("D " + folder);
            previous = folder;
        }
        expected.push_back("F " + name);
    }
    FUZZ_CHECK(listing == expected);
    return 0;
}
