// Agent overhead per measured point, and CPU used while the agent waits.
//
// The peers here are minimal in-process doubles that answer at once, so the
// figures are the agent's own work plus the late-binding layer it calls
// through: measure command, touch completion, "CP", its completion, the
// result to the data port, the next measure command.
#include "agent/Agent.h"
#include "peers/ProcessRefs.h"
#include "agent/frmMessengerAgent.h"
#include "activation/ClassTable.h"
#include "automation/Dispatch.h"

#include "automation/Apartment.h"

#include <QApplication>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <ctime>

using namespace kestrine;
using namespace kestrine::automation;

namespace {

// Host double: it answers the agent's reads with fixed values and gives each CommandPost a fresh
// id, keeping the newest in lastId so the benchmarks can report that command's completion as the
// host would.
class BenchHost : public Dispatch {
public:
    BenchHost() : Dispatch(Party::Host) {}
    QString typeName() const override { return QStringLiteral("HostContext"); }
    std::int32_t nextId = 1;
    std::int32_t lastId = 0;

protected:
    const MemberTable& members() const override
    {
        using M = MemberTable;
        // The table is static and shared by every instance; each lambda gets the instance as its
        // first argument, so the per-object counters stay separate.
        static const MemberTable table{
            M::getter<BenchHost>("Language", [](BenchHost&, ArgList&) -> Variant { return Variant(1033); }),
            M::getter<BenchHost>("CommonDataProcess", [](BenchHost&, ArgList&) -> Variant { return Variant(1); }),
            M::getter<BenchHost>("CommonDataHandle", [](BenchHost&, ArgList&) -> Variant { return Variant(1); }),
            M::method<BenchHost>("CommandPost", 3, 3, [](BenchHost& h, ArgList&) -> Variant {
                // Ids start at 1 and rise by one per post: the first post gets 1 and the next gets
                // 2, and lastId always names the command posted most recently.
                h.lastId = h.nextId++;
                return Variant(h.lastId);
            }),
            M::method<BenchHost>("CommandAbortCurrent", 0, 0, [](BenchHost&, ArgList&) -> Variant { return {}; }),
            M::method<BenchHost>("MonitorAttach", 2, 2, [](BenchHost&, ArgList&) -> Variant { return {}; }),
            M::method<BenchHost>("MonitorDetach", 1, 1, [](BenchHost&, ArgList&) -> Variant { return {}; }),
            M::method<BenchHost>("AgentComplete", 1, 1, [](BenchHost&, ArgList&) -> Variant { return {}; }),
        };
        return table;
    }
};

class BenchMachine : public Dispatch {
public:
    BenchMachine() : Dispatch(Party::Machine) {}
    QString typeName() const override { return QStringLiteral("Dravmor"); }

protected:
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{
            M::method<BenchMachine>("Initialize", 2, 2, [](BenchMachine&, ArgList&) -> Variant { return Variant(true); }),
            M::getter<BenchMachine>("S0", [](BenchMachine&, ArgList&) -> Variant { return Variant(std::int16_t(0)); }),
            M::getter<BenchMachine>("s", [](BenchMachine&, ArgList& a) -> Variant { return Variant(a[0].toDouble() * 1.5); }, 2),
        };
        return table;
    }
};

class BenchPort : public Dispatch {
public:
    BenchPort() : Dispatch(Party::DataPort) {}
    QString typeName() const override { return QStringLiteral("OleDataPort"); }
    // Counts SendMeasurementResult calls; BM_PointCycle reports it as "points", which should equal
    // the iteration count when each cycle delivers one result.
    std::int64_t results = 0;

protected:
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{
            M::method<BenchPort>("SendMeasurementResult", 7, 7, [](BenchPort& p, ArgList&) -> Variant {
                ++p.results;
                return {};
            }),
            M::method<BenchPort>("Terminate", 0, 0, [](BenchPort&, ArgList&) -> Variant { return {}; }),
        };
        return table;
    }
};

// Builds an agent wired to the doubles. The machine class is registered first, so any object the
// agent makes under that name during Initialize is the double.
struct LiveAgent {
    ObjectRef host{new BenchHost};
    ObjectRef port{new BenchPort};
    ObjectRef agent{new Agent};

    LiveAgent()
    {
        ClassTable::instance().registerClass(QStringLiteral("Dravmor.Dravmor"), [] { return ObjectRef(new BenchMachine); });
        Agent& a = *static_cast<Agent*>(agent.get());
        a.Initialize(Variant(host), Variant(QString()));
        a.messengerWindow()->disarmStart();
        // Results go to the port double, where they are counted.
        g_objDataPort = port;
    }
    // Terminate runs before the ObjectRef members are released.
    ~LiveAgent() { static_cast<Agent*>(agent.get())->Terminate(); }
    BenchHost& h() { return *static_cast<BenchHost*>(host.get()); }
    Agent& a() { return *static_cast<Agent*>(agent.get()); }
};

// CPU time of all the process's threads, in seconds; 1 s and 500,000,000 ns give 1.5.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One measured point per iteration, the completions reported through the
// agent's automation interface as the host reports them.
void BM_PointCycle(benchmark::State& state)
{
    LiveAgent live;
    // A measure command must be pending before the loop, because each iteration completes whatever
    // lastId names.
    live.a().MeasurePoint(false);
    for (auto _ : state) {
        // lastId is read again before each completion because every completion posts a new
        // command: the touch posts "CP", and "CP" posts the next measure command.
        Variant touch(live.h().lastId);
        Arg touchArgs[] = {Arg::byRef(touch)};
        live.agent->call(u"CommandComplete", touchArgs);   // posts "CP"
        Variant position(live.h().lastId);
        Arg positionArgs[] = {Arg::byRef(position)};
        live.agent->call(u"CommandComplete", positionArgs);  // result, next measure
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["points"] = double(static_cast<BenchPort*>(live.port.get())->results);
}
BENCHMARK(BM_PointCycle)->Unit(benchmark::kMicrosecond);

// CPU time of the process while a send waits two seconds for its completion.
void BM_WaitForCompletionCpu(benchmark::State& state)
{
    LiveAgent live;
    double cpuPercent = 0;
    for (auto _ : state) {
        // The timer fires only while InternalSendCommand runs the event loop as it waits. It then
        // completes lastId, which by that time is the "ZZ" just sent, and this ends the wait.
        QTimer::singleShot(2000, [&] {
            Variant id(live.h().lastId);
            Arg args[] = {Arg::byRef(id)};
            live.agent->call(u"CommandComplete", args);
        });
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        live.a().InternalSendCommand(Variant(QStringLiteral("ZZ")));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // Percent of one core: CPU seconds over wall seconds, so 0.02 s of CPU over a 2.0 s wait
        // gives 1%.
        cpuPercent = 100.0 * (processCpuSeconds() - cpu0) / wall;
    }
    state.counters["cpu_percent_of_one_core"] = cpuPercent;
}
// One iteration only, because each one lasts the full two-second wait.
BENCHMARK(BM_WaitForCompletionCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The offscreen platform lets QApplication start without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kestrine::automation::Apartment::prepareProcess();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
