// The timer a thread's quick waits share: started once, it ends every wait
// that polls it until it runs out, and it is started again only then (or
// when less than half its period is left), never once per wait.
#include "bus/QuickWaitTimer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrine::automation;
using namespace std::chrono_literals;

namespace {

std::chrono::nanoseconds left(int fd)
{
    itimerspec now{};
    EXPECT_EQ(timerfd_gettime(fd, &now), 0);
    return std::chrono::seconds(now.it_value.tv_sec) + std::chrono::nanoseconds(now.it_value.tv_nsec);
}

bool readable(int fd, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

// Starts the timer and lets it run out unseen by any wait; its descriptor.
int ranOutUnseen(QuickWaitTimer& timer)
{
    const int fd = timer.start();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(fd >= 0 && readable(fd, 5000));  // bounded well past the period
    return fd;
}

} // namespace

TEST(QuickWaitTimerTest, WaitsInARowShareOneStartAndTheTimerStartsAgainOnlyOnceRunOut)
{
    QuickWaitTimer timer(400ms);
    const int fd = timer.start();
    ASSERT_GE(fd, 0);
    const auto first = left(fd);
    EXPECT_GT(first, 200ms);
    EXPECT_LE(first, 400ms);

    // A wait right after: the same timer, running on, not started afresh.
    EXPECT_EQ(timer.start(), fd);
    EXPECT_LE(left(fd), first);
    EXPECT_FALSE(readable(fd, 0));

    // It runs out by itself (the poll is bounded well past its period)...
    ASSERT_TRUE(readable(fd, 5000));
    timer.ranOut();
    // ...and the next wait starts it again, with nothing left over to end
    // that wait at once.
    EXPECT_EQ(timer.start(), fd);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_GT(left(fd), 200ms);
}

TEST(QuickWaitTimerTest, ARunOutNobodySawDoesNotEndTheNextWaitAtOnce)
{
    QuickWaitTimer timer(20ms);
    const int fd = ranOutUnseen(timer);  // between two waits
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The next wait finds it run out by the clock, clears it and starts it.
    EXPECT_EQ(timer.start(), fd);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_GT(left(fd), 0ns);
}

// A child forked without exec inherits the descriptor, which still names the
// parent's timer: once left to the parent, the child's waits start a timer
// of their own, and what the parent's timer holds stays the parent's.
TEST(QuickWaitTimerTest, AForkedChildStartsATimerOfItsOwn)
{
    QuickWaitTimer timer(20ms);
    const int fd = ranOutUnseen(timer);  // not yet seen by the parent's waits
    ASSERT_FALSE(::testing::Test::HasFailure());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        timer.leaveToParent();
        // The child's waits go on: one sees its timer run out, the next
        // starts it again.
        timer.ranOut();
        _exit(timer.start() >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Had the child started the shared timer again, it would have cleared
    // the run-out the parent's next wait is to see.
    EXPECT_TRUE(readable(fd, 0));
}
