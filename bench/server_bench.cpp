// The agent in `kestrine serve`, its host and data port in other processes:
// what a measured point and a scan cost across processes, each beside a
// bare sd-bus round trip to the same server on the same bus in the same run.
//
//   this process        host context (simulated host and machine controller)
//   kestrine serve      the agent and its monitor; the machine data object is
//                       an in-process plug-in there (bench_machine_plugin)
//   a child of this     the messenger data port, on its own bus name
//
// BM_BareRoundTrip      org.freedesktop.DBus.Peer.Ping to the server: sd-bus
//                       answers it without any code of ours.
// BM_MeasuredPoint      one touch through the whole cycle: the host reports
//                       the touch, the agent reads the machine, posts "CP",
//                       gets its completion, sends the result to the data
//                       port and posts the next measure command.
// BM_ScanPoints         host events 16 (point-cloud points) from this process
//                       through the monitor and the agent to the data port,
//                       which checks that every point came, in order.
// BM_ScanPointsPython-  the same with the data port written in Python
//   DataPort            (bench/python_dataport.py, on dbus-python and the
//                       kestrine package) instead of this program's child.
// BM_Direct...          the same over direct connections between the three
//                       processes (docs/dbus.md): each process is started
//                       afresh with KESTRINE_DIRECT=1; the others run with
//                       KESTRINE_DIRECT=0, every call through the bus daemon.
#include "automation/Apartment.h"
#include "automation/AutomationError.h"
#include "bus/BusConnection.h"
#include "bus/BusMessage.h"
#include "activation/ClassFactory.h"
#include "activation/ClassTable.h"
#include "automation/Dispatch.h"
#include "bus/ObjectBroker.h"
#include "automation/SafeArray.h"
#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"
#include "activation/ClassRegistration.h"
#include "scenario/Scenario.h"
#include "sim/SimController.h"
#include "sim/SimHost.h"
#include "sim/SimPeers.h"
#include "sim/SimServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>

using namespace kestrine;
using namespace kestrine::automation;

