#include "scenario/StepScheduler.h"

#include "scenario/RunContext.h"
#include "scenario/Scenario.h"

#include "platform/SignalWatch.h"

#include <exception>

namespace kestrine::sim {

namespace {

// How often a waiting step looks at its condition again.
constexpr int PollMs = 2;

} // namespace

StepScheduler::StepScheduler(RunContext& run) : m_run(run)
{
    m_clock.start();
}

StepScheduler::~StepScheduler() = default;

void StepScheduler::watchRun(int timeoutMs)
{
    m_runWatch = std::make_unique<QTimer>();
    m_runWatch->setSingleShot(true);
    QObject::connect(m_runWatch.get(), &QTimer::timeout, m_context.get(), [this, timeoutMs] {
        fail(QStringLiteral("the run took longer than its timeout of %1 ms (at %2)").arg(timeoutMs).arg(currentPlace()));
    });
    m_runWatch->start(timeoutMs);
}

void StepScheduler::endIfSignalled()
{
    if (m_interruptedBy == 0)
        return;
    m_finished = true;
    m_error = QStringLiteral("interrupted by %1").arg(platform::SignalWatch::nameOf(m_interruptedBy));
    m_run.transcript().line(QStringLiteral("run"), m_error);
}

void StepScheduler::later(int ms, std::function<void()> action)
{
    auto guarded = [this, action = std::move(action)] {
        if (m_finished)
            return;
        try {
            action();
        } catch (const std::exception& e) {
            fail(QStringLiteral("%1: internal error: %2").arg(currentPlace(), QString::fromLocal8Bit(e.what())));
        }
    };
    // A timer of its own even for no delay. A zero-delay single shot would
    // be a posted event, and a posted event queued before the current
    // pass of posted events began is not delivered inside a nested wait
    // started from that pass (the event dispatcher is not woken for it):
    // a step that calls into a waiting agent would then never see the
    // next step. Timers fire in nested waits.
    auto* timer = new QTimer(m_context.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, m_context.get(), [timer, guarded = std::move(guarded)] {
        timer->deleteLater();
        guarded();
    });
    timer->start(std::max(ms, 0));
}

QString StepScheduler::currentPlace() const
{
    const auto& steps = m_run.scenario().steps;
    if (m_stepIndex >= steps.size())
        return QStringLiteral("end of the steps");
    const ScenarioStep& s = steps[m_stepIndex];
    return QStringLiteral("%1 (%2)").arg(s.path, s.label());
}

void StepScheduler::fail(const QString& message)
{
    if (m_failed || m_finished)
        return;
    m_failed = true;
    m_error = message;
    stop(QStringLiteral("FAILED: ") + message, QStringLiteral("the run failed"));
}

// A signal asked the run to end: the agent is ended the proper way, as
// after a failure, and the run counts as interrupted whatever it was
// doing. A run already ending (its last step done, or failed) ends as it
// was going to, and is reported as interrupted all the same.
void StepScheduler::interrupt(int signalNumber)
{
    if (m_interruptedBy != 0)
        return;
    m_interruptedBy = signalNumber;
    const QString why = QStringLiteral("interrupted by %1").arg(platform::SignalWatch::nameOf(signalNumber));
    m_error = why;
    if (m_finished) {
        // Ending already: an agent that is still live (the end of the
        // steps asks the host's agents once; a failure may have come
        // while another was starting) ends now.
        m_run.transcript().line(QStringLiteral("run"), why);
        m_run.endAgents(QStringLiteral("interrupted"));
        return;
    }
    stop(why, QStringLiteral("interrupted"));
}

// Stops the steps and ends the agent at once, from wherever the run is.
void StepScheduler::stop(const QString& line, const QString& why)
{
    if (m_poll)
        m_poll->stop();
    if (m_callWatch)
        m_callWatch->stop();
    m_run.transcript().line(QStringLiteral("run"), line);
    // Finished first: the agent's shutdown wait runs the event loop, and
    // no step may go on meanwhile.
    m_finished = true;
    m_run.endAgents(why);
}

void StepScheduler::waitUntil(std::function<bool()> done, int timeoutMs, const QString& what, std::function<void()> then,
                              bool failWhenAgentEnds)
{
    if (done()) {
        then();
        return;
    }
    const qint64 deadline = m_clock.elapsed() + timeoutMs;
    m_poll = std::make_unique<QTimer>();
    m_poll->setInterval(PollMs);
    QObject::connect(m_poll.get(), &QTimer::timeout, m_context.get(),
                     [this, done = std::move(done), then = std::move(then), deadline, timeoutMs, what, failWhenAgentEnds] {
                         if (m_finished)
                             return;
                         m_run.transcript().sync();
                         if (m_run.waitingForServer())
                             return;  // looked at again on the next tick
                         if (done()) {
                             m_poll->stop();
                             then();
                             return;
                         }
                         if (failWhenAgentEnds && m_run.agents().agentEnded()) {
                             fail(QStringLiteral("%1: the agent has ended; still waiting for %2").arg(currentPlace(), what));
                         } else if (m_clock.elapsed() >= deadline) {
                             fail(QStringLiteral("%1: waited %2 ms for %3").arg(currentPlace()).arg(timeoutMs).arg(what));
                         }
                     });
    m_poll->start();
}

void StepScheduler::watchCall(const ScenarioStep& s)
{
    m_callWatch = std::make_unique<QTimer>();
    m_callWatch->setSingleShot(true);
    QObject::connect(m_callWatch.get(), &QTimer::timeout, m_context.get(), [this, &s] {
        fail(QStringLiteral("%1: the call has not returned after %2 ms").arg(currentPlace()).arg(s.timeoutMs));
    });
    m_callWatch->start(s.timeoutMs);
}

void StepScheduler::nextStep()
{
    if (m_finished)
        return;
    const auto& steps = m_run.scenario().steps;
    if (m_stepIndex >= steps.size()) {
        endRun();
        return;
    }
    const ScenarioStep& s = steps[m_stepIndex];
    int delay = s.afterMs;
    if (s.atMs >= 0)
        delay = std::max<qint64>(delay, s.atMs - m_clock.elapsed());
    later(delay, [this, i = m_stepIndex] { runStepWhenFree(i); });
}

void StepScheduler::runStepWhenFree(std::size_t i)
{
    if (m_run.waitingForServer()) {
        later(PollMs, [this, i] { runStepWhenFree(i); });
        return;
    }
    m_stepIndex = i;
    m_run.scenario().steps[i].run(m_run);
}

void StepScheduler::finishStep()
{
    ++m_stepIndex;
    nextStep();
}

void StepScheduler::endRun()
{
    if (m_ending)
        return;
    m_ending = true;
    m_finished = true;
    m_run.endAgents(QStringLiteral("end of the steps"));
}

void StepScheduler::stopTimers()
{
    m_poll.reset();
    m_callWatch.reset();
    m_runWatch.reset();
    m_context.reset();
}

} // namespace kestrine::sim
