// In-memory data store of named entries and its RAR 2.9/3.x writer (stored files, optional AES-128
// encryption of headers and data with a configured key set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/KeySets.h"
#include "common/EntrySink.h"

// One entry: a path inside the archive (backslash-separated, no leading backslash) and its bytes.
struct TDataStoreSlot {
    std::string name;
    std::vector<std::uint8_t> data;
};

// Local date and time in MS-DOS format, as archive headers carry it.
using TDosClock = std::function<std::uint32_t()>;
std::uint32_t DosTimeNow();

// Running CRC-32 (reflected polynomial 0xEDB88320). Start from 0xFFFFFFFF and complement the result.
std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count);

class TDataStore : public IEntrySink {
public:
    TDataStore() = default;
    ~TDataStore() override = default;
    TDataStore(const TDataStore&) = delete;
    TDataStore& operator=(const TDataStore&) = delete;

    // Folder prefix for relative names; a trailing backslash is added when missing, empty clears it.
    void SetRootFolder(const std::string& folder) override;
    const std::string& RootFolder() const { return FRootFolder; }

    // Find-or-add the entry by name (the root folder goes in front of a name without a leading
    // backslash) and empty its data. The index stays valid until SaveToStream.
    int OpenEntry(const std::string& name) override;
    void AppendBytes(int index, const void* bytes, std::size_t count) override;
    void AppendBytes(int index, const std::vector<std::uint8_t>& bytes)
    {
        AppendBytes(index, bytes.data(), bytes.size());
    }
    // The bytes of text followed by CR LF.
    void AppendLine(int index, std::string_view text) override;

    // Sorts the entries and writes the archive from the stream's current position. Returns false when
    // the archive cannot be written (no usable key set, an entry beyond the format's bounds, a failed or
    // short write); LastError() then says why. Nothing is written when the failure is known beforehand.
    bool SaveToStream(std::ostream& stream);
    const std::string& LastError() const { return FLastError; }
    // What would stop a save before anything is written; empty when a save may go ahead.
    std::string CheckSave() const;

    const std::vector<TDataStoreSlot>& Entries() const { return FEntries; }

protected:
    virtual void WriteArchiveStart() = 0;
    virtual void WriteFolderEntry(const std::string& folder) = 0;
    virtual void WriteFileEntry(const std::string& name, const std::uint8_t* data, std::size_t length) = 0;
    virtual void WriteArchiveEnd() = 0;
    // Refuses a save before anything is written; returns an empty text when the save may go ahead.
    virtual std::string CheckBeforeSave() const { return {}; }

    // Writes raw bytes to FStream; a failed or short write is remembered and ends the save.
    void WriteRaw(const void* bytes, std::size_t count);
    bool WriteFailed() const { return FWriteFailed; }

    std::vector<TDataStoreSlot> FEntries;
    std::string FRootFolder;
    std::ostream* FStream = nullptr;

private:
    void SortEntries();
    static std::string FolderOf(const std::string& name);

    bool FWriteFailed = false;
    std::string FLastError;
    // Where each name stands in FEntries: OpenEntry finds an entry without a walk over all of them.
    std::unordered_map<std::string, std::size_t> FIndex;
};

class TRarDataStore : public TDataStore {
public:
    TRarDataStore();

    // Switches encryption on with the key set "1" when the selector starts with '1', else the default
    // set, taken from the process-wide key-set configuration (or from the given one). Returns false when
    // that set is missing or malformed (after reading the configuration once more, in case it was fixed
    // since the start); the next SaveToStream then fails with that message.
    bool UseKeySet(const std::string& selector);
    bool UseKeySet(const std::string& selector, const TKeySetConfig& config);
    // Encrypts with exactly these 72 bytes.
    void UseKeySet(const TKeySet& keySet);

    bool Encrypted() const { return FEncrypted; }
    // The clock for FTIME, asked anew for every header.
    void SetClock(TDosClock clock) { FClock = std::move(clock); }

    // The format's bounds: HEAD_SIZE is 16 bits and sizes are 32 bits.
    static constexpr std::size_t kMaxNameLength = 65503;

protected:
    void WriteArchiveStart() override;
    void WriteFolderEntry(const std::string& folder) override;
    void WriteFileEntry(const std::string& name, const std::uint8_t* data, std::size_t length) override;
    void WriteArchiveEnd() override;
    std::string CheckBeforeSave() const override;

    void WriteBlock(std::uint8_t type, std::uint16_t flags, const std::uint8_t* body, std::size_t bodyLength);

    bool FEncrypted = false;
    TKeySet FKeySet{};

private:
    std::string FKeySetError;
    TDosClock FClock;
    std::vector<std::uint8_t> FScratch;
};

// Saves the store into a temporary file (a short name of its own, whatever the length of path) beside
// the target and moves it into place only after a complete write, so an existing file survives a failed
// save. The path is walked part by part (common/PathWalk.h): a link of the user's own or root's is
// followed, a link is written through to the file it names and stays a link, another user's link stops
// the save; the temporary file is made and renamed in the folder the walk opened, never by name again.
// Only the user's own regular file is replaced, and it keeps its permission bits. On failure returns false
// and sets error to a Russian sentence naming the file and the reason (for a folder where no file can be
// created, the folder; for a refused link, the link and its owner).
bool SaveStoreToFile(TDataStore& store, const std::string& path, std::string& error);
