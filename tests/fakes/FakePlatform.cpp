/*
 * Answers lookups by exact name from the public maps at each call, so a test can change a fact
 * between calls.
 */
#include "fakes/FakePlatform.h"

std::optional<std::uint64_t> FakePlatform::GetModuleVersion(const std::string& name)
{
    const auto it = modules.find(name);
    if (it == modules.end())
        return std::nullopt;
    return it->second;
}

platform::ServiceState FakePlatform::GetServiceState(const std::string& name)
{
    // Tested before the map, so even a listed service answers Unknown.
    if (!serviceManager)
        return platform::ServiceState::Unknown;
    const auto it = services.find(name);
    return it == services.end() ? platform::ServiceState::NotInstalled : it->second;
}

std::vector<std::optional<platform::RegistryKey>>
FakePlatform::ReadLocalMachineKeys(const std::vector<std::string>& paths)
{
    std::vector<std::optional<platform::RegistryKey>> result;
    for (const auto& p : paths) {
        const auto it = registry.find(p);
        // An unknown path still takes a slot, which keeps result[i] matched to paths[i].
        result.push_back(it == registry.end() ? std::nullopt : std::optional(it->second));
    }
    return result;
}
