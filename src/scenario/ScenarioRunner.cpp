#include "scenario/ScenarioRunner.h"

#include "agent/Agent.h"
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "activation/ClassRegistration.h"
#include "activation/ClassTable.h"
#include "bus/ObjectBroker.h"
#include "automation/SafeArray.h"
#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "platform/RunFolder.h"
#include "platform/SignalWatch.h"
#include "registry/RegEntry.h"
#include "sim/SimController.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimHostContext.h"
#include "sim/SimMachine.h"
#include "sim/SimPeers.h"
#include "sim/SimServer.h"
#include "text/OperatorChannel.h"
#include "text/modStringRes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cmath>

namespace kestrine::sim {

using namespace automation;
using Step = Scenario::Step;

namespace {

// How often a waiting step looks at its condition again.
constexpr int PollMs = 2;
// How long a failed run waits for the agent's server before killing it.
constexpr int FailKillMs = 10000;

QString stepLabel(const Step& s)
{
    switch (s.kind) {
    case Step::Kind::Note: return QStringLiteral("note");
    case Step::Kind::Wait: return QStringLiteral("wait");
    case Step::Kind::WaitFor: return QStringLiteral("waitFor");
    case Step::Kind::Host: return QStringLiteral("host ") + s.text;
    case Step::Kind::DataPort: return QStringLiteral("dataport ") + s.text;
    case Step::Kind::Event: return QStringLiteral("event %1").arg(s.event);
    case Step::Kind::Touch: return QStringLiteral("touch");
    case Step::Kind::Complete: return QStringLiteral("complete");
    case Step::Kind::Machine: return QStringLiteral("machine");
    case Step::Kind::Fault: return QStringLiteral("fault");
    case Step::Kind::Expect: return QStringLiteral("expect");
    case Step::Kind::Settings: return QStringLiteral("settings");
    case Step::Kind::HostProperty: return QStringLiteral("hostProperty ") + s.text;
    case Step::Kind::Monitor: return QStringLiteral("monitor ") + s.text;
    case Step::Kind::SecondAgent: return QStringLiteral("host CreateSecondAgent");
    }
    return {};
}

// Registry-editor text on one line of the transcript, its header left out.
QString settingsLine(const QString& text)
{
    QStringList lines;
    for (const QString& l : text.split(u'\n')) {
        const QString t = l.trimmed();
        if (!t.isEmpty() && !t.startsWith(QLatin1String("Windows Registry Editor")) && t != QLatin1String("REGEDIT4"))
            lines << t;
    }
    return lines.join(QStringLiteral(" "));
}

QString conditionText(const Step& s)
{
    using C = Step::Condition;
    switch (s.condition) {
    case C::Ready: return QStringLiteral("the data port to hear SendCMMReady");
    case C::Measuring: return QStringLiteral("a measure command waiting for a touch");
    case C::Idle: return QStringLiteral("no command pending but a measure command");
    case C::Online: return QStringLiteral("the machine on line");
    case C::AgentComplete: return QStringLiteral("the host to hear AgentComplete");
    case C::Results: return QStringLiteral("%1 measured points at the data port").arg(s.count);
    case C::ScanPoints: return QStringLiteral("%1 scan points at the data port").arg(s.count);
    case C::Scans: return QStringLiteral("%1 finished scans").arg(s.count);
    case C::Calibrations: return QStringLiteral("%1 tip calibrations").arg(s.count);
    case C::Questions: return QStringLiteral("%1 operator questions").arg(s.count);
    case C::Touches: return QStringLiteral("%1 touches").arg(s.count);
    case C::Command: return QStringLiteral("the command \"%1\"").arg(s.text);
    }
    return {};
}

SimObject& faultTarget(SimRig& rig, Scenario::Fault::Object object)
{
    switch (object) {
    case Scenario::Fault::Object::Host: return rig.h();
    case Scenario::Fault::Object::Machine: return rig.m();
    case Scenario::Fault::Object::DataPort: return rig.d();
    }
    return rig.d();
}

QString callText(const QString& member, const std::vector<Variant>& args)
{
    return Transcript::callText(member, args);
}

} // namespace

// Everything one run holds; made by run(), gone when it returns.
struct ScenarioRunner::Run {
    Run(const Scenario& s, const Options& o)
        : scenario(s), options(o), transcript(o.output, o.detail)
    {
    }

    const Scenario& scenario;
    const Options& options;
    Transcript transcript;
    QElapsedTimer clock;

    // Named after this process, so that the next run removes it when this
    // one is killed (platform::RunFolder).
    platform::RunFolder folder{QStringLiteral("sim")};
    QString previousStorePath;
    QString previousTextFolder;
    bool storeSwitched = false;
    QString storePath;

    // With the agent in another process (options.server).
    std::unique_ptr<SimServer> server;
    std::unique_ptr<QTimer> serverWatch;
    ClassTable::Factory agentFactory;  // this process's, while the server's is used

    SimRig rig;
    std::unique_ptr<SimController> controller;
    bool traceStarted = false;

    // Every agent the host created, in the order it created them, each
    // initialized with a host context of its own (SimHost::contextFor), so
    // that the host knows which agent calls. The host works with the last
    // one that went live (the first until another does): host steps call
    // it, conditions and expectations look at it. Every agent that has not
    // ended is terminated when the run ends, however it ends.
    struct HostAgent {
        ObjectRef ref;           // empty once the host let go of it (refused)
        Agent* local = nullptr;  // the object itself, with the agent in this process
        // Seen from outside, what Agent::isTerminating() says: Terminate was
        // asked for or has begun (MonitorDetach), or Initialize refused.
        bool ending = false;
        bool completed = false;  // the host has heard its AgentComplete
        // What came before it was made, which conditions on the host's
        // agent leave out: SendCMMReady at the data port, commands posted.
        int readyBefore = 0;
        qsizetype postedBefore = 0;
    };
    std::vector<HostAgent> agents;
    std::size_t current = 0;  // the host's agent, in agents

    // Timers and queued callbacks live on this object: they go with it.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    std::unique_ptr<QTimer> poll;
    std::unique_ptr<QTimer> callWatch;
    std::unique_ptr<QTimer> runWatch;

    std::size_t stepIndex = 0;
    bool finished = false;
    bool ending = false;
    bool failed = false;
    int interruptedBy = 0;  // the signal that interrupted the run
    QString error;
    int measured = 0;
    int scanPoints = 0;

