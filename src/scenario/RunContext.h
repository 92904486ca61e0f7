#pragma once

#include "scenario/HostAgents.h"
#include "scenario/ProcessScope.h"
#include "scenario/ScenarioRunner.h"
#include "scenario/StepScheduler.h"
#include "scenario/Transcript.h"
#include "sim/SimPeers.h"

#include "automation/Arg.h"
#include "platform/RunFolder.h"

#include <QString>
#include <QTimer>
#include <memory>

namespace kestrine::sim {

class SimController;
class SimServer;

// Everything one scenario run holds and every step acts on: the run's
// folder and settings store, the simulated rig and controller, the
// transcript, the host's agents, the agent's server (with the agent in
// another process), the points counted, and the step scheduler. Made by
// ScenarioRunner::run() and gone when it returns.
//
// Design notes
// ------------
// States: Setup (prepareStore, startServer, printHeader, buildRig,
// startAgent) -> Running (the scheduler's steps) -> Ending (the agents'
// Terminate) -> torn down (teardown). Set-up may stop after prepareStore or
// startServer; teardown() is then not needed, and the process scope puts
// back what was changed when the context goes.
//
// Invariants:
//  1. Process-wide state changed for the run is changed only through
//     `process()`, which puts it back when the context is destroyed, after
//     teardown() and before the run's folder is removed.
//  2. After teardown() no observer of the rig, the controller or the
//     transcript points into the run, the call trace is stopped if the run
//     started it, and the agent's server has ended.
class RunContext {
public:
    RunContext(const Scenario& scenario, const ScenarioRunner::Options& options);
    ~RunContext();
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    const Scenario& scenario() const { return m_scenario; }
    const ScenarioRunner::Options& options() const { return m_options; }
    Transcript& transcript() { return m_transcript; }
    SimRig& rig() { return m_rig; }
    const SimRig& rig() const { return m_rig; }
    SimController& controller() { return *m_controller; }
    const SimController& controller() const { return *m_controller; }
    HostAgents& agents() { return m_agents; }
    const HostAgents& agents() const { return m_agents; }
    StepScheduler& scheduler() { return m_scheduler; }
    ProcessScope& process() { return m_process; }

    // The agent is in another process (Options::server).
    bool remote() const { return m_options.server; }
    // Measured and scan points the data port was sent.
    int measured() const { return m_measured; }
    int scanPoints() const { return m_scanPoints; }
    // Operator questions asked, here or (remote) in the server.
    int questionCount() const;
    // With the agent in another process: this process waits for the reply
    // to one of its calls into it. A step started now would reach the agent
    // nested in a call that, with the agent here, would have run to its end
    // first; steps wait for the reply instead.
    bool waitingForServer() const;

    // ---- Set-up, in this order; each returns why it failed (empty: done).
    QString prepareStore();
    QString startServer();
    void printHeader();
    void buildRig();
    // Creates the host's first agent and calls Initialize; returns what it
    // returned. May throw AutomationError (Initialize failed).
    int startAgent();
    // The machine comes on line after its warm-up (or stays off line).
    void startMachine();

    // The host tells an agent that has gone live which probe is loaded (tip
    // event 0), before its start-up runs.
    void announceProbe();
    // Ends every agent of the host that has not ended (HostAgents::endAll);
    // a server that then hangs is killed after FailKillMs. Across processes,
    // then waits (bounded) for the AgentComplete of an agent that was ending.
    void endAgents(const QString& why);

    void teardown();

private:
    void logPoint(automation::ArgList& args);
    void armServerWatch();

    const Scenario& m_scenario;
    const ScenarioRunner::Options& m_options;
    Transcript m_transcript;
    // Named after this process, so that the next run removes it when this
    // one is killed (platform::RunFolder).
    platform::RunFolder m_folder{QStringLiteral("sim")};
    ProcessScope m_process;  // after the folder: restored before it is removed
    QString m_storePath;

    // With the agent in another process (options.server).
    std::unique_ptr<SimServer> m_server;
    std::unique_ptr<QTimer> m_serverWatch;

    SimRig m_rig;
    std::unique_ptr<SimController> m_controller;
    bool m_traceStarted = false;
    HostAgents m_agents;
    int m_measured = 0;
    int m_scanPoints = 0;
    StepScheduler m_scheduler;
};

} // namespace kestrine::sim
