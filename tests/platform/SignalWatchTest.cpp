// The signal watch: a signal becomes a Qt signal from the event loop, the
// old handlers come back when the watch goes, one watch at a time, and a
// second signal ends the process at once with the shell's status.
#include "platform/SignalWatch.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using kestrine::platform::SignalWatch;

namespace {

using Handler = void (*)(int);

Handler currentHandler(int signalNumber)
{
    struct sigaction now {};
    ::sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
}

void ignoreIt(int) {}

TEST(SignalWatchTest, DeliversEachSignalFromTheEventLoop)
{
    SignalWatch watch({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(watch.isWatching());
    QSignalSpy spy(&watch, &SignalWatch::received);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    // Not from inside the handler: only once the event loop runs.
    EXPECT_EQ(spy.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() == 1; }, 5000));
    EXPECT_EQ(spy.at(0).at(0).toInt(), SIGUSR2);
    EXPECT_EQ(watch.firstSignal(), SIGUSR2);
}

TEST(SignalWatchTest, PutsBackTheHandlersItFound)
{
    struct sigaction mine {};
    mine.sa_handler = ignoreIt;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &mine, &before), 0);
    {
        SignalWatch watch({SIGUSR1});
        EXPECT_NE(currentHandler(SIGUSR1), &ignoreIt);
    }
    EXPECT_EQ(currentHandler(SIGUSR1), &ignoreIt);
    ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(SignalWatchTest, OneWatchAtATime)
{
    SignalWatch first({SIGUSR1});
    SignalWatch second({SIGUSR1});
    EXPECT_TRUE(first.isWatching());
    EXPECT_FALSE(second.isWatching());
}

TEST(SignalWatchTest, ExitStatusAndNames)
{
    static const struct {
        int signalNumber;
        int status;
        const char* name;
    } cases[] = {
        {SIGINT, 130, "SIGINT"},
        {SIGTERM, 143, "SIGTERM"},
        {SIGUSR1, 128 + SIGUSR1, "SIGUSR1"},
        {40, 168, "signal 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignalWatch::exitStatusFor(c.signalNumber), c.status);
        EXPECT_EQ(SignalWatch::nameOf(c.signalNumber), QLatin1String(c.name));
    }
}

// The first signal waits for the event loop; a second one, still unhandled
// or not, ends the process in the handler.
TEST(SignalWatchDeathTest, ASecondSignalEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalWatch watch({SIGTERM});
            ::raise(SIGTERM);
            ::raise(SIGTERM);
            ::_exit(0);  // not reached
        },
        ::testing::ExitedWithCode(143), "");
}

} // namespace
