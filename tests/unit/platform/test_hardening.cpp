#include "platform/Hardening.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace platform;

// Catches: a core-file limit left where the shell put it (or only the soft one lowered, which the process
// could raise again), the process left dumpable (its /proc files stay the user's, so another program of
// the user reads its memory), or a crash that still leaves a core. Run in a child, so that this test
// program stays as it was.
TEST(Hardening, NoCoreFileAndNotDumpable)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As a developer's shell has it: core files allowed as far as the hard limit lets.
        rlimit allowed{};
        ::getrlimit(RLIMIT_CORE, &allowed);
        allowed.rlim_cur = allowed.rlim_max;
        ::setrlimit(RLIMIT_CORE, &allowed);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        std::string error;
        if (!HardenProcess(error))
            ::_exit(10);
        const TProcessHardening now = CurrentHardening();
        if (now.coreSoft != 0 || now.coreHard != 0)
            ::_exit(11);
        if (now.dumpable)
            ::_exit(12);
        struct stat st {};
        if (::stat("/proc/self/mem", &st) != 0 || st.st_uid != 0)
            ::_exit(13); // the kernel gives a process that is not dumpable to root
        rlimit raised{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &raised) == 0) {
            if (::geteuid() != 0)
                ::_exit(14); // the hard limit must hold (root may raise it anyway)
            HardenProcess(error);
        }
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
        ::_exit(15);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(status)) << "the kernel dumped a core";
}
