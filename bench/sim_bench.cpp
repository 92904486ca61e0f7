// Scan points through the simulated machine: host events 16 forwarded to the
// messenger data port, in-process, over every layer a real scan crosses.
//
//   SimHost::raiseEvent(16, point)      the host raises the point-cloud event
//   -> Monitor.ProcessEvent             late-bound, by reference
//   -> Agent.SendPointData              late-bound, the whole array by reference
//   -> SimDataPort.SendMeasurementResult  late-bound, elements 1 to 7 by reference,
//                                       recorded by the simulated port
//
// The agent is the real one, created by its ProgID and initialized with the
// simulated host context; its start-up tick is disarmed and the data port
// put in place as the start-up would, so only the forwarding is timed.
#include "agent/Agent.h"
#include "peers/ProcessRefs.h"
#include "agent/frmMessengerAgent.h"
#include "activation/ClassTable.h"
#include "automation/SafeArray.h"
#include "platform/RegistryStore.h"
#include "server/modMain.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimPeers.h"

#include "automation/Apartment.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace kestrine;
using namespace kestrine::automation;

namespace {

constexpr int ScanPoints = 100000;

struct ScanRig {
    sim::SimRig rig = sim::SimPeers::makeRig();
    ObjectRef agent;

    ScanRig()
    {
        modMain::RegisterClasses();
        agent = createObject(QStringLiteral("Kestrine.Agent"));
        rig.h().setAgent(agent);
        Variant ctx(rig.host), dmd{QString()};
        Arg args[] = {Arg::byRef(ctx), Arg::byRef(dmd)};
        agent->call(u"Initialize", args);
        static_cast<Agent*>(agent.get())->messengerWindow()->disarmStart();
        g_objDataPort = rig.dataPort;
        Arg port[] = {Arg(agent)};
        rig.dataPort->call(u"Initialize", port);
        // The scan's variant of the notices; its dispatch tick never runs,
        // as nothing here turns the event loop.
        agent->call(u"MsgrRectangularPattern");
    }
    ~ScanRig()
    {
        agent->call(u"Terminate");
        rig.h().releaseAgent();
    }
};

Variant pointEvent(int n)
{
    return SafeArray::of({Variant(std::int16_t(2)), Variant(10.0 + n * 0.01), Variant(20.0), Variant(40.0),
                          Variant(0.0), Variant(0.0), Variant(1.0), Variant(qint32(n))});
}

// One scan of 100,000 points per iteration: start, the points, end.
void BM_ScanForwarding(benchmark::State& state)
{
    ScanRig r;
    sim::SimHost& host = r.rig.h();
    const Variant start = SafeArray::of({Variant(std::int16_t(0))});
    const Variant end = SafeArray::of({Variant(std::int16_t(1))});
    const Variant point = pointEvent(1);
    std::size_t forwarded = 0;
    for (auto _ : state) {
        host.raiseEvent(16, start);
        for (int i = 0; i < ScanPoints; ++i)
            host.raiseEvent(16, point);
        host.raiseEvent(16, end);
        state.PauseTiming();
        forwarded += r.rig.d().results().size();
        r.rig.d().clearRecords();
        state.ResumeTiming();
    }
    if (forwarded != std::size_t(state.iterations()) * ScanPoints)
        state.SkipWithError("not every point reached the data port");
    state.SetItemsProcessed(state.iterations() * ScanPoints);
    state.counters["points_per_second"] =
        benchmark::Counter(double(state.iterations()) * ScanPoints, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanForwarding)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // No benchmark touches the user's settings.
    QTemporaryDir home;
    qputenv("KESTRINE_HOME", home.path().toUtf8());
    platform::RegistryStore::setDefaultPath(home.filePath(QStringLiteral("registry.db")));
    kestrine::automation::Apartment::prepareProcess();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
