// Pure helpers behind the Linux answers of IPlatform, kept apart so they can be tested on given texts.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// PRETTY_NAME of an os-release text (shell-style quoting undone, control characters dropped), cut to
// 128 characters; "Linux" when the text has none, as os-release defines.
std::string PrettyNameFromOsRelease(std::string_view text);

// The largest os-release file read (a real one is under 1 KB); a larger one is passed over.
constexpr std::uintmax_t kMaxOsReleaseSize = 64 * 1024;

// PrettyNameFromOsRelease of the first of these files that is a regular file of at most
// kMaxOsReleaseSize bytes; empty when there is none.
std::string PrettyNameFromOsReleaseFiles(const std::vector<std::string>& files);

// Major and minor number of a kernel release such as "6.1.0-18-amd64"; false when it does not start so.
bool ParseKernelRelease(std::string_view release, int& major, int& minor);

// True for a machine name of a 64-bit architecture (uname -m: x86_64, aarch64, ppc64le, s390x, ...).
bool Is64BitMachine(std::string_view machine);

// True when an X display name ("host:0.0") names another host than this one. A display without host
// part, "unix", "localhost" or the own host name is local.
bool IsRemoteDisplay(std::string_view display, std::string_view ownHostName);

// The state a unit of the service manager is in, from its load and active state properties.
ServiceState ServiceStateFrom(std::string_view loadState, std::string_view activeState);

// The state of a service made of two units (a service and its socket): running when either runs,
// not installed when neither is known, unknown when either could not be asked.
ServiceState CombineServiceStates(ServiceState a, ServiceState b);

} // namespace platform