namespace {

constexpr const char* DataPortBusName = "org.kestrine.bench.DataPort";
constexpr const char* StatsPath = "/org/kestrine/bench/stats";
constexpr int ScanPointsPerIteration = 2000;
constexpr int DeadlineMs = 30000;
// dbus-python and PyGObject come with the system's Python only (Debian's
// python3-dbus, python3-gi), not with one found first on PATH.
constexpr const char* SystemPython = "/usr/bin/python3";
// python_dataport.py's exit status without dbus-python or PyGObject.
constexpr int PythonModulesMissing = 77;

// ---- The data port's process ------------------------------------------------------

// Counts results and checks that the scan points come in order: element 7
// of a scan point (the last argument) is its running number.
struct PortStats {
    qint64 results = 0;
    qint64 scanPoints = 0;
    qint64 outOfOrder = 0;
    qint32 lastNumber = -1;
};
PortStats g_stats;

class BenchPort : public Dispatch {
public:
    BenchPort() : Dispatch(Party::DataPort) {}
    QString typeName() const override { return QStringLiteral("OleDataPort"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        auto nothing = [](const char* name, int args) {
            return M::method<BenchPort>(name, args, args, [](BenchPort&, A&) -> Variant { return {}; });
        };
        static const MemberTable table{
            M::method<BenchPort>("Initialize", 1, 1, [](BenchPort&, A&) -> Variant { return Variant(true); }),
            M::method<BenchPort>("SendMeasurementResult", 7, 7, [](BenchPort&, A& a) -> Variant {
                ++g_stats.results;
                if (a[6].type() != VarType::Boolean) {  // a scan point: its number
                    const qint32 n = a[6].toLong();
                    ++g_stats.scanPoints;
                    if (n != g_stats.lastNumber + 1)
                        ++g_stats.outOfOrder;
                    g_stats.lastNumber = n;
                }
                return {};
            }),
            nothing("SendCMMReady", 0),
            nothing("SendTipInfo", 2),
            nothing("WorkingPlane", 1),
            nothing("PostEnable", 0),
            nothing("PostDisable", 0),
            nothing("Terminate", 0),
            nothing("TerminateRectangularPattern", 0),
            nothing("TerminateShape", 0),
            nothing("SendDatumInfo", 1),
        };
        return table;
    }
};

class Stats : public Dispatch {
public:
    Stats() : Dispatch(Party::DataPort) {}
    QString typeName() const override { return QStringLiteral("Stats"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        static const MemberTable table{
            M::getter<Stats>("Results", [](Stats&, A&) -> Variant { return Variant(std::int32_t(g_stats.results)); }),
            M::getter<Stats>("ScanPoints", [](Stats&, A&) -> Variant { return Variant(std::int32_t(g_stats.scanPoints)); }),
            M::getter<Stats>("OutOfOrder", [](Stats&, A&) -> Variant { return Variant(std::int32_t(g_stats.outOfOrder)); }),
            M::method<Stats>("NewScan", 0, 0, [](Stats&, A&) -> Variant {
                g_stats.lastNumber = -1;
                return {};
            }),
            M::method<Stats>("Quit", 0, 0, [](Stats&, A&) -> Variant {
                QCoreApplication::exit(0);
                return {};
            }),
        };
        return table;
    }
};

int runDataPort(int argc, char** argv, const QString& address)
{
    Apartment::prepareProcess();
    QCoreApplication app(argc, argv);
    std::unique_ptr<BusConnection> connection;
    if (const auto connected = BusConnection::connectTo(address, &connection); !connected.isOk()) {
        std::fprintf(stderr, "data port: %s\n", qPrintable(connected.message()));
        return 1;
    }
    ObjectBroker broker(connection.get());
    ObjectBroker::setProcessBroker(&broker);
    ClassTable::instance().registerClass(QStringLiteral("Pellow.OleDataPort"), [] { return ObjectRef(new BenchPort); });
    auto* factory = new ClassFactory;
    factory->addClass(QStringLiteral("Pellow.OleDataPort"));
    broker.publish(QString::fromLatin1(ClassTable::ClassFactoryPath), ObjectRef(factory));
    broker.publish(QString::fromLatin1(StatsPath), ObjectRef(new Stats));
    if (const auto named = connection->requestName(QString::fromLatin1(DataPortBusName)); !named.isOk()) {
        std::fprintf(stderr, "data port: %s\n", qPrintable(named.message()));
        return 1;
    }
    QObject::connect(connection.get(), &BusConnection::disconnected, &app, [] { QCoreApplication::exit(0); });
    // A data port of Kestrine's own that has spoken to the server once (here:
    // its diagnostics) is known to it as one of Kestrine's processes, so the
    // agent's calls to it take the direct connection when there is one; a
    // data port of another program stays on the bus.
    try {
        const QString server = QString::fromLatin1(ObjectBroker::ServerName);
        broker.importObject(server, server, QStringLiteral("/org/kestrine/Diagnostics"))->get(u"State");
    } catch (const AutomationError& e) {
        std::fprintf(stderr, "data port: the server's diagnostics: %s\n", qPrintable(e.description()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = app.exec();
    ObjectBroker::setProcessBroker(nullptr);
    return status;
}

// ---- The host's process -------------------------------------------------------------

// Who serves the data port: this program in a child process, or
// bench/python_dataport.py run by the system's Python.
enum class DataPortKind { Cpp, Python };

struct Rig {
    Rig(bool direct, DataPortKind portKind) : direct(direct), portKind(portKind) {}
    const bool direct;
    const DataPortKind portKind;
    QTemporaryDir folder;
    sim::SimServer server;
    QProcess dataPort;
    sim::SimRig rig;
    std::unique_ptr<sim::SimController> controller;
    ObjectRef agent;
    ObjectRef stats;
    sim::SurfacePoint target;
    QString error;
    // Set when the Python data port cannot run here: a reason to skip, not
    // a failure of the run.
    QString unavailable;

    bool fail(const QString& why)
    {
        error = why;
        return false;
    }

    bool startDataPort()
    {
        if (portKind == DataPortKind::Python) {
            if (!QFile::exists(QString::fromLatin1(SystemPython))) {
                unavailable = QStringLiteral("skipped, the Python data port needs %1").arg(QString::fromLatin1(SystemPython));
                return false;
            }
            dataPort.setProgram(QString::fromLatin1(SystemPython));
            dataPort.setArguments({QStringLiteral(KESTRINE_PYTHON_DATAPORT), server.busAddress(), QString::fromLatin1(DataPortBusName),
                                   QString::fromLatin1(StatsPath)});
        } else {
            dataPort.setProgram(QCoreApplication::applicationFilePath());
            dataPort.setArguments({QStringLiteral("--data-port"), server.busAddress()});
        }
        dataPort.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dataPort.start();
        QDeadlineTimer deadline(DeadlineMs);
        while (!dataPort.canReadLine() && dataPort.state() != QProcess::NotRunning && !deadline.hasExpired())
            dataPort.waitForReadyRead(100);
        const QByteArray line = dataPort.readLine().trimmed();
        if (line.startsWith("ready"))
            return true;
        if (portKind == DataPortKind::Python && line.startsWith("missing:")) {
            dataPort.waitForFinished(DeadlineMs);
            if (dataPort.exitStatus() == QProcess::NormalExit && dataPort.exitCode() == PythonModulesMissing) {
                unavailable = QStringLiteral("skipped, the Python data port cannot run: %1").arg(QString::fromUtf8(line.mid(8).trimmed()));
                return false;
            }
        }
        return fail(QStringLiteral("the data port's process did not start"));
    }

    bool start()
    {
        // Read by every process's bus connection as it is made: this one's
        // (SimServer's), the server's and the data port's.
        qputenv("KESTRINE_DIRECT", direct ? "1" : "0");
        const sim::Scenario demo = sim::Scenario::demo();
        const QString store = folder.filePath(QStringLiteral("registry.db"));
        platform::RegistryStore::setDefaultPath(store);
        RegEntry drives;
        drives.setDefaultRoot(QStringLiteral("SOFTWARE\\Kestrine"));
        drives.CreateKey(QStringLiteral("Drives"));
        drives.SetString(QStringLiteral("T:"), folder.path());
        for (const sim::Scenario::Settings& s : demo.settings) {
            const platform::Status status = platform::RegFile::importText(*platform::RegistryStore::instance(), s.text);
            if (!status.isOk())
                return fail(status.toString());
        }
        for (const sim::Scenario::Step& s : demo.steps) {
            if (const auto* touch = s.as<sim::TouchStep>(); touch && !touch->touches.empty()) {
                target = touch->touches.front();
                break;
            }
        }

        const QString binDir = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/");
        sim::SimServer::Setup setup;
        setup.executable = binDir + QStringLiteral("kestrine");
        setup.storePath = store;
        setup.traceFolder = folder.path();
        setup.machineLibrary = QCoreApplication::applicationDirPath() + QStringLiteral("/libbench_machine_plugin.so");
        setup.dataPortBusName = QString::fromLatin1(DataPortBusName);
        setup.trace = false;
        ClassTable::instance().unregisterClass(QStringLiteral("Kestrine.Agent"));
        const auto started = server.start(setup);
        if (!started.isOk())
            return fail(started.message());

        if (!startDataPort())
            return false;
        stats = ObjectBroker::processBroker()->importObject(QString::fromLatin1(DataPortBusName), QString::fromLatin1(DataPortBusName),
                                                            QString::fromLatin1(StatsPath));

        rig = sim::SimPeers::makeRig();
        rig.h().setCompletionMode(sim::SimHost::CompletionMode::Manual);
        controller = std::make_unique<sim::SimController>(rig.h(), rig.m(), sim::VirtualPart(demo.part), demo.probe);
        controller->learnAgentCommands();
        controller->setTimeScale(0);
        controller->attach();

        agent = createObject(QStringLiteral("Kestrine.Agent"));
        rig.h().setAgent(agent);
        Variant ctx(rig.host), dmd{QString()};
        Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
        agent->call(u"Initialize", args);
        // The host tells the monitor which probe is loaded, as hosts do.
        rig.h().raiseEvent(6, SafeArray::of({Variant(std::int16_t(0)), Variant(QStringLiteral("P1"))}));
        if (!waitFor([this] { return measuring(); })) {
            QStringList posted;
            for (const auto& c : rig.h().posted())
                posted << c.text;
            return fail(QStringLiteral("the agent did not reach its measurement cycle; commands: %1; server: %2")
                            .arg(posted.join(QStringLiteral(", ")), server.serverMessages()));
        }
        return true;
    }

    bool measuring() const
    {
        const auto current = rig.h().pendingCommand();
        return controller->measureCommand() != 0 && current && current->id == controller->measureCommand();
    }

    // Serves this process's events until `done` says so. A `done` that asks
    // another process (a call) asks at most once per `askEvery`: asked as
    // often as answers come, it would take a share of the time of the very
    // process whose pace is measured.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds askEvery = std::chrono::milliseconds(0))
    {
        QDeadlineTimer deadline(DeadlineMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            const QDeadlineTimer next(askEvery);
            do
                Apartment::pumpOnce(std::chrono::milliseconds(1));
            while (!next.hasExpired() && !deadline.hasExpired());
        }
        return true;
    }

    ~Rig()
    {
        try {
            if (agent)
                agent->call(u"Terminate");
        } catch (const AutomationError&) {
        }
        // A start that failed before the simulated host was made has none.
        if (rig.host)
            rig.h().releaseAgent();
        agent.release();
        controller.reset();
        rig = {};
        try {
            if (stats)
                stats->call(u"Quit");
        } catch (const AutomationError&) {
        }
        stats.release();
        server.stop();
        dataPort.waitForFinished(5000);
        if (dataPort.state() != QProcess::NotRunning)
            dataPort.kill();
    }
};

// One rig at a time: the benchmarks of one kind run together (repetitions
// too), so each rig starts once per run.
Rig* g_rig = nullptr;
QString g_rigError;
// Why the Python data port cannot run here, once found: its repetitions
// skip without starting a server each.
QString g_pythonUnavailable;

Rig* rigFor(benchmark::State& state, bool direct, DataPortKind portKind = DataPortKind::Cpp)
{
    if (g_rig && g_rig->direct == direct && g_rig->portKind == portKind)
        return g_rig;
    delete g_rig;
    g_rig = nullptr;
    if (portKind == DataPortKind::Python && !g_pythonUnavailable.isEmpty()) {
        state.SkipWithError(qPrintable(g_pythonUnavailable));
        return nullptr;
    }
    g_rig = new Rig(direct, portKind);
    if (!g_rig->start()) {
        if (!g_rig->unavailable.isEmpty())
            g_pythonUnavailable = g_rig->unavailable;
        else
            g_rigError = g_rig->error;
        state.SkipWithError(qPrintable(g_rig->unavailable.isEmpty() ? g_rig->error : g_rig->unavailable));
        delete g_rig;
        g_rig = nullptr;
    }
    return g_rig;
}

void bareRoundTrip(benchmark::State& state, bool direct)
{
    if (!rigFor(state, direct))
        return;
    BusConnection* connection = ObjectBroker::processBroker()->connection();
    QByteArray server;
    if (!connection->ownerOf(automation::ClassRegistration::BusName, false, &server).isOk()) {
        state.SkipWithError("the server has no bus name");
        return;
    }
    if (connection->hasDirect(server) != direct) {
        state.SkipWithError(direct ? "no direct connection to the server" : "a direct connection to the server");
        return;
    }
    for (auto _ : state) {
        BusMessage call;
        sd_bus_message_new_method_call(connection->busFor(server), call.out(), server.constData(), "/",
                                       "org.freedesktop.DBus.Peer", "Ping");
        BusMessage reply;
        if (!connection->call(call.get(), &reply).isOk() || sd_bus_message_is_method_error(reply.get(), nullptr)) {
            state.SkipWithError("the ping failed");
            break;
        }
    }
}

void BM_BareRoundTrip(benchmark::State& state)
{
    bareRoundTrip(state, false);
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void measuredPoint(benchmark::State& state, bool direct)
{
    if (!rigFor(state, direct))
        return;
    Rig& r = *g_rig;
    const qint64 before = r.stats->get(u"Results").toLong();
    for (auto _ : state) {
        const qint32 waiting = r.controller->measureCommand();
        r.controller->touch(r.target);
        if (!r.waitFor([&] { return r.measuring() && r.controller->measureCommand() != waiting; })) {
            state.SkipWithError("the agent did not come back to its measurement cycle");
            break;
        }
    }
    const qint64 delivered = r.stats->get(u"Results").toLong() - before;
    if (delivered != qint64(state.iterations()))
        state.SkipWithError("not every measured point reached the data port");
}

void BM_MeasuredPoint(benchmark::State& state)
{
    measuredPoint(state, false);
}
BENCHMARK(BM_MeasuredPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

Variant pointEvent(int n)
{
    return SafeArray::of({Variant(std::int16_t(2)), Variant(10.0 + n * 0.01), Variant(20.0), Variant(40.0),
                          Variant(0.0), Variant(0.0), Variant(1.0), Variant(qint32(n))});
}

void scanPoints(benchmark::State& state, bool direct, DataPortKind portKind = DataPortKind::Cpp)
{
    if (!rigFor(state, direct, portKind))
        return;
    Rig& r = *g_rig;
    sim::SimHost& host = r.rig.h();
    const Variant start = SafeArray::of({Variant(std::int16_t(0))});
    const Variant end = SafeArray::of({Variant(std::int16_t(1))});
    std::vector<Variant> points;
    for (int i = 0; i < ScanPointsPerIteration; ++i)
        points.push_back(pointEvent(i));
    const qint64 before = r.stats->get(u"ScanPoints").toLong();
    qint64 expected = before;
    for (auto _ : state) {
        r.stats->call(u"NewScan");
        host.raiseEvent(16, start);
        for (const Variant& p : points)
            host.raiseEvent(16, p);
        host.raiseEvent(16, end);
        // The scan is through when the data port has the last point.
        expected += ScanPointsPerIteration;
        if (!r.waitFor([&] { return r.stats->get(u"ScanPoints").toLong() >= expected; }, std::chrono::milliseconds(1))) {
            state.SkipWithError("the data port did not get the scan's points");
            break;
        }
    }
    const qint64 delivered = r.stats->get(u"ScanPoints").toLong() - before;
    if (delivered != qint64(state.iterations()) * ScanPointsPerIteration)
        state.SkipWithError("not every scan point reached the data port");
    if (r.stats->get(u"OutOfOrder").toLong() != 0)
        state.SkipWithError("scan points reached the data port out of order");
    state.counters["points_per_second"] =
        benchmark::Counter(double(state.iterations()) * ScanPointsPerIteration, benchmark::Counter::kIsRate);
    state.counters["points_delivered"] = double(delivered);
}

void BM_ScanPoints(benchmark::State& state)
{
    scanPoints(state, false);
}
BENCHMARK(BM_ScanPoints)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same points with every hop waited for: the host calls the agent's
// SendPointData itself, and the agent waits for the data port's answer to
// each point (the data port's errors are then the host's).
void BM_ScanPointsWaited(benchmark::State& state)
{
    if (!rigFor(state, false))
        return;
    Rig& r = *g_rig;
    std::vector<Variant> points;
    for (int i = 0; i < ScanPointsPerIteration; ++i)
        points.push_back(pointEvent(i));
    const qint64 before = r.stats->get(u"ScanPoints").toLong();
    for (auto _ : state) {
        r.stats->call(u"NewScan");
        for (const Variant& p : points) {
            Variant data(p);
            Arg args[] = {Arg::byRef(data)};
            r.agent->call(u"SendPointData", args);
        }
    }
    const qint64 delivered = r.stats->get(u"ScanPoints").toLong() - before;
    if (delivered != qint64(state.iterations()) * ScanPointsPerIteration)
        state.SkipWithError("not every scan point reached the data port");
    if (r.stats->get(u"OutOfOrder").toLong() != 0)
        state.SkipWithError("scan points reached the data port out of order");
    state.counters["points_per_second"] =
        benchmark::Counter(double(state.iterations()) * ScanPointsPerIteration, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanPointsWaited)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// BM_ScanPoints with the data port of another program, written in Python.
// Both run with KESTRINE_DIRECT=0, every call through the bus daemon, so
// the difference between them is the data port's own cost per point.
void BM_ScanPointsPythonDataPort(benchmark::State& state)
{
    scanPoints(state, false, DataPortKind::Python);
}
BENCHMARK(BM_ScanPointsPythonDataPort)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_DirectBareRoundTrip(benchmark::State& state)
{
    bareRoundTrip(state, true);
}
BENCHMARK(BM_DirectBareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectMeasuredPoint(benchmark::State& state)
{
    measuredPoint(state, true);
}
BENCHMARK(BM_DirectMeasuredPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectScanPoints(benchmark::State& state)
{
    scanPoints(state, true);
}
BENCHMARK(BM_DirectScanPoints)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The Python data port on a direct connection: it has called the server
// once (its diagnostics, by the server's unique name) as a data port that
// calls the agent would, and the agent's calls come over the connection it
// set up. The package takes the plain calls only.
void BM_DirectScanPointsPythonDataPort(benchmark::State& state)
{
    scanPoints(state, true, DataPortKind::Python);
}
BENCHMARK(BM_DirectScanPointsPythonDataPort)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--data-port") == 0)
        return runDataPort(argc, argv, QString::fromLocal8Bit(argv[2]));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("KESTRINE_HOME", home.path().toUtf8());
    Apartment::prepareProcess();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Direct connections need a folder of this user's own.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    benchmark::RunSpecifiedBenchmarks();
    delete g_rig;
    g_rig = nullptr;
    const int status = g_rigError.isEmpty() ? 0 : 1;
    if (status != 0)
        std::fprintf(stderr, "server_bench: %s\n", qPrintable(g_rigError));
    benchmark::Shutdown();
    return status;
}
