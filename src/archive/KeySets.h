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
    std::string path;                  // the file read; empty when none was found
    std::string fileError;             // set when the file is missing, unreadable or malformed
    std::optional<TKeySet> set1;       // section [1]
    std::optional<TKeySet> setDefault; // section [default]

    // The set for a selector: "1..." picks set "1", anything else (and empty) the default set. Returns
    // nullptr and fills error when it is not available.
    const TKeySet* Select(std::string_view selector, std::string& error) const;
};

// Parses the text of a key-set file; path is only used in messages.
TKeySetConfig ParseKeySets(std::string_view text, const std::string& path);

// Reads and parses one file.
TKeySetConfig LoadKeySetFile(const std::string& path);

// The files looked for, in order: $TARVIK_KEYSETS (alone when set), the user's configuration folder,
// the system configuration folder, the installed default, the source tree's resources/keysets.ini.
std::vector<std::string> KeySetSearchPath();

// The first existing file of KeySetSearchPath(), parsed; a fileError when there is none.
TKeySetConfig LoadKeySets();

// The process-wide configuration, loaded on first use (the program asks at start).
const TKeySetConfig& ActiveKeySets();
// Replaces the process-wide configuration (tests, or a reload).
void SetActiveKeySets(TKeySetConfig config);
