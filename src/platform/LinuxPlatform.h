// IPlatform answered from the running Linux system.
#pragma once

#include "platform/Platform.h"

namespace platform {

// Holds no state of its own: each question is put to the system afresh, so answers may change
// between calls, and one object can serve the whole program.
class TLinuxPlatform : public IPlatform {
public:
    OsVersion GetOsVersion() override;
    bool IsServerR2() override;
    bool IsWow64Os() override;
    bool IsRemoteSession() override;
    std::optional<std::uint64_t> GetModuleVersion(const std::string& name) override;
    ServiceState GetServiceState(const std::string& name) override;
    std::vector<std::optional<RegistryKey>> ReadLocalMachineKeys(const std::vector<std::string>& paths) override;
    std::vector<PcscClient> GetPcscClients() override;
};

} // namespace platform
