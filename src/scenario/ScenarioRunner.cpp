/*
 * Runs one scenario from setup to summary. It builds a RunContext and prepares the settings store,
 * then sets up the operator channel and either the agent's server or the driven wait clock. After
 * that it builds the rig, starts the machine and the agent, and pumps the event loop until the
 * StepScheduler says the run is finished. Then it ends the agents, copies the counters of the
 * context, controller and rig into the Outcome, prints the summary and tears down. interrupt()
 * reaches the scheduler through m_run, and keeps the first signal that arrives before run() in
 * m_pendingSignal.
 */
#include "scenario/ScenarioRunner.h"

#include "scenario/RunContext.h"
#include "scenario/RunSummary.h"
#include "sim/SimController.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"

#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "platform/SignalWatch.h"
#include "text/OperatorChannel.h"

namespace kestrine::sim {

using namespace automation;

ScenarioRunner::ScenarioRunner(Scenario scenario, Options options)
    : m_scenario(std::move(scenario)), m_options(std::move(options))
{
}

ScenarioRunner::~ScenarioRunner() = default;

void ScenarioRunner::interrupt(int signalNumber)
{
    // While a run is live the signal goes straight to the scheduler; before run() only the first
    // signal is kept, and later ones change nothing.
    if (m_run)
        m_run->scheduler().interrupt(signalNumber);
    else if (m_pendingSignal == 0)
        m_pendingSignal = signalNumber;
}

ScenarioRunner::Outcome ScenarioRunner::run()
{
    // m_run is set before anything else, so an interrupt() from any wait below reaches this run's
    // scheduler.
    m_run = std::make_unique<RunContext>(m_scenario, m_options);
    RunContext& r = *m_run;
    StepScheduler& steps = r.scheduler();
    Outcome outcome;
    // A signal taken before run() is handed on here, so endIfSignalled() below ends the run before
    // the agent is started.
    if (m_pendingSignal != 0)
        steps.noteSignal(m_pendingSignal);

    // ---- Setup: nothing of the agent runs until this has succeeded. -------------------
    const QString setupError = r.prepareStore();
    // A store that cannot be prepared gives exit status 2 with nothing else started: no
    // transcript, rig or agent.
    if (!setupError.isEmpty()) {
        outcome.exitStatus = 2;
        outcome.error = setupError;
        m_run.reset();
        return outcome;
    }
    if (!m_options.programFolder.isEmpty())
        r.process().useTextFolder(m_options.programFolder);
    OperatorChannel::setScriptedAnswers(m_scenario.operatorAnswers);
    // Earlier questions are cleared so that this run starts with none pending.
    OperatorChannel::clearQuestions();
    if (m_options.server) {
        const QString serverError = r.startServer();
        if (!serverError.isEmpty()) {
            outcome.exitStatus = 2;
            outcome.error = serverError;
            m_run.reset();
            return outcome;
        }
    } else if (m_options.drivenAgentClock) {
        r.process().driveWaitClock();
    }

    r.printHeader();
    r.buildRig();
    r.transcript().start();
    r.startMachine();

    // The whole run has a deadline, wherever it is when it passes.
    steps.watchRun(m_scenario.timeoutMs);

    steps.endIfSignalled();
    try {
        // A failure to initialize leaves initializeResult at 0, but fail() has already finished
        // the run, so the check below does not report it a second time.
        if (!steps.isFinished())
            outcome.initializeResult = r.startAgent();
    } catch (const AutomationError& e) {
        steps.fail(QStringLiteral("Initialize failed: error %1: %2").arg(e.number()).arg(e.description()));
    }
    // Only -1 counts as accepted; a return of 0, for example, fails the run with "Initialize
    // returned 0".
    if (!steps.isFinished() && outcome.initializeResult != -1)
        steps.fail(QStringLiteral("the agent refused to start (Initialize returned %1)").arg(outcome.initializeResult));

    if (!steps.isFinished())
        steps.begin();
    // Steps run as timer callbacks inside these 50 ms pumps, and the loop ends only once a
    // failure, a signal, the deadline or the last step has finished the scheduler.
    while (!steps.isFinished())
        Apartment::pumpOnce(std::chrono::milliseconds(50));

    // The agents end with the run: a failure or the last step has asked for
    // Terminate; make sure it ran (a Terminate of an agent's own counts).
    r.endAgents(QStringLiteral("end of the run"));
    r.transcript().sync();

    const int signal = steps.interruptedBy();
    // A signal takes precedence over a failure, so an interrupted run that also failed still
    // reports the signal's status.
    outcome.exitStatus = signal != 0 ? platform::SignalWatch::exitStatusFor(signal) : steps.isFailed() ? 1 : 0;
    outcome.interrupted = signal != 0;
    outcome.error = steps.error();
    outcome.seconds = r.transcript().seconds();
    outcome.measuredPoints = r.measured();
    outcome.scanPoints = r.scanPoints();
    outcome.scans = r.controller().scansFinished();
    outcome.calibrations = r.controller().calibrations();
    outcome.touches = r.controller().touchCount();
    outcome.questions = r.questionCount();
    outcome.readyCount = r.rig().d().readyCount();
    outcome.completionErrors = r.rig().h().completionErrors();
    outcome.commands = r.rig().h().postedTexts();
    outcome.agentCompleteArgs = r.rig().h().agentCompleteArgs();
    outcome.abortedCommands = r.controller().abortedCount();
    // The summary is printed while the rig and controller still exist, before teardown.
    RunSummary::print(r.transcript(), outcome);

    r.teardown();
    // Once m_run is cleared, a late interrupt() is kept as pending instead of reaching a torn-down
    // scheduler.
    m_run.reset();
    return outcome;
}

} // namespace kestrine::sim
