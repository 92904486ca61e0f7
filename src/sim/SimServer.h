#pragma once

#include "bus/ObjectBroker.h"
#include "bus/PrivateBus.h"
#include "platform/Status.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace kestrine::sim {

// The agent's side of a simulated run with the agent in another process
// (`kestrine sim --server`): a private message bus, this process on it as
// the simulated peers' server, and `kestrine serve` as a child process that
// serves Kestrine.Agent.
//
// Design notes
// ------------
// The host, the machine data object and the data port stay in this process.
// The agent finds its peers as a real one does, through the class entries
// of the run's settings store: "Dravmor.Dravmor" and "Pellow.OleDataPort"
// are registered with this process's bus name (PeerBusName), where a class
// factory makes them with the class table's in-process factories (the
// simulated rig's objects); "Kestrine.Agent" is registered as `kestrine
// regserver` writes it, so the host's createObject reaches the server's
// factory.
//
// States: Idle -> Started (bus, broker, registrations, server running and
// on the bus) -> Stopped. start() either reaches Started or undoes what it
// did and stays Idle; stop() is idempotent and runs from the destructor.
// Invariants:
//  1. While Started, ObjectBroker::processBroker() is this object's broker;
//     stop() puts back the broker that was there before.
//  2. Every wait has a deadline: the server's bus name (ServerStartMs), its
//     end after the run (its grace period plus ServerEndMs, then it is
//     killed).
//  5. While Started with a server of its own, this process holds a lock on
//     it (ClassFactory::LockServer): the server stays for the whole run,
//     however long the run goes without an agent, and its grace period
//     after the run can be short. A server that ended by itself before the
//     lock was taken (its grace period ran out at start-up) is started
//     again, at most ServerStartAttempts times in all.
//  3. The class entries written by start() are gone after stop(), except
//     "Kestrine.Agent" when the store held it before.
//  4. No process of the run outlives this process: the bus daemon and the
//     server are killed by the kernel when it ends without stop() (SIGKILL,
//     a crash; platform::ChildProcess). start() is called on the main
//     thread, whose end that signal follows.
//
// The server's trace is always written (to a file in the caller's folder
// when no path is given): the operator's questions are asked in the server,
// and the run counts them from that trace.
class SimServer {
public:
    // The bus name this process takes to serve the simulated peers.
    static constexpr const char* PeerBusName = "org.kestrine.sim";
    // Fixed class ids of the simulated peers' registrations.
    static constexpr const char* MachineClassId = "{6A0C3E51-2B7D-4F0E-9C11-4D8E5B7A2F01}";
    static constexpr const char* DataPortClassId = "{6A0C3E51-2B7D-4F0E-9C11-4D8E5B7A2F02}";

    static constexpr int ServerStartMs = 15000;  // until the server's name is on the bus
    static constexpr int ServerGraceMs = 250;    // the server's --grace
    static constexpr int ServerStartAttempts = 3;
    static constexpr int ServerEndMs = 10000;    // after the grace period, until it is killed

    struct Setup {
        QString executable;     // the kestrine executable; empty: this process's own
        QString storePath;      // the run's settings store (absolute), shared with the server
        QString tracePath;      // the server's trace; empty: a file in traceFolder
        QString traceFolder;    // also where the server's messages go (server.log)
        QList<int> operatorAnswers;  // the scenario's answers to the operator's questions
        // Where the agent's peers come from, when not from this process: a
        // plug-in library that makes "Dravmor.Dravmor" in the server's own
        // process, and the bus name of another process that serves
        // "Pellow.OleDataPort" (its class factory at the usual path).
        QString machineLibrary;
        // A bus that is there already, with a server for "Kestrine.Agent"
        // on it (using the same settings store): no private bus and no
        // server of the run's own.
        QString busAddress;
        QString dataPortBusName;
        // False: the server writes no call trace (benchmarks; the operator's
        // questions are then not counted).
        bool trace = true;
        // The server's agent waits on a driven clock (`serve
        // --driven-clock`): for tests that do not look at how long it waits.
        bool drivenClock = false;
    };

    SimServer();
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Brings up the bus, the registrations and the server; or says why it
    // could not (unavailable: the bus; processFailed: the server; the
    // store's code: the registrations), and then nothing stays behind.
    platform::Status start(const Setup& setup);
    bool isStarted() const { return m_started; }

    // Ends the server the way it ends by itself (its objects released, then
    // its grace period), killing it after the deadline; drops the
    // registrations and the bus. processFailed, saying so, when the server
    // had to be killed or ended with an error status; all the rest is
    // undone either way.
    platform::Status stop();

    // Ends the server at once (a run that failed must not wait for a server
    // that may hang); calls into it then fail with error 462.
    void killServer();

    QString tracePath() const { return m_tracePath; }
    // The bus's address, for other processes of the run; empty unless
    // started.
    QString busAddress() const;
    // The server's process id; 0 unless it runs.
    qint64 serverProcessId() const;
    // How many questions the agent put to the operator so far, from the
    // server's trace.
    int operatorQuestions();
    // The server's standard error so far (its own messages), for reports.
    QString serverMessages();

private:
    platform::Status registerClasses(const Setup& setup);
    void unregisterClasses();
    platform::Status launchServer(const Setup& setup);
    platform::Status serverOnBus();
    platform::Status lockServer();

    std::unique_ptr<platform::PrivateBus> m_bus;
    std::unique_ptr<automation::BusConnection> m_connection;
    std::unique_ptr<automation::ObjectBroker> m_broker;
    automation::ObjectBroker* m_previousBroker = nullptr;
    std::unique_ptr<QProcess> m_server;
    automation::ObjectRef m_lock;  // the server's lock while Started (invariant 5)
    QString m_storePath;
    QString m_address;
    QString m_tracePath;
    QString m_logPath;
    bool m_started = false;
    bool m_killed = false;  // by killServer(): its end is no news
    bool m_agentWasRegistered = false;
    bool m_registered = false;

    // Questions counted from the trace: lines read so far and where they end.
    qint64 m_traceOffset = 0;
    int m_questions = 0;
};

} // namespace kestrine::sim
