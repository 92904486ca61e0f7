#pragma once

#include "scenario/Scenario.h"
#include "scenario/Transcript.h"
#include "sim/PointLog.h"

#include "automation/CallTrace.h"
#include "automation/Variant.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace kestrine::sim {

class RunContext;

// Runs one scenario from end to end in this process: a settings store with
// the scenario's settings, the simulated host, machine, controller and data
// port, the agent created by its ProgID "Kestrine.Agent" and initialized
// with the host context, then the steps, then the agent's end.
//
// Design notes
// ------------
// The pieces of a run: RunContext holds what one run has (folder and store,
// rig, controller, transcript, the host's agents, the agent's server) and
// sets it up and tears it down; StepScheduler runs the steps as a chain of
// timer callbacks, so that a step may run inside any wait of the agent, and
// ends the run; each step kind (ScenarioStep) runs itself against the
// context; Expectations and RunSummary judge and report. run() only puts
// them in order.
//
// Agents. The host may make more than one agent (the "CreateSecondAgent"
// step): each gets a host context of its own (SimHost::contextFor), so that
// each command's completion goes back to the agent that posted it and the
// runner learns which agent calls the host (HostAgents).
//
// States: Setup -> Running (steps) -> Ending (Terminate, the agent's
// one-second shutdown wait) -> Done. Every wait of the runner has a
// deadline: a waitFor, a touch or a completion step has its "timeout", a
// call step (host, data port, monitor, a second agent) that has not
// returned within its "timeout" fails the run, and the whole run has the
// scenario's "timeout". A failure records its reason, ends every agent that
// has not ended at once with Terminate (which ends every wait of that
// agent, wherever the failure was noticed), and the run is Done. Every
// agent, not only the host's: run() is nested inside whatever wait of an
// agent the event loop is in, and returns only when that wait ends.
//
// Process-wide state used and restored (ProcessScope): the settings store's
// default path, the operator text folder (modStringRes program folder), the
// simulated classes in the class table, and with Options::drivenAgentClock
// this thread's wait clock. The operator channel is left Scripted with
// whatever answers remain, and "Kestrine.Agent" stays registered. The call
// trace is started and stopped only when Options::traceSink is given.
//
// With Options::server the agent runs in `kestrine serve`, a child process
// (SimServer): the host's calls to the agent and the agent's calls back
// cross the bus, served inside the waits of either side. What the runner
// otherwise learns from the agent object itself is learnt from the outside:
// the agent is ending once the host was told MonitorDetach (the first step
// of its Terminate), was asked to Terminate or refused Initialize; the
// operator's questions are counted from the server's trace. The "metric"
// expectation cannot be checked then and fails the run saying so. Once the
// run ends the agents (a failure, a signal or the end of the steps), the
// server is killed after a grace of 10 s unless the run is over by then, so
// a server that hangs cannot hold the run. The run's temporary folder is a
// platform::RunFolder: one that a killed run left is removed by the next.
//
// One run at a time per process (there is one live agent per process).
class ScenarioRunner {
public:
    struct Options {
        // The settings store file to use, which the run writes to (the
        // scenario's settings and the drive T:); empty: a new store in the
        // run's temporary folder, gone afterwards.
        QString registryPath;
        // Where the operator text libraries are; empty: the executable's
        // folder.
        QString programFolder;
        // Receives every line of the call trace; empty: the trace is left
        // alone.
        automation::CallTrace::Sink traceSink;
        // Receives the transcript's lines; empty: nothing is printed.
        Transcript::Sink output;
        Transcript::Detail detail = Transcript::Detail::Normal;
        // More lines for the transcript's header (such as where the trace goes).
        QStringList headerNotes;
        // The agent in another process: `kestrine serve` on a private bus,
        // started for the run (SimServer). The host, the machine and the data
        // port stay here; the agent creates them through their class
        // registration in the run's settings store.
        bool server = false;
        // The kestrine executable that serves; empty: this process's own.
        QString serverExecutable;
        // With `server`: a bus that is there already, with `kestrine serve`
        // on it using the same settings store (registryPath); the run starts
        // neither a bus nor a server of its own.
        QString serverBusAddress;
        // With `server`: the bus name of another process that serves the
        // data port ("Pellow.OleDataPort"); empty: this process serves it.
        QString dataPortBusName;
        // Where the server writes its call trace; empty: a file in the run's
        // temporary folder.
        QString serverTracePath;
        // Receives every point the data port is sent, measured and scanned,
        // and the part on the table; not owned, may be null.
        PointLog* points = nullptr;
        // The agent waits on a driven clock (automation::DrivenClock): its
        // timed waits, the one-second shutdown wait and the polls for the
        // machine, end after one pass of the event loop instead of their
        // real time; with `server`, the server is started with
        // --driven-clock. For tests that do not look at how long the agent
        // waits. The runner's own waits (steps, timeouts) and the simulated
        // machine keep real time.
        bool drivenAgentClock = false;
    };

    struct Outcome {
        // 0: the scenario ran as written; 1: the run failed (error says
        // why); 2: the run could not begin (the settings store), nothing ran;
        // 128 + the signal's number: interrupt() ended it (error says so).
        int exitStatus = 0;
        bool interrupted = false;
        QString error;
        double seconds = 0;
        int initializeResult = 0;
        int measuredPoints = 0;
        int scanPoints = 0;
        int scans = 0;
        int calibrations = 0;
        int touches = 0;
        int questions = 0;
        int readyCount = 0;
        int completionErrors = 0;
        QStringList commands;  // posted, in order, priority commands included
        int abortedCommands = 0;
        std::vector<automation::Variant> agentCompleteArgs;
    };

    ScenarioRunner(Scenario scenario, Options options);
    ~ScenarioRunner();
    ScenarioRunner(const ScenarioRunner&) = delete;
    ScenarioRunner& operator=(const ScenarioRunner&) = delete;

    // Runs the scenario; call once. Prints the transcript as it goes and a
    // summary at the end.
    Outcome run();

    // Ends the run early because of `signalNumber` (SIGINT, SIGTERM), from
    // the event loop while run() runs, nested waits of the agent included:
    // every agent of the host that has not ended is terminated the proper
    // way, the summary says the run was interrupted, and the exit status is
    // 128 + the number. Called before run(), the run ends at once. A second
    // call changes nothing.
    void interrupt(int signalNumber);

    // How long run() may take after interrupt() at most, in seconds: the
    // agents' Terminate with its shutdown wait, the agent's server killed
    // when it has not ended (after 10 s) or stopped (SimServer), the points
    // written. A process that runs scenarios on signals ends by itself when
    // it takes longer (platform::SignalWatch::setEndDeadline): an agent's
    // wait that nothing ends would otherwise keep the run, which is nested
    // inside it, for ever.
    static constexpr int InterruptEndSeconds = 30;

private:
    int m_pendingSignal = 0;
    Scenario m_scenario;
    Options m_options;
    std::unique_ptr<RunContext> m_run;
};

} // namespace kestrine::sim
