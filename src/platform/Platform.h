// Operating-system facts for the information report and the support archive, behind one small interface.
// LinuxPlatform.cpp answers from the running system; tests install FakePlatform (tests/fakes).
// No Qt here: the windows ask through Provider().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct OsVersion {
    int major = 0;
    int minor = 0;
    std::string servicePack; // the distribution's pretty name, at most 128 characters (UTF-8)
};

enum class ServiceState {
    Unknown,      // no service manager could be asked
    NotInstalled, // the manager knows no such unit
    Running,
    NotRunning,
};

// Registry value types, numbered as the configuration store numbers them.
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_LINK = 6;
constexpr std::uint32_t REG_MULTI_SZ = 7;

// True for the types whose data is text (their data holds UTF-8 with the zero terminators kept).
bool IsTextType(std::uint32_t type);

struct RegistryValue {
    std::string name; // UTF-8; empty for the key's default value
    std::uint32_t type = REG_NONE;
    // Text types: the text as UTF-8 bytes, each string's terminating zero kept as a 0 byte, the way a
    // narrow-character query returns it. Other types: the stored bytes unchanged.
    std::vector<std::uint8_t> data;
};

using RegistryKey = std::vector<RegistryValue>; // the key's values in enumeration order

// A process connected to the PC/SC service.
struct PcscClient {
    int pid = 0;
    // Its command name, whole where the kernel cut it at 15 bytes; control characters replaced by '?'.
    std::string name;
    // A program of the user that keeps its descriptors closed (not dumpable): it may be the holder, but
    // that cannot be seen; named only when a connection to the service has no visible holder.
    bool unseen = false;
};

class IPlatform {
public:
    virtual ~IPlatform() = default;

    virtual OsVersion GetOsVersion() = 0;
    // The server-release flag of the version line; no Linux system has one.
    virtual bool IsServerR2() = 0;
    // True when the program runs on a 64-bit operating system (the version line shows " (x64)").
    virtual bool IsWow64Os() = 0;
    // True when the user's session is remote (logind, an SSH session, or an X display on another host).
    virtual bool IsRemoteSession() = 0;
    // Version of the module the dynamic loader would find under this bare file name, as four 16-bit
    // parts in one value (most significant part first); nullopt when no such file is found.
    virtual std::optional<std::uint64_t> GetModuleVersion(const std::string& name) = 0;
    virtual ServiceState GetServiceState(const std::string& name) = 0;
    // Keys of the local machine hive by path (backslash separated, no hive prefix); one result per path,
    // nullopt for a key that does not exist or a store that cannot be read.
    virtual std::vector<std::optional<RegistryKey>> ReadLocalMachineKeys(const std::vector<std::string>& paths) = 0;
    // The other processes of this user connected to the PC/SC service, by process id: the ones that may
    // hold a token this program cannot get. Empty when none can be seen.
    virtual std::vector<PcscClient> GetPcscClients() = 0;
};

// The implementation the windows use: the running Linux system unless a test installed another.
IPlatform& Provider();
// Replaces the provider (tests); nullptr restores the real one. Returns the previous one.
IPlatform* SetProvider(IPlatform* provider);

} // namespace platform
