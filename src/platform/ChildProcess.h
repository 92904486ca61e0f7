#pragma once

#include <QProcess>

#include <sys/types.h>

namespace kestrine::platform {

// Ties a child process's life to the process that starts it: the kernel
// kills the child (SIGKILL) when its parent ends, however it ends, SIGKILL
// included. A private bus daemon or a server started for one run must not
// outlive the run, re-parented to init.
//
// The parent-death signal belongs to the thread that started the child, not
// to the whole process: start tied children from a thread that lives as long
// as they should (the main thread).
class ChildProcess {
public:
    // Arranges for afterFork(this process) to run in the child between fork
    // and exec. Call before process.start().
    static void tieToParent(QProcess& process);

    // Runs in the child before exec: asks for SIGKILL when the parent ends,
    // then looks whether `parent` has ended already (before the request,
    // when no signal would come) and then ends the child at once, status
    // 127. Uses only calls that are safe after fork.
    static void afterFork(pid_t parent);
};

} // namespace kestrine::platform
