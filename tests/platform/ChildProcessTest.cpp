// A child tied to its parent dies when the thread that started it ends,
// which is how it dies with a parent killed by SIGKILL (a test cannot kill
// itself); and a child whose parent ended before the tie took hold ends at
// once instead of running on as an orphan.
#include "platform/ChildProcess.h"

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kestrine::platform::ChildProcess;

namespace {

// Forks a child that ties itself to `parent` and then runs "sleep 600".
pid_t startChild(pid_t parent)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ChildProcess::afterFork(parent);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(126);
    }
    return pid;
}

bool runsSleep(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("sleep");
}

TEST(ChildProcessTest, ATiedChildEndsWithItsParent)
{
    static const struct {
        const char* name;
        bool fromEndingThread;  // started by a thread that ends at once
        bool signaled;          // else: exit status
        int status;             // the signal, or the exit status
    } cases[] = {
        {"the parent's thread ends", true, true, SIGKILL},
        {"the parent was gone before the tie", false, false, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = -1;
        if (c.fromEndingThread) {
            std::thread starter([&child] {
                child = startChild(::getpid());
                // The thread ends once the child runs its program: the tie
                // is made before exec, and a thread that ended before it
                // took hold would leave the child untied (the process is
                // still there, so the child's check passes).
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (std::chrono::steady_clock::now() < deadline && !runsSleep(child))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            starter.join();
        } else {
            // A parent that is not the child's, as after the real one died.
            child = startChild(pid_t(-1));
        }
        ASSERT_GT(child, 0);
        int status = 0;
        const bool ended = QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << "the child runs on";
        if (c.signaled) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.status);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
    }
}

} // namespace
