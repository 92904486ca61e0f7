// A host application for Kestrine, in C++, over D-Bus.
//
// It plays every part around the agent that a measuring program plays: the
// host context the agent posts its machine commands to, a stand-in for the
// machine (the machine data object "Dravmor.Dravmor" and the controller
// behind the command channel), and the messenger data port
// ("Pellow.OleDataPort") that receives the measured points. The agent runs
// in `kestrine serve`; this program creates it through the server's class
// factory, brings the machine into service, takes three touches, prints each
// point, and ends the agent.
//
// Design notes
// ------------
// Re-entrancy. A call to the agent returns only when its reply is in, and the
// agent's calls to our objects are served inside that wait. So a completion
// is never reported from inside one of the agent's calls (CommandPost above
// all): every completion goes out from the event loop, one at a time, the
// next one only after the agent has answered the previous one, so that the
// machine values a completion sets are the ones the agent reads for it.
//
// No exception crosses the event loop: every timer callback runs guarded()
// and turns an error into the run's failure.
//
// States of the run: connecting -> starting (Initialize returned True) ->
// measuring (SendCMMReady) -> ending (three points; Terminate) -> done, or
// failed from any of them. Every wait has a deadline (--timeout).
//
// Exit status: 0 the run went as expected, 1 it did not (the reason is the
// last line on standard error), 2 a bad command line.
#include <kestrine/client/Session.h>

#include <QCoreApplication>
#include <QTimer>

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <vector>

using namespace kestrine::client;
using namespace std::chrono_literals;

namespace {

using Point = std::array<double, 3>;

constexpr std::array<Point, 3> Touches{{{12.0, 12.0, 40.0}, {12.0, 68.0, 40.0}, {48.0, 40.0, 40.0}}};
constexpr int TouchDelayMs = 100;
constexpr int CommandTimeMs = 5;

struct Options {
    QString address;
    QString name = QStringLiteral("org.kestrine.example.CppHost");
    QString server = QString::fromLatin1(Session::ServerBusName);
    std::chrono::milliseconds timeout = 60s;
    bool verbose = false;
};

class Run;

// The machine stand-in: the machine data object the agent reads, and the
// controller that carries out the commands posted through the host context
// and leaves their results here. Effects at a command's completion (each
// sets S0 = 0 first): "#%B62,2" S0D = "%0" (ready); "GT" S0D = the active
// tip; "GT " tip selects it; "M9" S7, S8 = the head angles; "CP"
// s(2..4, 0) = the probe's position. A touch on the armed measure command
// sets s(2..4, 0) to the touched point, and the probe backs off BackOff mm
// along Z.
class Machine : public Dispatch {
public:
    static constexpr double BackOff = 2.0;

    Machine() : Dispatch(Party::Machine) {}
    QString typeName() const override { return QStringLiteral("Dravmor"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{
            M::method<Machine>("Initialize", 2, 2, [](Machine& m, ArgList&) -> Variant {
                m.initialized = true;
                return Variant(true);
            }),
            M::getter<Machine>("MpOnLine", [](Machine&, ArgList&) -> Variant { return Variant(true); }),
            M::getter<Machine>("S0", [](Machine& m, ArgList&) -> Variant { return Variant(m.s0); }),
            M::getter<Machine>("S0D", [](Machine& m, ArgList&) -> Variant { return Variant(m.s0d); }),
            M::getter<Machine>("S7", [](Machine& m, ArgList&) -> Variant { return Variant(m.s7); }),
            M::getter<Machine>("S8", [](Machine& m, ArgList&) -> Variant { return Variant(m.s8); }),
            M::getter<Machine>("s1", [](Machine&, ArgList&) -> Variant { return Variant(0.0); }),
            M::getter<Machine>("s", [](Machine& m, ArgList& x) -> Variant {
                const auto found = m.results.find({x[0].toLong(), x[1].toLong()});
                return Variant(found == m.results.end() ? 0.0 : found->second);
            }, 2),
        };
        return table;
    }

    void apply(const QString& text)
    {
        s0 = 0;
        if (text == QLatin1String("#%B62,2")) {
            s0d = QStringLiteral("%0");
        } else if (text == QLatin1String("GT")) {
            s0d = QStringLiteral("T1");
        } else if (text.startsWith(QLatin1String("GT "))) {
            s0d = text.mid(3);
        } else if (text == QLatin1String("M9")) {
            s7 = 45.0;
            s8 = 90.0;
        } else if (text == QLatin1String("CP")) {
            setPoint(position);
        }
    }

    void touch(const Point& p)
    {
        setPoint(p);
        position = {p[0], p[1], p[2] + BackOff};
    }

    bool initialized = false;

private:
    void setPoint(const Point& p)
    {
        for (int i = 0; i < 3; ++i)
            results[{i + 2, 0}] = p[std::size_t(i)];
    }

    std::int16_t s0 = 0;
    QString s0d;
    double s7 = 0, s8 = 0;
    std::map<std::pair<int, int>, double> results;
    Point position{0.0, 0.0, 100.0};
};

// The messenger data port: tells the run what the agent sends.
class DataPort : public Dispatch {
public:
    explicit DataPort(Run& run) : Dispatch(Party::DataPort), m_run(run) { ++s_live; }
    ~DataPort() override { --s_live; }
    QString typeName() const override { return QStringLiteral("OleDataPort"); }
    const MemberTable& members() const override;