    // ---- Setup ---------------------------------------------------------------------

    QString prepareStore()
    {
        // The folders of earlier runs that were killed; never a live run's.
        platform::RunFolder::sweepStale(QStringLiteral("sim"));
        if (!folder.isValid())
            return QStringLiteral("no temporary folder for the run: ") + folder.errorString();
        const QString path = options.registryPath.isEmpty() ? folder.filePath(QStringLiteral("registry.db"))
                                                            : options.registryPath;
        storePath = QFileInfo(path).absoluteFilePath();
        previousStorePath = platform::RegistryStore::setDefaultPath(path);
        storeSwitched = true;
        const auto store = platform::RegistryStore::instance();
        if (!store->isOpen())
            return QStringLiteral("cannot open the settings store: ") + store->error();
        try {
            // Drive T: is the run's own folder; settings may map it elsewhere.
            RegEntry drives;
            drives.setDefaultRoot(QStringLiteral("SOFTWARE\\Kestrine"));
            drives.CreateKey(QStringLiteral("Drives"));
            drives.SetString(QStringLiteral("T:"), folder.path());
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
        for (const Scenario::Settings& s : scenario.settings) {
            const platform::RegFileStatus status = platform::RegFile::importText(*store, s.text);
            if (!status.isOk())
                return QStringLiteral("%1: %2").arg(s.place, status.toString());
        }
        return {};
    }

    void restoreProcess()
    {
        const QString agentProgId = QString::fromLatin1(ClassRegistration::AgentProgId);
        if (agentFactory && !ClassTable::instance().isRegistered(agentProgId))
            ClassTable::instance().registerClass(agentProgId, agentFactory);
        if (storeSwitched)
            platform::RegistryStore::setDefaultPath(previousStorePath);
        if (!options.programFolder.isEmpty())
            modStringRes::SetResProgramFolder(previousTextFolder);
    }

    void printHeader()
    {
        if (options.detail == Transcript::Detail::Quiet)
            return;
        const VirtualPart part(scenario.part);
        const SimProbe& probe = scenario.probe;
        QStringList tips;
        for (const SimProbe::Tip& t : probe.tips())
            tips << QStringLiteral("%1 (head A %2, B %3)").arg(t.name).arg(t.indexA).arg(t.indexB);
        transcript.plain(QStringLiteral("Kestrine simulation: ") + scenario.name);
        if (!scenario.description.isEmpty())
            transcript.plain(QStringLiteral("  ") + scenario.description);
        QStringList places;
        for (const Scenario::Settings& s : scenario.settings)
            places << s.place;
        transcript.plain(QStringLiteral("  settings  %1, in %2")
                             .arg(places.isEmpty() ? QStringLiteral("none") : places.join(QStringLiteral(" + ")),
                                  options.registryPath.isEmpty() ? QStringLiteral("a temporary store")
                                                                 : QStringLiteral("the store ") + options.registryPath));
        transcript.plain(QStringLiteral("  part      ") + part.describe());
        transcript.plain(QStringLiteral("  probe     %1 with tip%2 %3; active tip %4; backs off %5 mm after a touch")
                             .arg(probe.name(), tips.size() == 1 ? QString() : QStringLiteral("s"),
                                  tips.join(QStringLiteral(", ")), probe.activeTip())
                             .arg(probe.backoff()));
        if (server)
            transcript.plain(QStringLiteral("  agent     in kestrine serve on a private bus; its trace %1").arg(server->tracePath()));
        for (const QString& note : options.headerNotes)
            transcript.plain(QStringLiteral("  ") + note);
        transcript.plain(QString());
    }

    void buildRig()
    {
        rig = SimPeers::makeRig();
        if (options.points)
            options.points->setPart(scenario.part);
        SimHost& host = rig.h();
        SimMachine& machine = rig.m();
        for (auto it = scenario.hostProperties.cbegin(); it != scenario.hostProperties.cend(); ++it)
            host.setProperty(it.key(), it.value());
        for (auto it = scenario.machineProperties.cbegin(); it != scenario.machineProperties.cend(); ++it)
            host.setMachineProperty(it.key(), it.value());
        host.setCompletionMode(SimHost::CompletionMode::Manual);
        machine.setInitializeResult(scenario.machine.initializeResult);
        for (auto it = scenario.machine.values.cbegin(); it != scenario.machine.values.cend(); ++it)
            machine.setValue(it.key(), it.value());
        rig.d().setInitializeResult(scenario.dataPortInitializeResult);

        controller = std::make_unique<SimController>(host, machine, VirtualPart(scenario.part), scenario.probe);
        SimController& c = *controller;
        c.learnAgentCommands();
        c.setAutoComplete(scenario.controller.autoComplete);
        c.setTimeScale(scenario.controller.timeScale);
        c.setScan(scenario.controller.scan);
        for (const SimController::Rule& r : scenario.controller.rules)
            c.addRule(r);
        c.setReady(scenario.machine.ready);
        c.setReadyStatuses(scenario.machine.readyStatuses);
        c.setMetric(scenario.machine.metric);
        c.setObserver(&transcript);
        c.attach();
        transcript.setController(controller.get());
        transcript.setHost(&host);

        host.observeCalls([this](const QString& member, ArgList& args, const Variant&) {
            if (member == QLatin1String("CommandAbortCurrent"))
                controller->noteAbort();
            if (HostAgent* caller = agentOf(rig.h().caller())) {
                // The first thing an agent's Terminate does.
                if (member == QLatin1String("MonitorDetach"))
                    caller->ending = true;
                if (member == QLatin1String("AgentComplete"))
                    caller->completed = true;
            }
            transcript.hostCall(member, args);
        });
        rig.d().observeCalls([this](const QString& member, ArgList& args, const Variant& result) {
            if (member == QLatin1String("SendMeasurementResult")) {
                if (args[6].type() == VarType::Boolean)
                    ++measured;
                else
                    ++scanPoints;
                logPoint(args);
            }
            transcript.dataPortCall(member, args, result);
        });
        for (const Scenario::Fault& f : scenario.faults)
            armFault(f);
    }

    // Into the point log, in the units the machine reports now (those the
    // agent read the point in).
    void logPoint(ArgList& args)
    {
        if (!options.points)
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
        p.metric = controller->isMetric();
        p.seconds = transcript.seconds();
        options.points->add(p);
    }

    void armFault(const Scenario::Fault& f)
    {
        faultTarget(rig, f.object).failMember(f.member, AutomationError(f.number, f.source, f.description), f.times);
    }

    void teardown()
    {
        if (controller) {
            controller->setObserver(nullptr);
            controller->detach();
        }
        if (rig.host) {
            rig.h().observeCalls(nullptr);
            rig.d().observeCalls(nullptr);
            rig.h().releaseAgent();
        }
        if (traceStarted)
            CallTrace::instance().stop();
        poll.reset();
        callWatch.reset();
        runWatch.reset();
        context.reset();
        agents.clear();
        controller.reset();
        // The transcript looks at the host's completion errors whenever it
        // prints; the host goes now.
        transcript.setController(nullptr);
        transcript.setHost(nullptr);
        rig = SimRig();
        if (server) {
            // The server ends once it has let go of the host's objects.
            serverWatch.reset();
            const QString note = server->stop();
            if (!note.isEmpty())
                transcript.line(QStringLiteral("run"), note);
            server.reset();
            serverWatch.reset();  // a signal during stop() may have armed it again
        }
    }

    // ---- The agent's server --------------------------------------------------------

    bool remote() const { return options.server; }

    QString startServer()
    {
        // The agent must come from the server, not from this process's class
        // table; the registration is put back when the run ends.
        const QString agentProgId = QString::fromLatin1(ClassRegistration::AgentProgId);
        agentFactory = ClassTable::instance().factory(agentProgId);
        ClassTable::instance().unregisterClass(agentProgId);
        server = std::make_unique<SimServer>();
        SimServer::Setup setup;
        setup.executable = options.serverExecutable;
        setup.busAddress = options.serverBusAddress;
        setup.dataPortBusName = options.dataPortBusName;
        setup.storePath = storePath;
        setup.tracePath = options.serverTracePath;
        setup.traceFolder = folder.path();
        setup.operatorAnswers = scenario.operatorAnswers;
        const QString error = server->start(setup);
        if (!error.isEmpty())
            server.reset();
        return error;
    }

    int questionCount() const
    {
        return server ? server->operatorQuestions() : int(OperatorChannel::questions().size());
    }

    // ---- The agents ----------------------------------------------------------------

    const HostAgent* hostAgent() const { return current < agents.size() ? &agents[current] : nullptr; }
    HostAgent* hostAgent() { return current < agents.size() ? &agents[current] : nullptr; }

    HostAgent* agentOf(const ObjectRef& ref)
    {
        if (!ref)
            return nullptr;
        for (HostAgent& a : agents) {
            if (a.ref == ref)
                return &a;
        }
        return nullptr;
    }

    bool isEnding(const HostAgent& a) const { return a.local ? a.local->isTerminating() : a.ending; }
    // Whether the host's agent can be told apart as ending: it is in this
    // process, or its server tells the host.
    bool hasAgent() const
    {
        const HostAgent* a = hostAgent();
        return a && a->ref && (a->local || remote());
    }
    bool agentTerminating() const { return hasAgent() && isEnding(*hostAgent()); }
    bool agentEnded() const
    {
        const HostAgent* a = hostAgent();
        return a && (a->completed || agentTerminating());
    }

    // The host creates an agent by its ProgID; it is in `agents` from then on.
    std::size_t createAgent()
    {
        ObjectRef ref = createObject(QStringLiteral("Kestrine.Agent"));
        Agent* local = dynamic_cast<Agent*>(ref.get());
        agents.push_back(HostAgent{std::move(ref), local});
        agents.back().readyBefore = rig.d().readyCount();
        agents.back().postedBefore = rig.h().postedTexts().size();
        return agents.size() - 1;
    }

    // Initializes agent `i` with a host context of its own.
    Variant initialize(std::size_t i)
    {
        const ObjectRef agent = agents[i].ref;
        Variant ctx(rig.h().contextFor(agent));
        Variant dmd{QString()};
        Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
        return agent->call(u"Initialize", args);
    }

    int startAgent()
    {
        current = createAgent();
        transcript.line(QStringLiteral("host"), QStringLiteral("creates Kestrine.Agent and calls Initialize"));
        const Variant result = initialize(current);
        const int value = result.toInteger();
        // A refusing agent has run its Terminate already.
        if (value != -1)
            agents[current].ending = true;
        transcript.line(QStringLiteral("host"), QStringLiteral("Initialize -> %1%2")
                                                    .arg(value)
                                                    .arg(value == -1 ? QStringLiteral(": the agent is live")
                                                                     : QStringLiteral(": the agent refused")));
        if (value == -1)
            announceProbe();
        return value;
    }

    // The host tells an agent that has gone live which probe is loaded (tip
    // event 0), before its start-up runs.
    void announceProbe()
    {
        if (!scenario.announceProbe)
            return;
        const Variant data = SafeArray::of({Variant(std::int16_t(0)), Variant(scenario.probe.name())});
        transcript.line(QStringLiteral("host"), Transcript::describeEvent(6, data));
        rig.h().raiseEvent(6, data);
    }

    // Ends every agent of the host that has not ended, the host's own agent
    // first, from wherever the run is: inside a wait of any of them too,
    // whose loops all end on Terminate. An agent left live would hold the
    // run for ever when the run is nested in one of its waits.
    void endAgents(const QString& why)
    {
        armServerWatch();
        std::vector<std::size_t> order;
        if (current < agents.size())
            order.push_back(current);
        for (std::size_t i = agents.size(); i-- > 0;) {
            if (i != current)
                order.push_back(i);
        }
        for (std::size_t i : order) {
            HostAgent& a = agents[i];
            if (!a.ref || (!a.local && !remote()) || isEnding(a))
                continue;
            a.ending = true;
            const ObjectRef agent = a.ref;  // the list may change while Terminate runs
            transcript.line(QStringLiteral("host"), agents.size() == 1
                                                        ? QStringLiteral("Terminate (%1)").arg(why)
                                                        : QStringLiteral("Terminate agent %1 (%2)").arg(i + 1).arg(why));
            try {
                agent->call(u"Terminate");
            } catch (const AutomationError& e) {
                transcript.line(QStringLiteral("host"), QStringLiteral("Terminate failed: error %1: %2").arg(e.number()).arg(e.description()));
            }
        }
    }

    // A server that hangs must not hold the run's end: once it is killed,
    // the calls waiting for it fail.
    void armServerWatch()
    {
        if (!server || serverWatch)
            return;
        serverWatch = std::make_unique<QTimer>();
        serverWatch->setSingleShot(true);
        QObject::connect(serverWatch.get(), &QTimer::timeout, [this] {
            if (!server)
                return;
            transcript.line(QStringLiteral("run"), QStringLiteral("the agent's server did not end; killed"));
            server->killServer();
        });
        serverWatch->start(FailKillMs);
    }

    // ---- Scheduling ----------------------------------------------------------------

    void later(int ms, std::function<void()> action)
    {
        auto guarded = [this, action = std::move(action)] {
            if (finished)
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
        auto* timer = new QTimer(context.get());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, context.get(), [timer, guarded = std::move(guarded)] {
            timer->deleteLater();
            guarded();
        });
        timer->start(std::max(ms, 0));
    }

    QString currentPlace() const
    {
        if (stepIndex >= scenario.steps.size())
            return QStringLiteral("end of the steps");
        const Step& s = scenario.steps[stepIndex];
        return QStringLiteral("%1 (%2)").arg(s.path, stepLabel(s));
    }

    void fail(const QString& message)
    {
        if (failed || finished)
            return;
        failed = true;
        error = message;
        stop(QStringLiteral("FAILED: ") + message, QStringLiteral("the run failed"));
    }

    // A signal asked the run to end: the agent is ended the proper way, as
    // after a failure, and the run counts as interrupted whatever it was
    // doing. A run already ending (its last step done, or failed) ends as it
    // was going to, and is reported as interrupted all the same.
    void interrupt(int signalNumber)
    {
        if (interruptedBy != 0)
            return;
        interruptedBy = signalNumber;
        const QString why = QStringLiteral("interrupted by %1").arg(platform::SignalWatch::nameOf(signalNumber));
        error = why;
        if (finished) {
            // Ending already: an agent that is still live (the end of the
            // steps asks the host's agents once; a failure may have come
            // while another was starting) ends now.
            transcript.line(QStringLiteral("run"), why);
            endAgents(QStringLiteral("interrupted"));
            return;
        }
        stop(why, QStringLiteral("interrupted"));
    }

    // Stops the steps and ends the agent at once, from wherever the run is.
    void stop(const QString& line, const QString& why)
    {
        if (poll)
            poll->stop();
        if (callWatch)
            callWatch->stop();
        transcript.line(QStringLiteral("run"), line);
        // Finished first: the agent's shutdown wait runs the event loop, and
        // no step may go on meanwhile.
        finished = true;
        endAgents(why);
    }

    // Polls `done` until it holds (then runs `then`) or `timeoutMs` passes
    // (then the run fails, naming `what`).
    void waitUntil(std::function<bool()> done, int timeoutMs, const QString& what, std::function<void()> then,
                   bool failWhenAgentEnds = true)
    {
        if (done()) {
            then();
            return;
        }
        const qint64 deadline = clock.elapsed() + timeoutMs;
        poll = std::make_unique<QTimer>();
        poll->setInterval(PollMs);
        QObject::connect(poll.get(), &QTimer::timeout, context.get(),
                         [this, done = std::move(done), then = std::move(then), deadline, timeoutMs, what, failWhenAgentEnds] {
                             if (finished)
                                 return;
                             transcript.sync();
                             if (waitingForServer())
                                 return;  // looked at again on the next tick
                             if (done()) {
                                 poll->stop();
                                 then();
                                 return;
                             }
                             if (failWhenAgentEnds && agentEnded()) {
                                 fail(QStringLiteral("%1: the agent has ended; still waiting for %2").arg(currentPlace(), what));
                             } else if (clock.elapsed() >= deadline) {
                                 fail(QStringLiteral("%1: waited %2 ms for %3").arg(currentPlace()).arg(timeoutMs).arg(what));
                             }
                         });
        poll->start();
    }

    // ---- Steps ---------------------------------------------------------------------

    void nextStep()
    {
        if (finished)
            return;
        if (stepIndex >= scenario.steps.size()) {
            endRun();
            return;
        }
        const Step& s = scenario.steps[stepIndex];
        int delay = s.afterMs;
        if (s.atMs >= 0)
            delay = std::max<qint64>(delay, s.atMs - clock.elapsed());
        later(delay, [this, i = stepIndex] { runStepWhenFree(i); });
    }

    // With the agent in another process, this process serves the agent's
    // calls while it waits for the reply to one of its own; a step started
    // there would reach the agent nested in a call that, with the agent in
    // this process, would have run to its end first. Steps wait for the
    // reply instead.
    bool waitingForServer() const
    {
        if (!server)
            return false;
        const ObjectBroker* broker = ObjectBroker::processBroker();
        return broker && broker->connection() && broker->connection()->callsWaiting() > 0;
    }

    void runStepWhenFree(std::size_t i)
    {
        if (waitingForServer())
            later(PollMs, [this, i] { runStepWhenFree(i); });
        else
            runStep(i);
    }

    void finishStep()
    {
        ++stepIndex;
        nextStep();
    }

    void endRun()
    {
        if (ending)
            return;
        ending = true;
        finished = true;
        endAgents(QStringLiteral("end of the steps"));
    }

    void runStep(std::size_t i)
    {
        stepIndex = i;
        const Step& s = scenario.steps[i];
        switch (s.kind) {
        case Step::Kind::Note:
            transcript.heading(s.text);
            finishStep();
            break;
        case Step::Kind::Wait:
            later(s.count, [this] { finishStep(); });
            break;
        case Step::Kind::WaitFor:
            waitUntil([this, &s] { return conditionHolds(s); }, s.timeoutMs, conditionText(s), [this] { finishStep(); },
                      s.condition != Step::Condition::AgentComplete);
            break;
        case Step::Kind::Host:
        case Step::Kind::DataPort:
            if (s.async) {
                later(0, [this, &s] { callStep(s, false); });
                finishStep();
            } else {
                callStep(s, true);
            }
            break;
        case Step::Kind::Event:
            transcript.line(QStringLiteral("host"), Transcript::describeEvent(s.event, s.data));
            try {
                rig.h().raiseEvent(s.event, s.data);
            } catch (const AutomationError& e) {
                fail(QStringLiteral("%1: the host event failed: error %2: %3").arg(currentPlace()).arg(e.number()).arg(e.description()));
                return;
            }
            finishStep();
            break;
        case Step::Kind::Touch:
            touchAt(s, 0);
            break;
        case Step::Kind::Complete:
            completeSome(s, s.count);
            break;
        case Step::Kind::Machine:
            changeMachine(s);
            finishStep();
            break;
        case Step::Kind::Fault:
            transcript.line(QStringLiteral("run"), QStringLiteral("fault armed: %1.%2 raises error %3 (%4)")
                                                       .arg(faultObjectName(s.fault.object), s.fault.member)
                                                       .arg(s.fault.number)
                                                       .arg(s.fault.description));
            armFault(s.fault);
            finishStep();
            break;
        case Step::Kind::Settings: {
            transcript.line(QStringLiteral("run"), QStringLiteral("settings changed: ") + settingsLine(s.settingsText));
            const platform::RegFileStatus status
                = platform::RegFile::importText(*platform::RegistryStore::instance(), s.settingsText);
            if (!status.isOk()) {
                fail(QStringLiteral("%1: the settings do not import into the run's store: %2").arg(currentPlace(), status.toString()));
                return;
            }
            finishStep();
            break;
        }
        case Step::Kind::HostProperty:
            transcript.line(QStringLiteral("host"), QStringLiteral("property %1 = %2").arg(s.text, Transcript::valueText(s.value)));
            rig.h().setProperty(s.text, s.value);
            finishStep();
            break;
        case Step::Kind::Monitor:
            monitorStep(s);
            break;
        case Step::Kind::SecondAgent:
            secondAgentStep(s);
            break;
        case Step::Kind::Expect: {
            const QStringList wrong = unmet(s.expect);
            if (!wrong.isEmpty()) {
                fail(QStringLiteral("%1: %2").arg(currentPlace(), wrong.join(QStringLiteral("; "))));
                return;
            }
            transcript.line(QStringLiteral("run"), QStringLiteral("expectations met"));
            finishStep();
            break;
        }
        }
    }

    static QString faultObjectName(Scenario::Fault::Object o)
    {
        switch (o) {
        case Scenario::Fault::Object::Host: return QStringLiteral("host");
        case Scenario::Fault::Object::Machine: return QStringLiteral("machine");
        case Scenario::Fault::Object::DataPort: return QStringLiteral("dataport");
        }
        return {};
    }

    bool conditionHolds(const Step& s) const
    {
        using C = Step::Condition;
        const SimHost& host = rig.h();
        switch (s.condition) {
        // From the host's agent: an agent that ended before it was ready too.
        case C::Ready: return rig.d().readyCount() > (hostAgent() ? hostAgent()->readyBefore : 0);
        // Waiting for a touch means the measure command is the machine's
        // current command: a mode command posted ahead of it ("MN") is done.
        case C::Measuring: {
            const auto current = host.pendingCommand();
            return controller->measureCommand() != 0 && current && current->id == controller->measureCommand();
        }
        case C::Idle: return host.pendingCount() == (controller->measureCommand() != 0 ? 1 : 0) && !controller->isScanning();
        case C::Online: return rig.m().value(QStringLiteral("MpOnLine")) == Variant(true);
        case C::AgentComplete: return hostAgent() && hostAgent()->completed;
        case C::Results: return measured >= s.count;
        case C::ScanPoints: return scanPoints >= s.count;
        case C::Scans: return controller->scansFinished() >= s.count;
        case C::Calibrations: return controller->calibrations() >= s.count;
        case C::Questions: return questionCount() >= s.count;
        case C::Touches: return controller->touchCount() >= s.count;
        case C::Command: return host.postedTexts().mid(hostAgent() ? hostAgent()->postedBefore : 0).contains(s.text);
        }
        return false;
    }

    void callStep(const Step& s, bool wait)
    {
        const bool host = s.kind == Step::Kind::Host;
        const QString who = host ? QStringLiteral("host") : QStringLiteral("dataport");
        transcript.line(who, callText(s.text, s.args));
        if (wait)
            watchCall(s);
        std::vector<Variant> values = s.args;
        std::vector<Arg> args;
        for (Variant& v : values)
            args.push_back(Arg::byRef(v));
        Variant result;
        std::optional<AutomationError> error;
        try {
            if (host) {
                HostAgent* a = hostAgent();
                const ObjectRef agent = a ? a->ref : ObjectRef();
                if (!agent)
                    throw AutomationError::objectNotSet(QStringLiteral("Agent.") + s.text);
                if (s.text.compare(QLatin1String("Terminate"), Qt::CaseInsensitive) == 0)
                    a->ending = true;
                CallTrace::PartyScope scope(Party::Host);
                result = agent->call(s.text, args);
            } else {
                result = rig.d().request(s.text, args);
            }
        } catch (const AutomationError& e) {
            error = e;
        }
        if (wait)
            callWatch.reset();
        if (finished)
            return;  // the run failed or ended while the call ran

        if (error) {
            transcript.line(who, QStringLiteral("%1 failed: error %2 (%3): %4")
                                     .arg(s.text)
                                     .arg(error->number())
                                     .arg(error->source(), error->description()));
            if (!s.expectError || *s.expectError != error->number()) {
                fail(QStringLiteral("%1: error %2 (%3): %4").arg(currentPlace()).arg(error->number()).arg(error->source(), error->description()));
                return;
            }
        } else {
            if (!result.isEmpty())
                transcript.line(who, QStringLiteral("%1 -> %2").arg(s.text, Transcript::valueText(result)));
            if (s.expectError) {
                fail(QStringLiteral("%1: expected error %2, but the call succeeded").arg(currentPlace()).arg(*s.expectError));
                return;
            }
            if (s.expectResult && !(result == *s.expectResult)) {
                fail(QStringLiteral("%1: returned %2, expected %3")
                         .arg(currentPlace(), Transcript::valueText(result), Transcript::valueText(*s.expectResult)));
                return;
            }
        }
        if (wait)
            finishStep();
    }

    // The host calls the monitor the agent attached, as it would for an
    // event: any member, any arguments. Errors are the call's result, as
    // for the host's other calls.
    void monitorStep(const Step& s)
    {
        const HostAgent* a = hostAgent();
        const ObjectRef monitor = a ? rig.h().monitorOf(a->ref) : ObjectRef();
        if (!monitor) {
            fail(QStringLiteral("%1: no monitor is attached to the host").arg(currentPlace()));
            return;
        }
        transcript.line(QStringLiteral("host"), QStringLiteral("monitor ") + callText(s.text, s.args));
        watchCall(s);
        std::vector<Variant> values = s.args;
        std::vector<Arg> args;
        for (Variant& v : values)
            args.push_back(Arg::byRef(v));
        Variant result;
        std::optional<AutomationError> error;
        try {
            CallTrace::PartyScope scope(Party::Host);
            result = s.property ? monitor->get(s.text) : monitor->call(s.text, args);
        } catch (const AutomationError& e) {
            error = e;
        }
        callWatch.reset();
        if (!finished)
            checkResult(s, QStringLiteral("host"), result, error);
    }

    // Another agent, created by the same host and initialized with a
    // context of its own. While an agent is live, there is one live agent
    // per process: Initialize refuses it, the host lets go of it again
    // (after Terminate, as a host does with an agent that refused) and its
    // agent goes on. Once the host's agent has ended, the new one goes live
    // and is the host's agent from then on.
    void secondAgentStep(const Step& s)
    {
        transcript.line(QStringLiteral("host"), QStringLiteral("creates a second Kestrine.Agent and calls Initialize"));
        watchCall(s);
        Variant result;
        std::optional<AutomationError> error;
        std::size_t i = agents.size();
        try {
            CallTrace::PartyScope scope(Party::Host);
            i = createAgent();
            result = initialize(i);
            if (result.toInteger() != -1) {
                agents[i].ending = true;
                const ObjectRef refused = std::exchange(agents[i].ref, ObjectRef());
                agents[i].local = nullptr;
                refused->call(u"Terminate");
            }
        } catch (const AutomationError& e) {
            error = e;
        }
        callWatch.reset();
        if (finished)
            return;
        if (!error) {
            const bool live = result.toInteger() == -1;
            const bool firstGoesOn = hasAgent() && !agentEnded();
            if (live)
                current = i;
            transcript.line(QStringLiteral("host"), QStringLiteral("second agent: Initialize -> %1: %2")
                                                        .arg(Transcript::valueText(result),
                                                             live ? (firstGoesOn ? QStringLiteral("it is live too")
                                                                                 : QStringLiteral("it is live; the host works with it"))
                                                                  : QStringLiteral("refused, the first agent goes on")));
            result = Variant(std::int16_t(result.toInteger()));
            if (live) {
                try {
                    announceProbe();
                } catch (const AutomationError& e) {
                    error = e;
                }
            }
        }
        checkResult(s, QStringLiteral("host"), result, error);
    }

    // What a call step expects of its result; finishes the step or fails.
    void checkResult(const Step& s, const QString& who, const Variant& result, const std::optional<AutomationError>& error)
    {
        if (error) {
            transcript.line(who, QStringLiteral("%1 failed: error %2 (%3): %4")
                                     .arg(s.text)
                                     .arg(error->number())
                                     .arg(error->source(), error->description()));
            if (!s.expectError || *s.expectError != error->number()) {
                fail(QStringLiteral("%1: error %2 (%3): %4").arg(currentPlace()).arg(error->number()).arg(error->source(), error->description()));
                return;
            }
        } else {
            if (s.kind == Step::Kind::Monitor && !result.isEmpty())
                transcript.line(who, QStringLiteral("%1 -> %2").arg(s.text, Transcript::valueText(result)));
            if (s.expectError) {
                fail(QStringLiteral("%1: expected error %2, but the call succeeded").arg(currentPlace()).arg(*s.expectError));
                return;
            }
            if (s.expectResult && !(result == *s.expectResult)) {
                fail(QStringLiteral("%1: returned %2, expected %3")
                         .arg(currentPlace(), Transcript::valueText(result), Transcript::valueText(*s.expectResult)));
                return;
            }
        }
        finishStep();
    }

    // A call step that has not returned within its timeout fails the run,
    // which ends the agents, and so the call. Stopped by callWatch.reset().
    void watchCall(const Step& s)
    {
        callWatch = std::make_unique<QTimer>();
        callWatch->setSingleShot(true);
        QObject::connect(callWatch.get(), &QTimer::timeout, context.get(), [this, &s] {
            fail(QStringLiteral("%1: the call has not returned after %2 ms").arg(currentPlace()).arg(s.timeoutMs));
        });
        callWatch->start(s.timeoutMs);
    }

    void touchAt(const Step& s, std::size_t k)
    {
        if (k >= s.touches.size()) {
            finishStep();
            return;
        }
        const SurfacePoint target = s.touches[k];
        // The probe travels to the point at the machine's speed.
        const Vec3 approach = target.point + target.normal * controller->probe().backoff();
        const double mm = (approach - controller->probe().position()).length();
        const double ms = std::clamp(mm / scenario.controller.travelSpeed * 1000.0, 10.0, 400.0);
        const int travel = int(std::lround(ms * scenario.controller.timeScale));
        later(travel, [this, &s, k, target] {
            waitUntil([this] { return controller->measureCommand() != 0; }, s.timeoutMs,
                      QStringLiteral("a measure command waiting for a touch"), [this, &s, k, target] {
                          const qint32 id = controller->measureCommand();
                          const int results = measured;
                          const int errors = rig.h().completionErrors();
                          const double backoff = controller->probe().backoff();
                          if (s.backoff)
                              controller->probe().setBackoff(*s.backoff);
                          transcript.detailLine(QStringLiteral("probe"),
                                                QStringLiteral("touches the %1 at %2 mm").arg(target.feature,
                                                    Transcript::triple(target.point.x, target.point.y, target.point.z, 3)));
                          controller->touch(target);
                          controller->probe().setBackoff(backoff);
                          // With manual completions the "CP" after the touch
                          // waits for a step of its own: the touch is done when
                          // the measure command is reported.
                          const bool manual = !controller->isAutoComplete();
                          waitUntil(
                              [this, id, results, errors, manual] {
                                  if (manual)
                                      return !rig.h().isPending(id);
                                  return measured > results || rig.h().completionErrors() > errors
                                      || controller->measureCommand() > id || agentEnded();
                              },
                              s.timeoutMs, QStringLiteral("the agent's answer to the touch"),
                              [this, &s, k] { touchAt(s, k + 1); }, false);
                      });
        });
    }

    void completeSome(const Step& s, int left)
    {
        if (left <= 0) {
            finishStep();
            return;
        }
        auto taken = std::make_shared<qint32>(0);
        waitUntil([this, taken] { return (*taken = controller->completeNext()) != 0; }, s.timeoutMs,
                  QStringLiteral("a command to complete"), [this, &s, left, taken] {
                      // On when the host has reported it, so that what the
                      // command caused comes before the next step.
                      waitUntil([this, taken] { return !rig.h().isPending(*taken); }, s.timeoutMs,
                                QStringLiteral("the completion of command #%1").arg(*taken),
                                [this, &s, left] { completeSome(s, left - 1); });
                  });
    }

    void changeMachine(const Step& s)
    {
        const Scenario::Machine& m = s.machine;
        QStringList said;
        if (s.machineFields.contains(QLatin1String("online"))) {
            controller->setOnline(m.online);
            said << (m.online ? QStringLiteral("on line") : QStringLiteral("off line"));
        }
        if (s.machineFields.contains(QLatin1String("ready"))) {
            controller->setReady(m.ready);
            controller->setReadyStatuses(m.readyStatuses);
            said << (m.ready ? QStringLiteral("ready") : QStringLiteral("not ready"));
        }
        if (s.machineFields.contains(QLatin1String("units"))) {
            controller->setMetric(m.metric);
            said << (m.metric ? QStringLiteral("millimetres") : QStringLiteral("inches"));
        }
        for (auto it = m.values.cbegin(); it != m.values.cend(); ++it) {
            rig.m().setValue(it.key(), it.value());
            said << QStringLiteral("%1 = %2").arg(it.key(), Transcript::valueText(it.value()));
        }
        transcript.line(QStringLiteral("machine"), said.join(QStringLiteral(", ")));
    }

    QStringList unmet(const Scenario::Expectations& e) const
    {
        QStringList wrong;
        auto count = [&](const char* what, const std::optional<int>& expected, int actual) {
            if (expected && *expected != actual)
                wrong << QStringLiteral("%1 %2, expected %3").arg(QLatin1StringView(what)).arg(actual).arg(*expected);
        };
        const SimHost& host = rig.h();
        const SimDataPort& port = rig.d();
        count("measured points", e.results, measured);
        count("scan points", e.scanPoints, scanPoints);
        count("operator questions", e.questions, questionCount());
        count("SendCMMReady", e.ready, port.readyCount());
        count("AgentComplete", e.agentComplete, host.agentCompleteCount());
        count("completion errors", e.completionErrors, host.completionErrors());
        count("touches", e.touches, controller->touchCount());
        count("tip calibrations", e.calibrations, controller->calibrations());
        if (e.aborted) {
            const auto args = host.agentCompleteArgs();
            if (args.empty())
                wrong << QStringLiteral("no AgentComplete yet");
            else if (args.back() != Variant(*e.aborted))
                wrong << QStringLiteral("AgentComplete(%1), expected %2").arg(Transcript::valueText(args.back()),
                                                                             *e.aborted ? QStringLiteral("True") : QStringLiteral("False"));
        }
        if (e.metric && remote())
            wrong << QStringLiteral("the agent's units cannot be checked with the agent in another process");
        const Agent* agent = hostAgent() ? hostAgent()->local : nullptr;
        if (e.metric && agent && agent->isMetric() != *e.metric)
            wrong << QStringLiteral("the agent's units are %1").arg(agent->isMetric() ? QStringLiteral("metric") : QStringLiteral("inch"));
        if (e.measuring && (controller->measureCommand() != 0) != *e.measuring)
            wrong << (*e.measuring ? QStringLiteral("no measure command waits") : QStringLiteral("a measure command waits"));
        if (e.commands) {
            const QStringList posted = host.postedTexts();
            qsizetype at = 0;
            for (const QString& c : *e.commands) {
                const qsizetype found = posted.indexOf(c, at);
                if (found < 0) {
                    wrong << QStringLiteral("command \"%1\" not posted (in that order)").arg(c);
                    break;
                }
                at = found + 1;
            }
        }
        const auto& tips = port.tipInfos();
        if (e.tipName && (tips.empty() || tips.back().name != Variant(*e.tipName)))
            wrong << QStringLiteral("last tip information %1, expected \"%2\"")
                         .arg(tips.empty() ? QStringLiteral("none") : Transcript::valueText(tips.back().name), *e.tipName);
        if (e.tipRadius) {
            double radius = std::nan("");
            try {
                if (!tips.empty())
                    radius = tips.back().radius.toDouble();
            } catch (const AutomationError&) {
            }
            if (!(std::abs(radius - *e.tipRadius) <= 1e-9 * std::max(1.0, std::abs(*e.tipRadius))))
                wrong << QStringLiteral("last tip radius %1, expected %2").arg(radius).arg(*e.tipRadius);
        }
        const auto& datums = port.datumInfos();
        if (e.datumInfo && (datums.empty() || datums.back() != Variant(*e.datumInfo)))
            wrong << QStringLiteral("last datum information %1, expected \"%2\"")
                         .arg(datums.empty() ? QStringLiteral("none") : Transcript::valueText(datums.back()), *e.datumInfo);
        const auto& planes = port.workingPlanes();
        if (e.workingPlane && (planes.empty() || planes.back() != Variant(std::int16_t(*e.workingPlane))))
            wrong << QStringLiteral("last working plane %1, expected %2")
                         .arg(planes.empty() ? QStringLiteral("none") : Transcript::valueText(planes.back()))
                         .arg(*e.workingPlane);
        if (e.programInformationFile && host.programInformationFile() != *e.programInformationFile)
            wrong << QStringLiteral("program information file \"%1\", expected \"%2\"")
                         .arg(host.programInformationFile(), *e.programInformationFile);
        return wrong;
    }

    void summary(const Outcome& o)
    {
        auto row = [this](const char* what, const QString& value) {
            transcript.plain(QStringLiteral("  %1%2").arg(QLatin1StringView(what), -20).arg(value));
        };
        transcript.plain(QString());
        transcript.plain(QStringLiteral("Summary"));
        row("measured points", QString::number(o.measuredPoints));
        row("scan points", QStringLiteral("%1 forwarded to the data port (%2 scan%3)")
                               .arg(o.scanPoints)
                               .arg(o.scans)
                               .arg(o.scans == 1 ? QString() : QStringLiteral("s")));
        row("tip calibrations", QString::number(o.calibrations));
        row("operator questions", QString::number(o.questions));
        row("commands posted", QStringLiteral("%1 (%2 aborted)").arg(o.commands.size()).arg(o.abortedCommands));
        if (o.completionErrors > 0)
            row("completion errors", QString::number(o.completionErrors));
        QString ended;
        if (o.agentCompleteArgs.empty())
            ended = QStringLiteral("no AgentComplete");
        else
            ended = QStringLiteral("AgentComplete(%1)%2")
                        .arg(Transcript::valueText(o.agentCompleteArgs.front()),
                             o.agentCompleteArgs.size() == 1 ? QStringLiteral(" once")
                                                              : QStringLiteral(" %1 times").arg(o.agentCompleteArgs.size()));
        row("agent", ended);
        row("run", QStringLiteral("%1 s, exit status %2%3")
                       .arg(o.seconds, 0, 'f', 1)
                       .arg(o.exitStatus)
                       .arg(o.error.isEmpty() ? QString() : QStringLiteral(": ") + o.error));
    }
};

ScenarioRunner::ScenarioRunner(Scenario scenario, Options options)
    : m_scenario(std::move(scenario)), m_options(std::move(options))
{
}

ScenarioRunner::~ScenarioRunner() = default;

void ScenarioRunner::interrupt(int signalNumber)
{
    if (m_run)
        m_run->interrupt(signalNumber);
    else if (m_pendingSignal == 0)
        m_pendingSignal = signalNumber;
}

ScenarioRunner::Outcome ScenarioRunner::run()
{
    m_run = std::make_unique<Run>(m_scenario, m_options);
    Run& r = *m_run;
    Outcome outcome;
    r.clock.start();
    if (m_pendingSignal != 0)
        r.interruptedBy = m_pendingSignal;

    // ---- Setup: nothing of the agent runs until this has succeeded. -------------------
    const QString setupError = r.prepareStore();
    if (!setupError.isEmpty()) {
        r.restoreProcess();
        outcome.exitStatus = 2;
        outcome.error = setupError;
        m_run.reset();
        return outcome;
    }
    if (!m_options.programFolder.isEmpty()) {
        r.previousTextFolder = modStringRes::ResProgramFolder();
        modStringRes::SetResProgramFolder(m_options.programFolder);
    }
    OperatorChannel::setScriptedAnswers(m_scenario.operatorAnswers);
    OperatorChannel::clearQuestions();
    if (m_options.server) {
        const QString serverError = r.startServer();
        if (!serverError.isEmpty()) {
            r.restoreProcess();
            outcome.exitStatus = 2;
            outcome.error = serverError;
            m_run.reset();
            return outcome;
        }
    }

    r.printHeader();
    r.buildRig();
    if (m_options.traceSink) {
        CallTrace::instance().start(m_options.traceSink);
        r.traceStarted = true;
    }
    r.transcript.start();

    // The machine comes on line after its warm-up (or stays off line). The
    // warm-up starts when the agent first asks whether the machine is on
    // line, not here: with the agent in another process its start takes
    // longer, and a clock started here would show it a different machine.
    // The first look also tells the reader of the transcript what the agent
    // waits for while the machine is off line.
    const bool warmUp = m_scenario.machine.online && m_scenario.machine.warmUpMs > 0;
    r.controller->setOnline(m_scenario.machine.online && !warmUp);
    const int warmUpMs = int(std::lround(m_scenario.machine.warmUpMs * m_scenario.controller.timeScale));
    r.rig.m().setOnLineReadHook([&r, warmUp, warmUpMs, started = false]() mutable {
        if (std::exchange(started, true))
            return;
        if (r.rig.m().value(QStringLiteral("MpOnLine")) != Variant(true))
            r.transcript.line(QStringLiteral("agent"), QStringLiteral("waiting for the machine to come on line"));
        if (warmUp)
            r.controller->goOnlineAfter(warmUpMs);
    });

    // The whole run has a deadline, wherever it is when it passes.
    r.runWatch = std::make_unique<QTimer>();
    r.runWatch->setSingleShot(true);
    QObject::connect(r.runWatch.get(), &QTimer::timeout, r.context.get(), [&r, this] {
        r.fail(QStringLiteral("the run took longer than its timeout of %1 ms (at %2)").arg(m_scenario.timeoutMs).arg(r.currentPlace()));
    });
    r.runWatch->start(m_scenario.timeoutMs);

    if (r.interruptedBy != 0) {
        // Interrupted before the agent was created: nothing to end.
        r.finished = true;
        r.error = QStringLiteral("interrupted by %1").arg(platform::SignalWatch::nameOf(r.interruptedBy));
        r.transcript.line(QStringLiteral("run"), r.error);
    }
    try {
        if (!r.finished)
            outcome.initializeResult = r.startAgent();
    } catch (const AutomationError& e) {
        r.fail(QStringLiteral("Initialize failed: error %1: %2").arg(e.number()).arg(e.description()));
    }
    if (!r.finished && outcome.initializeResult != -1)
        r.fail(QStringLiteral("the agent refused to start (Initialize returned %1)").arg(outcome.initializeResult));

    if (!r.finished)
        r.nextStep();
    while (!r.finished)
        Apartment::pumpOnce(std::chrono::milliseconds(50));

    // The agents end with the run: a failure or the last step has asked for
    // Terminate; make sure it ran (a Terminate of an agent's own counts).
    r.endAgents(QStringLiteral("end of the run"));
    r.transcript.sync();

    outcome.exitStatus = r.interruptedBy != 0 ? platform::SignalWatch::exitStatusFor(r.interruptedBy) : r.failed ? 1 : 0;
    outcome.interrupted = r.interruptedBy != 0;
    outcome.error = r.error;
    outcome.seconds = r.transcript.seconds();
    outcome.measuredPoints = r.measured;
    outcome.scanPoints = r.scanPoints;
    outcome.scans = r.controller->scansFinished();
    outcome.calibrations = r.controller->calibrations();
    outcome.touches = r.controller->touchCount();
    outcome.questions = r.questionCount();
    outcome.readyCount = r.rig.d().readyCount();
    outcome.completionErrors = r.rig.h().completionErrors();
    outcome.commands = r.rig.h().postedTexts();
    outcome.agentCompleteArgs = r.rig.h().agentCompleteArgs();
    outcome.abortedCommands = r.controller->abortedCount();
    r.summary(outcome);

    r.teardown();
    r.restoreProcess();
    m_run.reset();
    return outcome;
}

} // namespace kestrine::sim
