#include "platform/ChildProcess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrine::platform {

void ChildProcess::tieToParent(QProcess& process)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] { afterFork(parent); });
}

void ChildProcess::afterFork(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and the request: the child is
    // then an orphan already and no signal will come. Its new parent is
    // another process (init, a subreaper).
    if (::getppid() != parent)
        ::_exit(127);
}

} // namespace kestrine::platform
