// The signal watch: a signal becomes a Qt signal from the event loop, the
// old handlers come back when the watch goes, one watch at a time, and a
// second signal ends the process at once with the shell's status, as does
// the end deadline after the first.
#include "platform/SignalWatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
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


// KESTRINE_SIGNAL_CHILD=<signal>: a process whose clean end after that
// signal never finishes, and never runs the event loop either.
TEST(SignalWatchChild, CleanEndThatHangs)
{
    const int signalNumber = qEnvironmentVariableIntValue("KESTRINE_SIGNAL_CHILD");
    if (signalNumber == 0)
        GTEST_SKIP() << "runs only as a child of SignalWatchTest";
    SignalWatch watch({SIGINT, SIGTERM});
    watch.setEndDeadline(1);
    ASSERT_EQ(::raise(signalNumber), 0);
    const QDeadlineTimer bound(60000);
    while (!bound.hasExpired())
        ::sleep(1);
    FAIL() << "the end deadline did not end the process";
}

TEST(SignalWatchTest, TheCleanEndAfterTheFirstSignalHasADeadline)
{
    static const struct {
        const char* name;
        int signalNumber;
        int exitStatus;
    } cases[] = {
        {"SIGINT", SIGINT, 130},
        {"SIGTERM", SIGTERM, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINE_SIGNAL_CHILD"), QString::number(c.signalNumber));
        child.setProcessEnvironment(env);
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--gtest_filter=SignalWatchChild.CleanEndThatHangs")});
        child.start();
        ASSERT_TRUE(child.waitForStarted(10000));
        const bool ended = child.waitForFinished(30000);
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        ASSERT_TRUE(ended) << "the process outlived its end deadline";
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), c.exitStatus);
        EXPECT_TRUE(child.readAllStandardError().contains("took longer than 1 s; ending now"));
    }
}

} // namespace
