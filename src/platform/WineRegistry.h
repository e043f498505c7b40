// Reader of the registry files of a Wine prefix ("WINE REGISTRY Version 2"), which stand in for the
// local machine's configuration store on Linux. The file comes from the user's home, so it is outside
// input: the reader accepts only the format as Wine writes it and refuses the whole file otherwise.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A registry file of a real prefix is a few tens of MB; a larger file is not one and holds no key.
constexpr std::uintmax_t kMaxRegistryFileSize = 256u * 1024 * 1024;
// Values kept of one key; further names are left out (a real key holds a handful), which bounds the
// memory a hostile file can make the parse take beyond its own size.
constexpr std::size_t kMaxRegistryValues = 65536;

// The Wine prefix of the user: $WINEPREFIX when set, else ~/.wine. Empty when no home is known.
std::string WinePrefix();

// Parses the text of a registry file and returns the keys asked for (paths compare without regard to
// ASCII letter case, backslash separated, relative to the file's root), one result per path, nullopt for
// a key the file does not hold. Returns nullopt for the whole file when any line of it is malformed.
// Linear in the text: a value whose name comes again replaces the earlier one, found by a hash.
std::optional<std::vector<std::optional<RegistryKey>>> ParseWineRegistry(std::string_view text,
                                                                         const std::vector<std::string>& paths);

// Reads and parses a registry file; a missing, unreadable, malformed or larger than kMaxRegistryFileSize
// file holds no key.
std::vector<std::optional<RegistryKey>> ReadWineRegistryKeys(const std::string& file,
                                                             const std::vector<std::string>& paths);

} // namespace platform
