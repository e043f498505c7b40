// A settable IPlatform for tests: every fact is a public field; install it with platform::SetProvider.
#pragma once

#include "platform/Platform.h"

#include <map>

class FakePlatform : public platform::IPlatform {
public:
    platform::OsVersion osVersion{6, 1, "Debian GNU/Linux 12 (bookworm)"};
    bool serverR2 = false;
    bool wow64 = true;
    bool remoteSession = false;
    std::map<std::string, std::uint64_t> modules;           // found modules and their versions
    std::map<std::string, platform::ServiceState> services; // others answer NotInstalled
    bool serviceManager = true;                             // false: every service is Unknown
    std::map<std::string, platform::RegistryKey> registry;  // local machine keys by exact path
    std::vector<platform::PcscClient> pcscClients;          // other programs of this user on the service

    platform::OsVersion GetOsVersion() override { return osVersion; }
    bool IsServerR2() override { return serverR2; }
    bool IsWow64Os() override { return wow64; }
    bool IsRemoteSession() override { return remoteSession; }
    std::optional<std::uint64_t> GetModuleVersion(const std::string& name) override;
    platform::ServiceState GetServiceState(const std::string& name) override;
    std::vector<std::optional<platform::RegistryKey>>
    ReadLocalMachineKeys(const std::vector<std::string>& paths) override;
    std::vector<platform::PcscClient> GetPcscClients() override { return pcscClients; }
};

// Installs a fake for the lifetime of the guard and restores the previous provider afterwards.
class FakePlatformGuard {
public:
    explicit FakePlatformGuard(FakePlatform& fake) : FPrevious(platform::SetProvider(&fake)) {}
    ~FakePlatformGuard() { platform::SetProvider(FPrevious); }
    FakePlatformGuard(const FakePlatformGuard&) = delete;
    FakePlatformGuard& operator=(const FakePlatformGuard&) = delete;

private:
    platform::IPlatform* FPrevious;
};