    static inline int s_live = 0;

private:
    Run& m_run;
    ObjectRef m_agent;
};

// The host context handed to Agent.Initialize.
class HostContext : public Dispatch {
public:
    explicit HostContext(Run& run) : Dispatch(Party::Host), m_run(run) {}
    QString typeName() const override { return QStringLiteral("HostContext"); }
    const MemberTable& members() const override;

private:
    Run& m_run;
    QString m_informationFile;
};

class Run {
public:
    Run(Session& session, const Options& options)
        : m_session(session), m_options(options), machine(new Machine), host(new HostContext(*this))
    {
    }

    void say(const QString& text) { std::printf("%s\n", qPrintable(text)); std::fflush(stdout); }
    void note(const QString& text) { if (m_options.verbose) say(QStringLiteral("  ") + text); }

    void fail(const QString& why)
    {
        if (failure.isEmpty())
            failure = why;
    }
    bool failed() const { return !failure.isEmpty(); }

    // A callback from the event loop that never lets an exception out.
    template <typename F>
    auto guarded(F f)
    {
        return [this, f] {
            try {
                f();
            } catch (const AutomationError& e) {
                fail(QStringLiteral("error %1 (%2): %3").arg(e.number()).arg(e.source(), e.description()));
            } catch (const std::exception& e) {
                fail(QStringLiteral("internal error: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        };
    }

    // ---- the command channel ------------------------------------------------

    std::int32_t post(const QString& text)
    {
        const std::int32_t id = m_nextId++;
        m_pending[id] = text;
        note(QStringLiteral("-> %1 (#%2)").arg(text).arg(id));
        if (text.startsWith(QLatin1String("QQ $CR"))) {
            // One measurement at a time: the older one ends without a point.
            if (m_pending.count(m_measureId))
                due(m_measureId);
            m_measureId = id;
            planTouch();
        } else {
            QTimer::singleShot(CommandTimeMs, guarded([this, id] { due(id); }));
        }
        return id;
    }

    // The running command is the oldest one not yet reported; it ends now.
    void abortCurrent()
    {
        note(QStringLiteral("CommandAbortCurrent"));
        if (!m_pending.empty())
            due(m_pending.begin()->first);
    }

    // ---- the data port's news -----------------------------------------------

    void cmmReady()
    {
        m_cmmReady = true;
        say(QStringLiteral("machine ready (SendCMMReady); taking three touches"));
        planTouch();
    }

    void result(ArgList& x)
    {
        const std::size_t n = points.size() + 1;
        if (n > Touches.size()) {
            fail(QStringLiteral("a measurement result after the last touch"));
            return;
        }
        Point touched;
        Point difference;
        for (int i = 0; i < 6; ++i) {
            if (x[i].type() != VarType::Double) {
                fail(QStringLiteral("result %1: argument %2 is %3, not a Double").arg(n).arg(i + 1).arg(x[i].debugText()));
                return;
            }
            (i < 3 ? touched : difference)[std::size_t(i % 3)] = x[i].rawDouble();
        }
        if (x[6].type() != VarType::Boolean || x[6].toBool()) {
            fail(QStringLiteral("result %1: the seventh argument is %2, not False").arg(n).arg(x[6].debugText()));
            return;
        }
        say(QStringLiteral("point %1: X %2 Y %3 Z %4  difference (%5, %6, %7)")
                .arg(n)
                .arg(touched[0], 0, 'f', 3).arg(touched[1], 0, 'f', 3).arg(touched[2], 0, 'f', 3)
                .arg(difference[0], 0, 'f', 3).arg(difference[1], 0, 'f', 3).arg(difference[2], 0, 'f', 3));
        const Point& expected = Touches[n - 1];
        const Point expectedDifference{0.0, 0.0, -Machine::BackOff};
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs(touched[i] - expected[i]) > 1e-9 || std::abs(difference[i] - expectedDifference[i]) > 1e-9) {
                fail(QStringLiteral("point %1 is not the touched point with its difference (0, 0, -2)").arg(n));
                return;
            }
        }
        points.push_back(touched);
        planTouch();
    }

    void agentCompleted(bool aborted)
    {
        say(QStringLiteral("AgentComplete(%1)").arg(aborted ? u"True" : u"False"));
        agentComplete.push_back(aborted);
        if (!m_terminating)
            fail(QStringLiteral("AgentComplete before Terminate"));
    }

    // ---- the run, from main() ------------------------------------------------

    bool start(const ObjectRef& agentRef)
    {
        agent = agentRef;
        say(QStringLiteral("agent created; Initialize"));
        Variant context(host);
        Variant dmdLine(QString{});
        Arg args[] = {Arg::byRef(context), Arg::byRef(dmdLine)};
        const Variant result = agent->call(u"Initialize", args);
        if (!result.isNumeric() || result.toLong() != -1) {
            fail(QStringLiteral("Initialize returned %1, not True (-1)").arg(result.debugText()));
            return false;
        }
        if (!static_cast<Machine*>(machine.get())->initialized) {
            fail(QStringLiteral("Initialize returned True without initializing the machine data object"));
            return false;
        }
        say(QStringLiteral("agent initialized; bringing the machine into service"));
        // The loaded probe, as a host announces it: tip event 0 with its name.
        for (const ObjectRef& monitor : monitors) {
            Arg event[] = {Arg(Variant(std::int16_t(6))),
                           Arg(Variant(SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))})))};
            monitor->call(u"ProcessEvent", event);
        }
        return true;
    }

