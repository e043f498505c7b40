// A computer with nothing to tell: the report's system section, the registry exports and the holder scan
// stay fast and the same on every run of a fuzz target.
#pragma once

#include "platform/Platform.h"

class TQuietPlatform final : public platform::IPlatform {
public:
    platform::OsVersion GetOsVersion() override { return {}; }
    bool IsServerR2() override { return false; }
    bool IsWow64Os() override { return true; }
    bool IsRemoteSession() override { return false; }
    std::optional<std::uint64_t> GetModuleVersion(const std::string&) override { return std::nullopt; }
    platform::ServiceState GetServiceState(const std::string&) override { return platform::ServiceState::Unknown; }
    std::vector<std::optional<platform::RegistryKey>>
    ReadLocalMachineKeys(const std::vector<std::string>& paths) override
    {
        return std::vector<std::optional<platform::RegistryKey>>(paths.size());
    }
    std::vector<platform::PcscClient> GetPcscClients() override { return {}; }
};
