/*
 * Applies two independent kernel settings to the process, collecting a message for each one
 * refused, and reads both back for a check.
 */
#include "platform/Hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool HardenProcess(std::string& error)
{
    error.clear();
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        error = std::string("не удалось запретить файлы дампа памяти: ") + std::strerror(errno);
    // Tried even when the first step was refused, so one failure does not cost the other
    // protection; both messages then share `error`.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        if (!error.empty())
            error += "; ";
        error += std::string("не удалось закрыть память программы от других программ: ") + std::strerror(errno);
    }
    return error.empty();
}

TProcessHardening CurrentHardening()
{
    TProcessHardening now;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        now.coreSoft = core.rlim_cur;
        now.coreHard = core.rlim_max;
    }
    now.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
    return now;
}

} // namespace platform
