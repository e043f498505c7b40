// Reading a whole small file that comes from outside the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The bytes of a regular file of at most maxSize bytes; nullopt for anything else (missing, a device or
// pipe that could block or never end, too large, unreadable).
std::optional<std::string> ReadRegularFile(const std::string& path, std::uintmax_t maxSize);

} // namespace platform
