/*
 * Runs the agent's side of a simulated run whose agent lives in a child `kestrine serve` process.
 * start() either creates a private bus or joins a given one. It then connects a broker and
 * installs it as the process broker, publishes a class factory for the simulated peers under
 * PeerBusName, and writes the class registrations to the settings store. When it owns the bus, it
 * launches the server and holds a lock on it through the server's class factory. stop() releases
 * the lock, waits for or kills the server, then removes the registrations, the factory, the broker
 * and the bus in that order. operatorQuestions() and serverMessages() read the server's trace and
 * log files while the run goes on.
 */
#include "sim/SimServer.h"

#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusMessage.h"
#include "activation/ClassFactory.h"
#include "activation/ClassTable.h"
#include "platform/ChildProcess.h"
#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"
#include "activation/ClassRegistration.h"
#include "sim/SimPeers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

namespace kestrine::sim {

using namespace automation;
using automation::ClassRegistration;
using platform::Status;

namespace {

// Every wait in this file polls in slices of this length, pumping the apartment between polls so
// the broker keeps serving calls while it waits.
constexpr auto PumpSlice = std::chrono::milliseconds(20);

// Joins the codes with commas for the server's environment; for example {1, 0, 2} gives "1,0,2".
QString answersText(const QList<int>& answers)
{
    QStringList codes;
    for (int a : answers)
        codes << QString::number(a);
    return codes.join(u',');
}

} // namespace

SimServer::SimServer() = default;

SimServer::~SimServer()
{
    // stop() returns at once when not started, so calling it here only undoes a run that is still
    // up.
    stop();
}

Status SimServer::start(const Setup& setup)
{
    // A second start is refused before any member is touched, so the running setup stays intact.
    if (m_started)
        return Status::invalidArgument(QStringLiteral("the agent's server is already running"));
    m_storePath = setup.storePath;
    // No tracing gives an empty path, which makes operatorQuestions() keep returning its last
    // count; tracing without a path writes server-trace.jsonl in the trace folder.
    m_tracePath = !setup.trace ? QString()
                  : setup.tracePath.isEmpty() ? QDir(setup.traceFolder).filePath(QStringLiteral("server-trace.jsonl"))
                                              : setup.tracePath;
    // Everything start() did is undone on a failure: stop() knows each part.
    m_started = true;
    // Kills the server first so that stop() does not wait out the grace period for it. m_started
    // is already true, so stop() undoes whatever parts exist.
    auto failed = [this](const Status& why) {
        killServer();
        stop();
        return why;
    };

    QString address = setup.busAddress;
    // An empty address means this run owns a private bus and later its own server; a given address
    // is joined as it is.
    if (address.isEmpty()) {
        m_bus = std::make_unique<platform::PrivateBus>();
        if (!m_bus->isRunning())
            return failed(
                Status::unavailable(QStringLiteral("no private message bus for the agent's server: ") + m_bus->error()));
        address = m_bus->address();
    }
    m_address = address;
    if (const Status connected = BusConnection::connectTo(address, &m_connection); !connected.isOk())
        return failed(connected.withContext(QStringLiteral("cannot connect to the private bus")));
    m_broker = std::make_unique<ObjectBroker>(m_connection.get());
    m_broker->setAllowedUser(qint64(::geteuid()));
    // The broker that was installed before is kept so stop() can put it back (invariant 1).
    m_previousBroker = ObjectBroker::processBroker();
    ObjectBroker::setProcessBroker(m_broker.get());

    // The simulated peers are made by the class table's in-process factories
    // (the rig's objects), for the agent in the server.
    auto* factory = new ClassFactory;
    factory->addClass(SimPeers::MachineProgId);
    factory->addClass(SimPeers::DataPortProgId);
    // The factory is published before the bus name is taken, so it is already there when callers
    // can first reach the name.
    m_broker->publish(QString::fromLatin1(ClassTable::ClassFactoryPath), ObjectRef(factory));
    if (const Status named = m_connection->requestName(QString::fromLatin1(PeerBusName)); !named.isOk())
        return failed(named.withContext(QStringLiteral("cannot take the bus name %1").arg(QLatin1StringView(PeerBusName))));

    // A failure here goes through failed() to stop(), which removes any entries already written
    // because m_registered is set before writing.
    if (const Status registered = registerClasses(setup); !registered.isOk())
        return failed(registered);
    // On a given bus, the bus's own server serves the agent, so no server is launched and no lock
    // is held.
    if (!setup.busAddress.isEmpty())
        return Status::ok();  // the bus's own server serves the agent

    // Each pass launches a fresh server and tries to lock it. Only a server that ended cleanly,
    // with exit code 0 and not running, is retried. With ServerStartAttempts at 3, a third idle
    // end fails the start.
    for (int attempt = 1;; ++attempt) {
        if (const Status launched = launchServer(setup); !launched.isOk())
            return failed(launched);
        const Status locked = lockServer();
        if (locked.isOk())
            return Status::ok();
        // Its grace period ran out before the lock came: start it again.
        const bool endedIdle = m_server->state() == QProcess::NotRunning
                               && m_server->exitStatus() == QProcess::NormalExit && m_server->exitCode() == 0;
        if (!endedIdle || attempt == ServerStartAttempts)
            return failed(locked);
    }
}

Status SimServer::launchServer(const Setup& setup)
{
    // An empty executable runs this same program with the serve command.
    const QString executable =
        setup.executable.isEmpty() ? QCoreApplication::applicationFilePath() : setup.executable;
    // Each attempt gets a new QProcess, replacing the previous one. m_killed is reset so stop()
    // reports this server's own end.
    m_server = std::make_unique<QProcess>();
    m_killed = false;
    m_server->setProgram(executable);
    // This path is only reached when the run owns its bus, so m_bus is set here.
    QStringList arguments{QStringLiteral("serve"), QStringLiteral("--address"), m_bus->address(),
                          QStringLiteral("--registry"), m_storePath, QStringLiteral("--grace"),
                          QString::number(ServerGraceMs)};
    if (!m_tracePath.isEmpty())
        arguments << QStringLiteral("--trace") << m_tracePath;
    if (setup.drivenClock)
        arguments << QStringLiteral("--driven-clock");
    m_server->setArguments(arguments);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The operator is the scenario's: its answers, and never a dialog or a
    // terminal prompt (the server's standard input is no terminal).
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (setup.operatorAnswers.isEmpty())
        env.remove(QStringLiteral("KESTRINE_OPERATOR_ANSWERS"));
    else
        env.insert(QStringLiteral("KESTRINE_OPERATOR_ANSWERS"), answersText(setup.operatorAnswers));
    env.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
    m_server->setProcessEnvironment(env);
    // Standard output is discarded; only standard error is kept, in server.log.
    m_server->setStandardOutputFile(QProcess::nullDevice());
    // To a file, not a pipe: a pipe nobody reads during the run would stall
    // a server that logs much.
    m_logPath = QDir(setup.traceFolder).filePath(QStringLiteral("server.log"));
    m_server->setStandardErrorFile(m_logPath);
    // A run killed with SIGKILL takes its server with it, as it does its bus.
    platform::ChildProcess::tieToParent(*m_server);
    m_server->start();
    // This only shows that the process began. serverOnBus() then waits until it owns its bus name
    // or ends.
    if (!m_server->waitForStarted(ServerStartMs))
        return Status::processFailed(QStringLiteral("cannot start %1 serve: %2").arg(executable, m_server->errorString()));
    return serverOnBus();
}

// Takes the server's lock through its class factory, so that it stays until
// stop() lets go.
Status SimServer::lockServer()
{
    try {
        const QString name = QString::fromLatin1(ClassRegistration::BusName);
        // Imports the factory that the server publishes at the class-factory path under the
        // server's well-known bus name.
        const ObjectRef factory =
            m_broker->importObject(name, name, QString::fromLatin1(ClassTable::ClassFactoryPath));
        const Variant lock = factory->call(u"LockServer");
        // A null object or a non-object reply counts as no lock. The lock is kept in m_lock until
        // stop() lets go of it.
        if (lock.isObject() && lock.rawObject()) {
            m_lock = lock.rawObject();
            return Status::ok();
        }
        return Status::processFailed(QStringLiteral("kestrine serve gave no lock"));
    } catch (const AutomationError& e) {
        // Call errors are reported with their number, their description and the tail of the
        // server's log.
        return Status::processFailed(QStringLiteral("cannot lock kestrine serve: error %1: %2: %3")
                                         .arg(e.number())
                                         .arg(e.description(), serverMessages().trimmed()));
    }
}

QString SimServer::busAddress() const
{
    return m_started ? m_address : QString();
}

qint64 SimServer::serverProcessId() const
{
    // Returns 0 both when no server was launched and when the launched one has ended.
    return m_server && m_server->state() != QProcess::NotRunning ? m_server->processId() : 0;
}

Status SimServer::registerClasses(const Setup& setup)
{
    const auto store = platform::RegistryStore::instance();
    // The store must be open before anything is written; its own status is reported with context.
    if (!store->isOpen())
        return store->statusOf(store->status()).withContext(QStringLiteral("cannot open the settings store"));
    // Remembers whether the agent's ProgID already had a class id, so unregisterClasses() leaves
    // an entry that was there before (invariant 3).
    m_agentWasRegistered = !RegEntry().GetClassID(QString::fromLatin1(ClassRegistration::AgentProgId)).isEmpty();
    // Set before any entry is written, so a failure part-way still has its written entries removed
    // by stop().
    m_registered = true;
    const auto peer = ClassRegistration::Server::bus(QString::fromLatin1(PeerBusName));
    // Without a machine library or a data-port bus name, both peers are served by this process's
    // bus name.
    const auto machine = setup.machineLibrary.isEmpty() ? peer : ClassRegistration::Server::library(setup.machineLibrary);
    const auto dataPort = setup.dataPortBusName.isEmpty() ? peer : ClassRegistration::Server::bus(setup.dataPortBusName);
    // All three registrations are attempted before any result is checked; the first failure in
    // this order is the one reported.
    const Status results[] = {
        ClassRegistration::registerClass(SimPeers::MachineProgId, QString::fromLatin1(MachineClassId), machine,
                                         QStringLiteral("Simulated machine data object")),
        ClassRegistration::registerClass(SimPeers::DataPortProgId, QString::fromLatin1(DataPortClassId), dataPort,
                                         QStringLiteral("Simulated messenger data port")),
        ClassRegistration::registerClass(*store, ClassRegistration::agentEntry(ClassRegistration::defaultCommand())),
    };
    for (const Status& r : results) {
        if (!r.isOk())
            return r.withContext(QStringLiteral("cannot register the classes of the run in the settings store"));
    }
    return Status::ok();
}

void SimServer::unregisterClasses()
{
    // The exchange makes a second call a no-op, so entries are removed at most once.
    if (!std::exchange(m_registered, false))
        return;
    ClassRegistration::unregisterClass(SimPeers::MachineProgId);
    ClassRegistration::unregisterClass(SimPeers::DataPortProgId);
    if (!m_agentWasRegistered)
        ClassRegistration::unregisterClass(QString::fromLatin1(ClassRegistration::AgentProgId));
}

// Waits for the server's well-known name, asking the bus; the server may
// also end first (its name taken, a bad store).
Status SimServer::serverOnBus()
{
    // Polls the bus daemon's NameHasOwner for the server's name until ServerStartMs runs out.
    QDeadlineTimer deadline(ServerStartMs);
    while (!deadline.hasExpired()) {
        // A server that already ended fails the wait at once, with its exit code and log tail
        // instead of a timeout.
        if (m_server->state() == QProcess::NotRunning) {
            return Status::processFailed(QStringLiteral("kestrine serve ended at start-up (exit status %1): %2")
                                             .arg(m_server->exitCode())
                                             .arg(serverMessages().trimmed()));
        }
        BusMessage call;
        if (sd_bus_message_new_method_call(m_connection->bus(), call.out(), "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner") < 0
            || sd_bus_message_append(call.get(), "s", ClassRegistration::BusName) < 0) {
            return Status::unavailable(QStringLiteral("cannot ask the bus for the server's name"));
        }
        BusMessage reply;
        int owned = 0;
        // A failed call, an error reply, an unreadable reply or a false answer all mean "not yet":
        // the loop pumps one slice and asks again.
        if (m_connection->call(call.get(), &reply, 2'000'000).isOk()
            && !sd_bus_message_is_method_error(reply.get(), nullptr)
            && sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned)
            return Status::ok();
        Apartment::pumpOnce(PumpSlice);
    }
    return Status::processFailed(QStringLiteral("kestrine serve did not appear on the bus within %1 ms: %2")
                                     .arg(ServerStartMs)
                                     .arg(serverMessages().trimmed()));
}

Status SimServer::stop()
{
    // The exchange makes stop() idempotent and lets start()'s failure path call it safely.
    if (!std::exchange(m_started, false))
        return Status::ok();
    QString note;
    // The lock goes first: the server starts its own grace period only once its last object is
    // released.
    m_lock.release();
    if (m_server && m_server->state() != QProcess::NotRunning) {
        // It ends by itself a grace period after its last object went; the
        // broker keeps serving meanwhile (the server's last releases).
        QDeadlineTimer deadline(ServerGraceMs + ServerEndMs);
        while (m_server->state() != QProcess::NotRunning && !deadline.hasExpired())
            Apartment::pumpOnce(PumpSlice);
        if (m_server->state() != QProcess::NotRunning) {
            note = QStringLiteral("kestrine serve did not end within %1 ms after the run; killed")
                       .arg(ServerGraceMs + ServerEndMs);
            killServer();
        }
    }
    // A server that ended during the run is reported as well as one that
    // ended just now.
    if (m_server && note.isEmpty() && !m_killed && m_server->state() == QProcess::NotRunning
        && (m_server->exitStatus() != QProcess::NormalExit || m_server->exitCode() != 0))
        note = QStringLiteral("kestrine serve ended with exit status %1").arg(m_server->exitCode());
    m_server.reset();
    // Teardown runs in dependency order: registrations, then the published factory, then the
    // broker. The broker was built on the connection and is reset before it, and the bus goes
    // last.
    unregisterClasses();
    if (m_broker) {
        m_broker->unpublish(QString::fromLatin1(ClassTable::ClassFactoryPath));
        // The process broker is restored only if it is still this one, so a broker installed since
        // is left alone.
        if (ObjectBroker::processBroker() == m_broker.get())
            ObjectBroker::setProcessBroker(m_previousBroker);
    }
    m_previousBroker = nullptr;
    if (m_connection)
        m_connection->close();
    m_broker.reset();
    m_connection.reset();
    m_bus.reset();
    m_address.clear();
    return note.isEmpty() ? Status::ok() : Status::processFailed(note);
}

void SimServer::killServer()
{
    if (!m_server || m_server->state() == QProcess::NotRunning)
        return;
    // Marks the end as expected, so stop() does not report the resulting exit status.
    m_killed = true;
    m_server->kill();
    // Waits up to ServerEndMs for the process to finish after the kill.
    m_server->waitForFinished(ServerEndMs);
}

int SimServer::operatorQuestions()
{
    QFile file(m_tracePath);
    // Without a trace, an unreadable file or a failed seek, the count so far is returned
    // unchanged.
    if (m_tracePath.isEmpty() || !file.open(QIODevice::ReadOnly) || !file.seek(m_traceOffset))
        return m_questions;
    const QByteArray text = file.readAll();
    // Only whole lines: the server may be writing the next one.
    const qsizetype end = text.lastIndexOf('\n');
    if (end < 0)
        return m_questions;
    for (const QByteArray& line : text.left(end).split('\n')) {
        // A line that is not a JSON object gives an empty object and is not counted.
        const QJsonObject call = QJsonDocument::fromJson(line).object();
        if (call.value(QLatin1String("to")).toString() == QLatin1String("operator"))
            ++m_questions;
    }
    // Advances past the consumed newline, so each whole line is counted only once across calls.
    m_traceOffset += end + 1;
    return m_questions;
}

QString SimServer::serverMessages()
{
    // An empty log path, before any launch, or an unreadable log gives an empty string.
    QFile file(m_logPath);
    if (m_logPath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    // The end is what tells; a chatty server's start is not.
    const qint64 keep = 4000;
    // Keeps only the last 4000 bytes; a 10000-byte log gives bytes 6000 to 9999.
    if (file.size() > keep)
        file.seek(file.size() - keep);
    return QString::fromLocal8Bit(file.readAll());
}

} // namespace kestrine::sim