    bool measure()
    {
        const bool ok = m_session.waitUntil([this] { return failed() || points.size() == Touches.size(); },
                                            m_options.timeout);
        if (!ok)
            fail(QStringLiteral("no three points within the time allowed (%1 so far)").arg(points.size()));
        return !failed();
    }

    bool terminate()
    {
        say(QStringLiteral("three points received; Terminate"));
        m_terminating = true;
        agent->call(u"Terminate");
        // The completions of the commands Terminate aborted go out from the loop.
        if (!m_session.waitUntil([this] { return failed() || (m_completions.empty() && !m_reporting); }, 10s))
            fail(QStringLiteral("completions still outstanding after Terminate"));
        if (failed())
            return false;
        if (agentComplete.size() != 1 || agentComplete.front()) {
            fail(QStringLiteral("expected one AgentComplete(False), got %1").arg(agentComplete.size()));
            return false;
        }
        // The agent let go of every object of ours before Terminate returned:
        // only our own references are left.
        if (host->refCount() != 1 || machine->refCount() != 1 || DataPort::s_live != 0) {
            fail(QStringLiteral("the agent still holds objects of ours after Terminate (host context %1, "
                                "machine %2 references; %3 data ports)")
                     .arg(host->refCount() - 1).arg(machine->refCount() - 1).arg(DataPort::s_live));
            return false;
        }
        monitors.clear();
        agent.release();
        return true;
    }

    ObjectRef machine;
    ObjectRef host;
    ObjectRef agent;
    std::vector<ObjectRef> monitors;
    std::vector<Point> points;
    std::vector<bool> agentComplete;
    QString failure;

private:
    void due(std::int32_t id)
    {
        if (!m_pending.count(id))
            return;
        for (std::int32_t queued : m_completions) {
            if (queued == id)
                return;
        }
        m_completions.push_back(id);
        // Never from inside the agent's call that made this due.
        QTimer::singleShot(0, guarded([this] { reportNext(); }));
    }

    void reportNext()
    {
        if (m_reporting || m_completions.empty() || failed())
            return;
        const std::int32_t id = m_completions.front();
        m_completions.pop_front();
        const auto found = m_pending.find(id);
        if (found == m_pending.end())
            return reportNext();
        const QString text = found->second;
        m_pending.erase(found);
        if (id == m_measureId)
            m_measureId = 0;
        else
            static_cast<Machine*>(machine.get())->apply(text);
        note(QStringLiteral("<- %1 (#%2)").arg(text).arg(id));
        m_reporting = true;
        try {
            Variant n(id);
            Arg args[] = {Arg::byRef(n)};
            agent->call(u"CommandComplete", args);
        } catch (...) {
            m_reporting = false;
            throw;
        }
        m_reporting = false;
        if (!m_completions.empty())
            QTimer::singleShot(0, guarded([this] { reportNext(); }));
    }

