// Closing the ways by which a crash or another program of the same user could read this process's
// memory, where typed codes pass: no core file, and not dumpable.
#pragma once

#include <string>

namespace platform {

// Core files off (soft and hard limit 0, so that nothing in the process can raise it again) and the process
// not dumpable: its /proc files then belong to root, so another program of the same user can neither read
// its memory or environment there nor attach with ptrace, and a crash leaves no core file, nor hands one to a
// crash collector. Returns false with `error` saying which step the kernel refused (the program goes on).
bool HardenProcess(std::string& error);

// What the process is now: the core-file limits and the dumpable flag, for checking.
struct TProcessHardening {
    unsigned long long coreSoft = 0;
    unsigned long long coreHard = 0;
    bool dumpable = true;
};
TProcessHardening CurrentHardening();

} // namespace platform
