#include "archive/DataStore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ostream>
#include <random>
#include <streambuf>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "archive/Aes32h.h"
#include "common/PathWalk.h"

namespace {

constexpr std::uint8_t kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr std::uint8_t kMainHeader = 0x73;
constexpr std::uint8_t kFileHeader = 0x74;
constexpr std::uint8_t kEndBlock = 0x7B;
constexpr std::size_t kDataChunk = 64 * 1024;

void Put16(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

const std::uint32_t* CrcTable()
{
    static const auto table = [] {
        static std::uint32_t t[256];
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Short names in messages: an entry name may be long.
std::string Shown(const std::string& name) { return name.size() <= 80 ? name : name.substr(0, 77) + "..."; }

std::string ErrnoText(int err)
{
    switch (err) {
    case ENOSPC: return "нет места на устройстве";
    case EDQUOT: return "превышена дисковая квота";
    case EACCES:
    case EPERM: return "нет прав на запись";
    case EROFS: return "файловая система доступна только для чтения";
    case ENOENT: return "папка не существует";
    case ENOTDIR: return "путь к папке указан неверно";
    case EISDIR: return "это папка, а не файл";
    case ENAMETOOLONG: return "слишком длинное имя файла";
    case EIO: return "ошибка ввода-вывода";
    case EFBIG: return "файл слишком велик";
    case EEXIST: return "файл с этим именем появился во время сохранения";
    default: return std::strerror(err);
    }
}

// Output to a file descriptor that remembers the first failure and its errno.
class TFdStreamBuf : public std::streambuf {
public:
    explicit TFdStreamBuf(int fd) : FFd(fd) { setp(FBuffer, FBuffer + sizeof FBuffer); }
    int Error() const { return FErrno; }

protected:
    int_type overflow(int_type ch) override
    {
        if (!Flush())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return Flush() ? 0 : -1; }

private:
    bool Flush()
    {
        const char* p = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        while (left > 0 && FErrno == 0) {
            const ssize_t n = ::write(FFd, p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                FErrno = errno;
            } else if (n == 0) {
                FErrno = EIO;
            } else {
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        setp(FBuffer, FBuffer + sizeof FBuffer);
        return FErrno == 0;
    }

    int FFd;
    int FErrno = 0;
    char FBuffer[64 * 1024];
};

} // namespace

std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count)
{
    const std::uint32_t* t = CrcTable();
    for (std::size_t i = 0; i < count; ++i)
        crc = t[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t DosTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) == nullptr)
        return 0x00210000u; // 1980-01-01 00:00:00
    // The format counts years from 1980 in 7 bits; clamp what it cannot hold.
    if (tm.tm_year < 80)
        return 0x00210000u;
    if (tm.tm_year > 80 + 127)
        return 0xFF9FBF7Du; // 2107-12-31 23:59:58
    return (static_cast<std::uint32_t>(tm.tm_year - 80) << 25) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21)
           | (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11)
           | (static_cast<std::uint32_t>(tm.tm_min) << 5) | (static_cast<std::uint32_t>(std::min(tm.tm_sec, 59)) / 2);
}

// ---- TDataStore ----

void TDataStore::SetRootFolder(const std::string& folder)
{
    FRootFolder = folder;
    if (!FRootFolder.empty() && FRootFolder.back() != '\\')
        FRootFolder += '\\';
}

int TDataStore::OpenEntry(const std::string& name)
{
    std::string full = (!name.empty() && name[0] == '\\') ? name : FRootFolder + name;
    if (!full.empty() && full[0] == '\\')
        full.erase(0, 1);
    const auto [at, added] = FIndex.try_emplace(full, FEntries.size());
    if (!added) {
        FEntries[at->second].data.clear();
        return static_cast<int>(at->second);
    }
    FEntries.push_back(TDataStoreSlot{std::move(full), {}});
    return static_cast<int>(FEntries.size() - 1);
}

void TDataStore::AppendBytes(int index, const void* bytes, std::size_t count)
{
    if (count == 0)
        return;
    std::vector<std::uint8_t>& data = FEntries.at(static_cast<std::size_t>(index)).data;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    data.insert(data.end(), p, p + count);
}

void TDataStore::AppendLine(int index, std::string_view text)
{
    AppendBytes(index, text.data(), text.size());
    AppendBytes(index, "\r\n", 2);
}

void TDataStore::SortEntries()
{
    // std::string compares char_traits<char>, which orders bytes as unsigned values; names are unique,
    // so the result is the one ascending order.
    std::sort(FEntries.begin(), FEntries.end(),
              [](const TDataStoreSlot& a, const TDataStoreSlot& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < FEntries.size(); ++i)
        FIndex[FEntries[i].name] = i;
}

std::string TDataStore::FolderOf(const std::string& name)
{
    const std::size_t slash = name.rfind('\\');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string TDataStore::CheckSave() const { return CheckBeforeSave(); }

bool TDataStore::SaveToStream(std::ostream& stream)
{
    FLastError = CheckBeforeSave();
    FWriteFailed = false;
    if (!FLastError.empty())
        return false;
    SortEntries();
    FStream = &stream;
    WriteArchiveStart();
    std::string previous;
    for (const TDataStoreSlot& entry : FEntries) {
        if (FWriteFailed)
            break;
        std::string folder = FolderOf(entry.name);
        if (folder != previous) {
            const bool inside = previous.size() > folder.size() && previous.compare(0, folder.size(), folder) == 0
                                && previous[folder.size()] == '\\';
            if (!folder.empty() && !inside)
                WriteFolderEntry(folder);
            previous = std::move(folder);
        }
        WriteFileEntry(entry.name, entry.data.data(), entry.data.size());
    }
    if (!FWriteFailed)
        WriteArchiveEnd();
    if (!FWriteFailed && !stream.flush()) {
        FWriteFailed = true;
    }
    FStream = nullptr;
    if (FWriteFailed) {
        FLastError = "ошибка записи";
        return false;
    }
    return true;
}

void TDataStore::WriteRaw(const void* bytes, std::size_t count)
{
    if (FWriteFailed || count == 0)
        return;
    FStream->write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (!*FStream)
        FWriteFailed = true;
}

// ---- TRarDataStore ----

TRarDataStore::TRarDataStore() : FClock(DosTimeNow) {}

bool TRarDataStore::UseKeySet(const std::string& selector)
{
    if (UseKeySet(selector, ActiveKeySets()))
        return true;
    // The file may have been fixed since it was read at start: look once more before giving up.
    SetActiveKeySets(LoadKeySets());
    return UseKeySet(selector, ActiveKeySets());
}

bool TRarDataStore::UseKeySet(const std::string& selector, const TKeySetConfig& config)
{
    FEncrypted = true;
    std::string error;
    const TKeySet* set = config.Select(selector, error);
    if (set == nullptr) {
        FKeySet = TKeySet{};
        FKeySetError = error.empty() ? "набор ключей недоступен" : error;
        return false;
    }
    FKeySet = *set;
    FKeySetError.clear();
    return true;
}

void TRarDataStore::UseKeySet(const TKeySet& keySet)
{
    FEncrypted = true;
    FKeySet = keySet;
    FKeySetError.clear();
}

std::string TRarDataStore::CheckBeforeSave() const
{
    if (!FKeySetError.empty())
        return FKeySetError;
    const std::uint64_t maxData = FEncrypted ? 0xFFFFFFF0ull : 0xFFFFFFFFull;
    for (const TDataStoreSlot& e : FEntries) {
        if (e.name.empty())
            return "у записи архива пустое имя";
        if (e.name.size() > kMaxNameLength)
            return "имя записи «" + Shown(e.name) + "» длиннее " + std::to_string(kMaxNameLength) + " байт";
        if (e.data.size() > maxData)
            return "запись «" + Shown(e.name) + "» слишком велика для формата RAR (4 ГБ)";
    }
    return {};
}

void TRarDataStore::WriteBlock(std::uint8_t type, std::uint16_t flags, const std::uint8_t* body, std::size_t bodyLength)
{
    const std::size_t headSize = bodyLength + 7;
    std::vector<std::uint8_t>& h = FScratch;
    h.clear();
    h.reserve(headSize + 16);
    h.push_back(0);
    h.push_back(0);
    h.push_back(type);
    Put16(h, flags);
    Put16(h, static_cast<std::uint32_t>(headSize));
    h.insert(h.end(), body, body + bodyLength);
    const std::uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, h.data() + 2, h.size() - 2);
    h[0] = static_cast<std::uint8_t>(crc);
    h[1] = static_cast<std::uint8_t>(crc >> 8);
    if (!FEncrypted || type < kFileHeader) {
        WriteRaw(h.data(), h.size());
        return;
    }
    h.resize((headSize + 15) & ~std::size_t{15}, 0);
    TAes aes(128, FKeySet.HeaderKey());
    aes.SetIV(FKeySet.HeaderIv());
    aes.EncryptCbc(h.data(), h.size());
    WriteRaw(FKeySet.Salt(), 8);
    WriteRaw(h.data(), h.size());
}

void TRarDataStore::WriteArchiveStart()
{
    WriteRaw(kMarker, sizeof kMarker);
    const std::uint8_t body[6] = {0, 0, 0, 0, 0, 0};
    WriteBlock(kMainHeader, FEncrypted ? 0x0080 : 0x0000, body, sizeof body);
}

void TRarDataStore::WriteFolderEntry(const std::string& folder)
{
    std::vector<std::uint8_t> b;
    b.reserve(25 + folder.size());
    Put32(b, 0);                       // PACK_SIZE
    Put32(b, 0);                       // UNP_SIZE
    b.push_back(2);                    // HOST_OS
    Put32(b, 0);                       // FILE_CRC
    Put32(b, FClock());                // FTIME
    b.push_back(FEncrypted ? 29 : 20); // UNP_VER
    b.push_back(0x30);                 // METHOD: stored
    Put16(b, static_cast<std::uint32_t>(folder.size()));
    Put32(b, 0x10); // ATTR: directory
    b.insert(b.end(), folder.begin(), folder.end());
    WriteBlock(kFileHeader, 0x80E0, b.data(), b.size());
}

void TRarDataStore::WriteFileEntry(const std::string& name, const std::uint8_t* data, std::size_t length)
{
    const std::size_t packed = FEncrypted ? (length + 15) & ~std::size_t{15} : length;
    std::vector<std::uint8_t> b;
    b.reserve(25 + name.size());
    Put32(b, static_cast<std::uint32_t>(packed));
    Put32(b, static_cast<std::uint32_t>(length));
    b.push_back(2);
    Put32(b, ~UpdateCrc32(0xFFFFFFFFu, data, length));
    Put32(b, FClock());
    b.push_back(FEncrypted ? 29 : 20);
    b.push_back(0x30);
    Put16(b, static_cast<std::uint32_t>(name.size()));
    Put32(b, 0x20); // ATTR: archive
    b.insert(b.end(), name.begin(), name.end());
    WriteBlock(kFileHeader, FEncrypted ? 0x8024 : 0x8020, b.data(), b.size());
    if (!FEncrypted) {
        WriteRaw(data, length);
        return;
    }
    // Encrypt piecewise: the chain carries over between calls, so no copy of the whole entry is needed.
    TAes aes(128, FKeySet.FileKey());
    aes.SetIV(FKeySet.FileIv());
    std::vector<std::uint8_t> chunk(std::min(packed, kDataChunk));
    for (std::size_t off = 0; off < packed && !WriteFailed(); off += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), packed - off);
        const std::size_t have = off < length ? std::min(n, length - off) : 0;
        std::memcpy(chunk.data(), data + off, have);
        std::memset(chunk.data() + have, 0, n - have);
        aes.EncryptCbc(chunk.data(), n);
        WriteRaw(chunk.data(), n);
    }
}

void TRarDataStore::WriteArchiveEnd() { WriteBlock(kEndBlock, 0x4000, nullptr, 0); }

// ---- saving to a file ----

namespace {

// Extended attributes of the file other than the security labels a new file gets anyway: ACLs and user
// attributes, which a replacement would drop. Asked of the file the walk opened, not of its name again.
bool HasOwnAttributes(const TFd& file)
{
    const std::string self = "/proc/self/fd/" + std::to_string(file.Get());
    const ssize_t size = ::listxattr(self.c_str(), nullptr, 0);
    if (size <= 0)
        return false;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::listxattr(self.c_str(), names.data(), names.size());
    if (got <= 0)
        return true; // they changed meanwhile: there are some
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        const std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!name.empty() && name.rfind("security.", 0) != 0)
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

// Why no new file can be made in the folder, said of the folder.
std::string FolderRefusal(const std::string& dir, int err)
{
    const std::string folder = "в папке «" + PathForMessage(dir.empty() ? "." : dir) + "» нельзя создать файл: ";
    switch (err) {
    case EACCES:
    case EPERM: return folder + "нет прав на запись в эту папку";
    case EROFS: return folder + "файловая система доступна только для чтения";
    default: return folder + ErrnoText(err);
    }
}

// Why an existing file in the target's place is not replaced; empty when it may be.
std::string ReplaceRefusal(const TWalkedPath& target)
{
    const struct stat& old = target.st;
    // Only a regular file is replaced: a device or pipe in its place is not ours to swap.
    if (!S_ISREG(old.st_mode))
        return S_ISDIR(old.st_mode) ? "это папка, а не файл" : "это не обычный файл";
    // Another user's file (root's own run included) is theirs to replace: replacing it would hand them a
    // file of ours, or leave theirs with our content.
    if (old.st_uid != ::geteuid())
        return "файл принадлежит пользователю " + UserText(old.st_uid)
               + "; чужой файл программа не заменяет, сохраните архив под другим именем";
    // The new file replaces the old one by a rename: another hard link would keep the old content, and
    // ACLs and other attributes of the old file would be lost.
    if (old.st_nlink > 1)
        return "у файла есть другие жёсткие ссылки, и они сохранили бы старое содержимое; "
               "сохраните архив под другим именем";
    if (HasOwnAttributes(target.entry))
        return "у файла есть расширенные атрибуты (например, списки доступа ACL), которые "
               "при замене были бы потеряны; сохраните архив под другим именем";
    return {};
}

// The temporary file, made in the folder the walk checked, through its descriptor.
TFd CreateTemporary(const TWalkedPath& target, std::string& name)
{
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, ".tarvik-%08x.tmp", static_cast<unsigned>(rd()));
        // Only the user may read a new archive: it may be encrypted with the public built-in set.
        TFd fd(::openat(target.folder.Get(), buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) {
            name = buffer;
            return fd;
        }
    }
    return TFd();
}

// Moves the complete file into place. A file that did not exist at the check is not replaced should one
// have appeared since (RENAME_NOREPLACE, where the file system has it).
int MoveIntoPlace(const TWalkedPath& target, const std::string& temp)
{
    const int dir = target.folder.Get();
    if (!target.exists) {
        if (::renameat2(dir, temp.c_str(), dir, target.name.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
    }
    return ::renameat(dir, temp.c_str(), dir, target.name.c_str()) == 0 ? 0 : errno;
}

} // namespace

bool SaveStoreToFile(TDataStore& store, const std::string& path, std::string& error)
{
    const std::string prefix = "Не удалось сохранить файл «" + PathForMessage(path) + "»: ";
    if (std::string why = store.CheckSave(); !why.empty()) {
        error = prefix + why;
        return false;
    }
    if (path.empty() || path.back() == '/') {
        error = prefix + "не указано имя файла";
        return false;
    }
    TWalkedPath target;
    TWalkFailure failure;
    if (!WalkPath(path, target, failure)) {
        error =
            prefix + (failure.kind == TWalkFailure::TKind::System ? ErrnoText(failure.err) : WalkFailureText(failure));
        return false;
    }
    if (target.exists) {
        if (std::string why = ReplaceRefusal(target); !why.empty()) {
            error = prefix + why;
            return false;
        }
    }
    if (target.name.size() > NAME_MAX) {
        error = prefix + ErrnoText(ENAMETOOLONG);
        return false;
    }
    std::string temp;
    TFd fd = CreateTemporary(target, temp);
    if (!fd) {
        const int err = errno;
        error = prefix
                + (err == ENOENT || err == ENOTDIR || err == ENOSPC || err == EDQUOT
                       ? ErrnoText(err)
                       : FolderRefusal(target.folderText, err));
        return false;
    }
    if (target.exists) {
        // The replaced file's group, where the user may give it, and its mode (a FAT stick refuses modes it
        // cannot keep). Neither fails the save.
        if (target.st.st_gid != ::getegid()) {
            [[maybe_unused]] const int chowned = ::fchown(fd.Get(), static_cast<uid_t>(-1), target.st.st_gid);
        }
        [[maybe_unused]] const int chmodded = ::fchmod(fd.Get(), target.st.st_mode & 07777);
    }
    int failed = 0;
    std::string storeError;
    {
        TFdStreamBuf buf(fd.Get());
        std::ostream out(&buf);
        if (!store.SaveToStream(out)) {
            failed = buf.Error() ? buf.Error() : -1;
            storeError = store.LastError();
        }
    }
    if (failed == 0 && ::fsync(fd.Get()) != 0)
        failed = errno;
    if (fd.Close() != 0 && failed == 0)
        failed = errno;
    if (failed == 0)
        failed = MoveIntoPlace(target, temp);
    if (failed != 0) {
        ::unlinkat(target.folder.Get(), temp.c_str(), 0);
        error = prefix + (failed > 0 ? ErrnoText(failed) : storeError);
        return false;
    }
    // Make the rename itself durable (a folder the user may not list is left to the file system).
    if (const TFd dir(::openat(target.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.Get());
    error.clear();
    return true;
}