    void planTouch()
    {
        if (m_cmmReady && m_measureId && !m_touchPlanned && points.size() < Touches.size() && !m_terminating) {
            m_touchPlanned = true;
            QTimer::singleShot(TouchDelayMs, guarded([this] { touch(); }));
        }
    }

    void touch()
    {
        m_touchPlanned = false;
        if (!m_measureId || !m_pending.count(m_measureId))
            return;
        const Point& p = Touches[points.size()];
        static_cast<Machine*>(machine.get())->touch(p);
        note(QStringLiteral("probe touches at (%1, %2, %3)").arg(p[0]).arg(p[1]).arg(p[2]));
        due(m_measureId);
    }

    Session& m_session;
    const Options& m_options;
    std::int32_t m_nextId = 1;
    std::map<std::int32_t, QString> m_pending;  // by id: posting order
    std::int32_t m_measureId = 0;               // the armed measure command
    std::deque<std::int32_t> m_completions;     // due, reported one at a time
    bool m_reporting = false;
    bool m_touchPlanned = false;
    bool m_cmmReady = false;
    bool m_terminating = false;
};

const MemberTable& DataPort::members() const
{
    using M = MemberTable;
    using A = ArgList;
    static const MemberTable table{
        M::method<DataPort>("Initialize", 1, 1, [](DataPort& d, A& x) -> Variant {
            d.m_agent = x[0].toObject();
            return Variant(true);
        }),
        M::method<DataPort>("Terminate", 0, 0, [](DataPort& d, A&) -> Variant {
            d.m_agent.release();
            d.m_run.note(QStringLiteral("data port: Terminate"));
            return {};
        }),
        M::method<DataPort>("SendCMMReady", 0, 0, [](DataPort& d, A&) -> Variant { d.m_run.cmmReady(); return {}; }),
        M::method<DataPort>("SendMeasurementResult", 7, 7, [](DataPort& d, A& x) -> Variant { d.m_run.result(x); return {}; }),
        M::method<DataPort>("SendTipInfo", 2, 2, [](DataPort& d, A& x) -> Variant {
            d.m_run.note(QStringLiteral("tip %1, radius %2").arg(x[0].toString()).arg(x[1].toDouble()));
            return {};
        }),
        M::method<DataPort>("SendDatumInfo", 1, 1, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("WorkingPlane", 1, 1, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("OnKeyDownRCURETURN", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("PostEnable", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("PostDisable", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("TerminateRectangularPattern", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("TerminateShape", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("ResetRectangularPatternScanning", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("ResetShapeScanning", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("AbortRectangularPattern", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
        M::method<DataPort>("AbortShape", 0, 0, [](DataPort&, A&) -> Variant { return {}; }),
    };
    return table;
}

const MemberTable& HostContext::members() const
{
    using M = MemberTable;
    using A = ArgList;
    using H = HostContext;
    static const MemberTable table{
        M::getter<H>("Language", [](H&, A&) -> Variant { return Variant(std::int32_t(1033)); }),
        M::getter<H>("CommonDataProcess", [](H&, A&) -> Variant {
            return Variant(std::int32_t(QCoreApplication::applicationPid()));
        }),
        M::getter<H>("CommonDataHandle", [](H&, A&) -> Variant { return Variant(std::int32_t(1)); }),
        M::getter<H>("LastErrorStatus", [](H&, A&) -> Variant { return Variant(std::int32_t(0)); }),
        M::getter<H>("UserKey", [](H&, A&) -> Variant { return Variant(QStringLiteral("Users\\Operator")); }),
        M::getter<H>("MachineKey", [](H&, A&) -> Variant { return Variant(QStringLiteral("Machines\\CMM1")); }),
        M::getter<H>("ProgramInformationFile", [](H& h, A&) -> Variant { return Variant(h.m_informationFile); }),
        M::setter<H>("ProgramInformationFile", [](H& h, A& x) -> Variant {
            h.m_informationFile = x[0].toString();
            h.m_run.note(QStringLiteral("program information file %1").arg(h.m_informationFile));
            return {};
        }),
        // Returns the identifier at once; the completion follows from the loop.
        M::method<H>("CommandPost", 3, 3, [](H& h, A& x) -> Variant { return Variant(h.m_run.post(x[0].toString())); }),
        M::method<H>("CommandPostPriority", 1, 1, [](H& h, A& x) -> Variant {
            h.m_run.note(QStringLiteral("priority command %1").arg(x[0].toString()));
            return {};
        }),
        M::method<H>("CommandAbortCurrent", 0, 0, [](H& h, A&) -> Variant { h.m_run.abortCurrent(); return {}; }),
        M::method<H>("MachineProperty", 1, 1, [](H&, A& x) -> Variant {
            const QString name = x[0].toString().toLower();
            if (name == QLatin1String("serialnumber"))
                return Variant(QStringLiteral("CPP-0001"));
            if (name == QLatin1String("dccavailable"))
                return Variant(true);
            return Variant::null();
        }),
        M::method<H>("AgentStart", 1, 1, [](H&, A&) -> Variant { return {}; }),
        M::method<H>("AgentComplete", 1, 1, [](H& h, A& x) -> Variant { h.m_run.agentCompleted(x[0].toBool()); return {}; }),
        M::method<H>("AgentAbort", 0, 0, [](H&, A&) -> Variant { return {}; }),
        M::method<H>("AgentShowTop", 0, 0, [](H&, A&) -> Variant { return {}; }),
        M::method<H>("MonitorAttach", 2, 2, [](H& h, A& x) -> Variant {
            ObjectRef monitor = x[0].toObject();
            if (!monitor)
                throw AutomationError(424, QStringLiteral("HostContext.MonitorAttach"), QStringLiteral("Object required"));
            h.m_run.monitors.push_back(monitor);
            return {};
        }),
        M::method<H>("MonitorDetach", 1, 1, [](H& h, A& x) -> Variant {
            const ObjectRef monitor = x[0].toObject();
            std::erase(h.m_run.monitors, monitor);
            return {};
        }),
        M::method<H>("MonitorEventPost", 2, 2, [](H& h, A& x) -> Variant {
            h.m_run.note(QStringLiteral("host event %1 posted").arg(x[0].toLong()));
            return {};
        }),
        M::method<H>("MonitorMessagePost", 3, 3, [](H&, A&) -> Variant { return {}; }),
    };
    return table;
}

bool parse(const QStringList& args, Options* options)
{
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--verbose")) {
            options->verbose = true;
        } else if (a == QLatin1String("--address") && hasValue) {
            options->address = args[++i];
        } else if (a == QLatin1String("--name") && hasValue) {
            options->name = args[++i];
        } else if (a == QLatin1String("--server") && hasValue) {
            options->server = args[++i];
        } else if (a == QLatin1String("--timeout") && hasValue) {
            bool ok = false;
            const double seconds = args[++i].toDouble(&ok);
            if (!ok || !(seconds > 0) || seconds > 3600)
                return false;
            options->timeout = std::chrono::milliseconds(qint64(seconds * 1000));
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Session::prepareProcess();
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse(app.arguments(), &options)) {
        std::fprintf(stderr, "usage: host [--address ADDR] [--name BUS_NAME] [--server NAME] "
                             "[--timeout SECONDS] [--verbose]\n");
        return 2;
    }
    QString failure;
    try {
        Session session(options.address);
        Run run(session, options);
        // Our classes and our name before anything else: the agent creates
        // the machine data object inside Initialize.
        session.serveClass(QStringLiteral("Dravmor.Dravmor"), [&run] { return run.machine; });
        session.serveClass(QStringLiteral("Pellow.OleDataPort"), [&run] { return ObjectRef(new DataPort(run)); });
        session.takeName(options.name);
        run.say(QStringLiteral("host %1 is %2").arg(options.name, session.uniqueName()));

        const bool ok = run.start(session.createObject(QString::fromLatin1(Session::AgentProgId), options.server))
                        && run.measure() && run.terminate();
        if (ok)
            run.say(QStringLiteral("done: %1 points, one AgentComplete(False)").arg(run.points.size()));
        failure = run.failed() ? run.failure : QString();
        if (!ok && failure.isEmpty())
            failure = QStringLiteral("the run ended early");
        // Give back what we hold before leaving the bus.
        run.monitors.clear();
        run.agent.release();
    } catch (const AutomationError& e) {
        failure = QStringLiteral("error %1 (%2): %3").arg(e.number()).arg(e.source(), e.description());
    }
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "host: %s\n", qPrintable(failure));
        return 1;
    }
    return 0;
}
