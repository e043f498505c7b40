// Archive key sets: configuration read from a small INI file, never part of the code.
//
// File format (hex values, '#' or ';' start a comment line):
//   [1]
//   file_key   = 32 hex digits
//   file_iv    = 32 hex digits
//   header_key = 32 hex digits
//   header_iv  = 32 hex digits
//   salt       = 16 hex digits
//   [default]
//   ... the same five values
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// 72 bytes: file key 16 | file IV 16 | header key 16 | header IV 16 | salt 8.
struct TKeySet {
    std::array<std::uint8_t, 72> bytes{};

    const std::uint8_t* FileKey() const { return bytes.data(); }
    const std::uint8_t* FileIv() const { return bytes.data() + 16; }
    const std::uint8_t* HeaderKey() const { return bytes.data() + 32; }
    const std::uint8_t* HeaderIv() const { return bytes.data() + 48; }
    const std::uint8_t* Salt() const { return bytes.data() + 64; }
};

// What the configuration holds. Messages are Russian sentences for the user and name the file.
struct TKeySetConfig {
    std::string path;                  // the file read, or kBuiltInKeySetsName
    std::string fileError;             // set when the file is missing, unreadable or malformed
    std::optional<TKeySet> set1;       // section [1]
    std::optional<TKeySet> setDefault; // section [default]

    // The set for a selector: "1..." picks set "1", anything else (and empty) the default set. Returns
    // nullptr and fills error when it is not available.
    const TKeySet* Select(std::string_view selector, std::string& error) const;
};

// Parses the text of a key-set file; path is only used in messages.
TKeySetConfig ParseKeySets(std::string_view text, const std::string& path);

// The largest key-set file read: two sets take under a kilobyte, the rest is room for comments.
constexpr std::size_t kMaxKeySetFileSize = 64 * 1024;

// Reads and parses one file, its path walked as common/PathWalk.h walks it (another user's link is not
// followed). A larger file than kMaxKeySetFileSize, one that is not a regular file (a pipe, a device, a
// folder), a missing, unreadable or malformed one gives a fileError that names it.
TKeySetConfig LoadKeySetFile(const std::string& path);

// What the built-in sets are called in TKeySetConfig::path and in messages.
extern const char* const kBuiltInKeySetsName;
// The shipped default sets (resources/keysets.ini), built into the program so that the program alone,
// copied anywhere, can save an archive.
TKeySetConfig BuiltInKeySets();

// The files looked for, in order: $TARVIK_KEYSETS (alone when set), the user's configuration folder,
// the system configuration folder, the installed default (the configured one and the one beside the
// running program).
std::vector<std::string> KeySetSearchPath();

// The first of these places that is configured, parsed: a broken or unreadable file, a link on the way
// that leads nowhere (a share not mounted) or is another user's, a folder on the way that cannot be read
// stops there with its message (it is never passed over for another); the built-in sets only when no
// place is: no file, no link and no unreadable folder on the way to one.
TKeySetConfig LoadKeySets(const std::vector<std::string>& files);
// Over KeySetSearchPath(); with $TARVIK_KEYSETS set, that file alone (missing is an error there).
TKeySetConfig LoadKeySets();

// The process-wide configuration, loaded on first use (the program asks at start).
const TKeySetConfig& ActiveKeySets();
// Replaces the process-wide configuration (tests, or a reload).
void SetActiveKeySets(TKeySetConfig config);
