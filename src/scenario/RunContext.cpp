#include "scenario/RunContext.h"

#include "scenario/Scenario.h"
#include "sim/SimController.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"
#include "sim/SimServer.h"

#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "automation/CallTrace.h"
#include "automation/SafeArray.h"
#include "bus/BusConnection.h"
#include "bus/ObjectBroker.h"
#include "peers/HostEvents.h"
#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"
#include "text/OperatorChannel.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#include <cmath>

namespace kestrine::sim {

using namespace automation;

namespace {

// How long a failed run waits for the agent's server before killing it.
constexpr int FailKillMs = 10000;
// How long the host waits at the run's end for an ending agent's
// AgentComplete across processes (the server's own Terminate gives its
// calls 3 s).
constexpr int AgentCompleteMs = 5000;

} // namespace

RunContext::RunContext(const Scenario& scenario, const ScenarioRunner::Options& options)
    : m_scenario(scenario),
      m_options(options),
      m_transcript(options.output, options.detail),
      m_agents(m_rig, m_transcript, options.server),
      m_scheduler(*this)
{
}

RunContext::~RunContext() = default;

int RunContext::questionCount() const
{
    return m_server ? m_server->operatorQuestions() : int(OperatorChannel::questions().size());
}

bool RunContext::waitingForServer() const
{
    if (!m_server)
        return false;
    const ObjectBroker* broker = ObjectBroker::processBroker();
    return broker && broker->connection() && broker->connection()->callsWaiting() > 0;
}

// ---- Set-up ----------------------------------------------------------------------

QString RunContext::prepareStore()
{
    // The folders of earlier runs that were killed; never a live run's.
    platform::RunFolder::sweepStale(QStringLiteral("sim"));
    if (!m_folder.isValid())
        return QStringLiteral("no temporary folder for the run: ") + m_folder.errorString();
    const QString path = m_options.registryPath.isEmpty() ? m_folder.filePath(QStringLiteral("registry.db"))
                                                          : m_options.registryPath;
    m_storePath = QFileInfo(path).absoluteFilePath();
    m_process.useStore(path);
    const auto store = platform::RegistryStore::instance();
    if (!store->isOpen())
        return QStringLiteral("cannot open the settings store: ") + store->error();
    try {
        // Drive T: is the run's own folder; settings may map it elsewhere.
        RegEntry drives;
        drives.setDefaultRoot(QStringLiteral("SOFTWARE\\Kestrine"));
        drives.CreateKey(QStringLiteral("Drives"));
        drives.SetString(QStringLiteral("T:"), m_folder.path());
    } catch (const AutomationError& e) {
        // The description is empty until the operator texts are loaded;
        // the store's own error names the file and the cause.
        QString why = store->error();
        if (why.isEmpty()) {
            why = QStringLiteral("%1 (error %2 from %3; is the key write-protected?)")
                      .arg(e.description().isEmpty() ? QStringLiteral("the key cannot be created or written")
                                                     : e.description())
                      .arg(e.number())
                      .arg(e.source());
        }
        return QStringLiteral("cannot write the drive table HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrine\\Drives "
                              "in %1: %2")
            .arg(path, why);
    }
    for (const Scenario::Settings& s : m_scenario.settings) {
        const platform::Status status = platform::RegFile::importText(*store, s.text);
        if (!status.isOk())
            return QStringLiteral("%1: %2").arg(s.place, status.toString());
    }
    return {};
}

QString RunContext::startServer()
{
    // The agent must come from the server, not from this process's class
    // table; the registration is put back when the run ends.
    m_process.takeAgentClass();
    m_server = std::make_unique<SimServer>();
    SimServer::Setup setup;
    setup.executable = m_options.serverExecutable;
    setup.busAddress = m_options.serverBusAddress;
    setup.dataPortBusName = m_options.dataPortBusName;
    setup.storePath = m_storePath;
    setup.tracePath = m_options.serverTracePath;
    setup.traceFolder = m_folder.path();
    setup.operatorAnswers = m_scenario.operatorAnswers;
    setup.drivenClock = m_options.drivenAgentClock;
    const platform::Status started = m_server->start(setup);
    if (!started.isOk()) {
        m_server.reset();
        return started.message();
    }
    return {};
}

void RunContext::printHeader()
{
    if (m_options.detail == Transcript::Detail::Quiet)
        return;
    const VirtualPart part(m_scenario.part);
    const SimProbe& probe = m_scenario.probe;
    QStringList tips;
    for (const SimProbe::Tip& t : probe.tips())
        tips << QStringLiteral("%1 (head A %2, B %3)").arg(t.name).arg(t.indexA).arg(t.indexB);
    m_transcript.plain(QStringLiteral("Kestrine simulation: ") + m_scenario.name);
    if (!m_scenario.description.isEmpty())
        m_transcript.plain(QStringLiteral("  ") + m_scenario.description);
    QStringList places;
    for (const Scenario::Settings& s : m_scenario.settings)
        places << s.place;
    m_transcript.plain(QStringLiteral("  settings  %1, in %2")
                           .arg(places.isEmpty() ? QStringLiteral("none") : places.join(QStringLiteral(" + ")),
                                m_options.registryPath.isEmpty() ? QStringLiteral("a temporary store")
                                                                 : QStringLiteral("the store ") + m_options.registryPath));
    m_transcript.plain(QStringLiteral("  part      ") + part.describe());
    m_transcript.plain(QStringLiteral("  probe     %1 with tip%2 %3; active tip %4; backs off %5 mm after a touch")
                           .arg(probe.name(), tips.size() == 1 ? QString() : QStringLiteral("s"),
                                tips.join(QStringLiteral(", ")), probe.activeTip())
                           .arg(probe.backoff()));
    if (m_server)
        m_transcript.plain(QStringLiteral("  agent     in kestrine serve on a private bus; its trace %1").arg(m_server->tracePath()));
    for (const QString& note : m_options.headerNotes)
        m_transcript.plain(QStringLiteral("  ") + note);
    m_transcript.plain(QString());
}

void RunContext::buildRig()
{
    m_rig = SimPeers::makeRig();
    if (m_options.points)
        m_options.points->setPart(m_scenario.part);
    SimHost& host = m_rig.h();
    SimMachine& machine = m_rig.m();
    for (auto it = m_scenario.hostProperties.cbegin(); it != m_scenario.hostProperties.cend(); ++it)
        host.setProperty(it.key(), it.value());
    for (auto it = m_scenario.machineProperties.cbegin(); it != m_scenario.machineProperties.cend(); ++it)
        host.setMachineProperty(it.key(), it.value());
    host.setCompletionMode(SimHost::CompletionMode::Manual);
    machine.setInitializeResult(m_scenario.machine.initializeResult);
    for (auto it = m_scenario.machine.values.cbegin(); it != m_scenario.machine.values.cend(); ++it)
        machine.setValue(it.key(), it.value());
    m_rig.d().setInitializeResult(m_scenario.dataPortInitializeResult);

    m_controller = std::make_unique<SimController>(host, machine, VirtualPart(m_scenario.part), m_scenario.probe);
    SimController& c = *m_controller;
    c.learnAgentCommands();
    c.setAutoComplete(m_scenario.controller.autoComplete);
    c.setTimeScale(m_scenario.controller.timeScale);
    c.setScan(m_scenario.controller.scan);
    for (const SimController::Rule& r : m_scenario.controller.rules)
        c.addRule(r);
    c.setReady(m_scenario.machine.ready);
    c.setReadyStatuses(m_scenario.machine.readyStatuses);
    c.setMetric(m_scenario.machine.metric);
    c.setObserver(&m_transcript);
    c.attach();
    m_transcript.setController(m_controller.get());
    m_transcript.setHost(&host);

    host.observeCalls([this](const QString& member, ArgList& args, const Variant&) {
        if (member == QLatin1String("CommandAbortCurrent"))
            m_controller->noteAbort();
        if (HostAgents::HostAgent* caller = m_agents.agentOf(m_rig.h().caller())) {
            // The first thing an agent's Terminate does.
            if (member == QLatin1String("MonitorDetach"))
                caller->ending = true;
            if (member == QLatin1String("AgentComplete"))
                caller->completed = true;
        }
        m_transcript.hostCall(member, args);
    });
    m_rig.d().observeCalls([this](const QString& member, ArgList& args, const Variant& result) {
        if (member == QLatin1String("SendMeasurementResult")) {
            if (args[6].type() == VarType::Boolean)
                ++m_measured;
            else
                ++m_scanPoints;
            logPoint(args);
        }
        m_transcript.dataPortCall(member, args, result);
    });
    for (const InjectedFault& f : m_scenario.faults)
        f.arm(m_rig);
    if (m_options.traceSink) {
        CallTrace::instance().start(m_options.traceSink);
        m_traceStarted = true;
    }
}

// Into the point log, in the units the machine reports now (those the
// agent read the point in).
void RunContext::logPoint(ArgList& args)
{
    if (!m_options.points)
        return;
    auto number = [&args](int i) {
        try {
            return args[i].toDouble();
        } catch (const AutomationError&) {
            return std::nan("");
        }
    };
    PointLog::Point p;
    p.kind = args[6].type() == VarType::Boolean ? PointLog::Kind::Touch : PointLog::Kind::Scan;
    p.position = Vec3{number(0), number(1), number(2)};
    p.vector = Vec3{number(3), number(4), number(5)};
    p.metric = m_controller->isMetric();
    p.seconds = m_transcript.seconds();
    m_options.points->add(p);
}

void RunContext::startMachine()
{
    // The machine comes on line after its warm-up (or stays off line). The
    // warm-up starts when the agent first asks whether the machine is on
    // line, not here: with the agent in another process its start takes
    // longer, and a clock started here would show it a different machine.
    // The first look also tells the reader of the transcript what the agent
    // waits for while the machine is off line.
    const bool warmUp = m_scenario.machine.online && m_scenario.machine.warmUpMs > 0;
    m_controller->setOnline(m_scenario.machine.online && !warmUp);
    const int warmUpMs = int(std::lround(m_scenario.machine.warmUpMs * m_scenario.controller.timeScale));
    m_rig.m().setOnLineReadHook([this, warmUp, warmUpMs, started = false]() mutable {
        if (std::exchange(started, true))
            return;
        if (m_rig.m().value(QStringLiteral("MpOnLine")) != Variant(true))
            m_transcript.line(QStringLiteral("agent"), QStringLiteral("waiting for the machine to come on line"));
        if (warmUp)
            m_controller->goOnlineAfter(warmUpMs);
    });
}

// ---- The agents --------------------------------------------------------------------

int RunContext::startAgent()
{
    const std::size_t i = m_agents.create();
    m_agents.makeHostAgent(i);
    m_transcript.line(QStringLiteral("host"), QStringLiteral("creates Kestrine.Agent and calls Initialize"));
    const Variant result = m_agents.initialize(i);
    const int value = result.toInteger();
    // A refusing agent has run its Terminate already.
    if (value != -1)
        m_agents.hostAgent()->ending = true;
    m_transcript.line(QStringLiteral("host"), QStringLiteral("Initialize -> %1%2")
                                                  .arg(value)
                                                  .arg(value == -1 ? QStringLiteral(": the agent is live")
                                                                   : QStringLiteral(": the agent refused")));
    if (value == -1)
        announceProbe();
    return value;
}

void RunContext::announceProbe()
{
    if (!m_scenario.announceProbe)
        return;
    const Variant data = SafeArray::of({Variant(peers::HostEvent::TipSubCode::ProbeLoaded), Variant(m_scenario.probe.name())});
    m_transcript.line(QStringLiteral("host"), Transcript::describeEvent(peers::HostEvent::Tip, data));
    m_rig.h().raiseEvent(peers::HostEvent::Tip, data);
    QString why;
    if (remote() && !m_rig.h().settleEvent(peers::HostEvent::Tip, &why))
        m_transcript.line(QStringLiteral("run"), QStringLiteral("the agent's process did not take the probe event: ") + why);
}

void RunContext::endAgents(const QString& why)
{
    armServerWatch();
    m_agents.endAll(why);
    // Across processes an agent that ends by itself (a signal to its
    // server, a Terminate of its own) may still have its AgentComplete on
    // the way when the run fails on seeing it end: the host hears it before
    // it goes, within a bound, unless the server has gone.
    const QDeadlineTimer deadline(AgentCompleteMs);
    while (m_agents.awaitingCompletion() && m_server && m_server->serverProcessId() != 0 && !deadline.hasExpired())
        Apartment::pumpOnce(std::chrono::milliseconds(20));
}

// A server that hangs must not hold the run's end: once it is killed,
// the calls waiting for it fail.
void RunContext::armServerWatch()
{
    if (!m_server || m_serverWatch)
        return;
    m_serverWatch = std::make_unique<QTimer>();
    m_serverWatch->setSingleShot(true);
    QObject::connect(m_serverWatch.get(), &QTimer::timeout, [this] {
        if (!m_server)
            return;
        m_transcript.line(QStringLiteral("run"), QStringLiteral("the agent's server did not end; killed"));
        m_server->killServer();
    });
    m_serverWatch->start(FailKillMs);
}

// ---- The end ------------------------------------------------------------------------

void RunContext::teardown()
{
    if (m_controller) {
        m_controller->setObserver(nullptr);
        m_controller->detach();
    }
    if (m_rig.host) {
        m_rig.h().observeCalls(nullptr);
        m_rig.d().observeCalls(nullptr);
        m_rig.h().releaseAgent();
    }
    if (m_traceStarted)
        CallTrace::instance().stop();
    m_scheduler.stopTimers();
    m_agents.clear();
    m_controller.reset();
    // The transcript looks at the host's completion errors whenever it
    // prints; the host goes now.
    m_transcript.setController(nullptr);
    m_transcript.setHost(nullptr);
    m_rig = SimRig();
    if (m_server) {
        // The server ends once it has let go of the host's objects.
        m_serverWatch.reset();
        const platform::Status stopped = m_server->stop();
        if (!stopped.isOk())
            m_transcript.line(QStringLiteral("run"), stopped.message());
        m_server.reset();
        m_serverWatch.reset();  // a signal during stop() may have armed it again
    }
}

} // namespace kestrine::sim
