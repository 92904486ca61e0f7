#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;

// Runs a scenario's steps one after another from the event loop, and ends
// the run: when the steps are done, when one fails, when the run's deadline
// passes, or on a signal.
//
// Design notes
// ------------
// The agent waits by pumping the event loop, and its start-up runs inside a
// timer tick; a step written as straight-line code would therefore stall
// whenever the agent is inside one of its waits. The steps run instead as a
// chain of timer callbacks: each step, when done, calls finishStep(), which
// schedules the next from the event loop, so a step may run nested inside
// any wait of the agent, exactly as a host's calls arrive. A call step that
// the agent does not return from holds the chain until it returns (unless
// it is "async").
//
// States: Running -> Finished. Finished is reached by the end of the
// steps, a failure (fail()) or interrupt(); it is never left. Invariants:
//  1. Nothing scheduled with later() or waitUntil() runs once Finished: the
//     callbacks look first.
//  2. Every wait has a deadline: a waitUntil() its timeout, a call step
//     its watchCall(), the whole run watchRun().
//  3. Finishing asks every agent of the host to end (RunContext::endAgents)
//     at once, from wherever the run is: run() is nested inside whatever
//     wait of an agent the event loop is in, and returns only when that
//     wait ends.
class StepScheduler {
public:
    explicit StepScheduler(RunContext& run);
    ~StepScheduler();
    StepScheduler(const StepScheduler&) = delete;
    StepScheduler& operator=(const StepScheduler&) = delete;

    // Milliseconds since the scheduler was made (the start of the run).
    qint64 elapsedMs() const { return m_clock.elapsed(); }

    bool isFinished() const { return m_finished; }
    bool isFailed() const { return m_failed; }
    // The signal that interrupted the run; 0: none.
    int interruptedBy() const { return m_interruptedBy; }
    // Why the run failed or was interrupted; empty otherwise.
    const QString& error() const { return m_error; }

    // The whole run fails after `timeoutMs`, wherever it is then.
    void watchRun(int timeoutMs);
    // A signal that came before the run began (ScenarioRunner::interrupt).
    void noteSignal(int signalNumber) { m_interruptedBy = signalNumber; }
    // With a signal noted, the run is finished before the agent is made:
    // there is nothing to end.
    void endIfSignalled();
    // Schedules the first step.
    void begin() { nextStep(); }
    // Ends the run without a step (the agent refused to start, ...).
    void fail(const QString& message);
    void interrupt(int signalNumber);

    // ---- For the steps.

    // The step is done: the next one follows (or the run ends).
    void finishStep();
    // Runs `action` from the event loop after `ms`, unless the run has
    // finished by then. An exception from it fails the run.
    void later(int ms, std::function<void()> action);
    // Polls `done` until it holds (then runs `then`) or `timeoutMs` passes
    // (then the run fails, naming `what`). With `failWhenAgentEnds` the
    // run fails at once when the host's agent has ended.
    void waitUntil(std::function<bool()> done, int timeoutMs, const QString& what, std::function<void()> then,
                   bool failWhenAgentEnds = true);
    // A call made by step `s` that has not returned within its timeout
    // fails the run, which ends the agents, and so the call. Until
    // endCallWatch().
    void watchCall(const ScenarioStep& s);
    void endCallWatch() { m_callWatch.reset(); }
    // "steps[4] (touch)": where the run is, for messages.
    QString currentPlace() const;

    // Stops every timer; nothing scheduled runs any more.
    void stopTimers();

private:
    void nextStep();
    void runStepWhenFree(std::size_t i);
    void endRun();
    void stop(const QString& line, const QString& why);

    RunContext& m_run;
    QElapsedTimer m_clock;
    // Timers and queued callbacks live on this object: they go with it.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    std::unique_ptr<QTimer> m_poll;
    std::unique_ptr<QTimer> m_callWatch;
    std::unique_ptr<QTimer> m_runWatch;

    std::size_t m_stepIndex = 0;
    bool m_finished = false;
    bool m_ending = false;
    bool m_failed = false;
    int m_interruptedBy = 0;
    QString m_error;
};

} // namespace kestrine::sim
