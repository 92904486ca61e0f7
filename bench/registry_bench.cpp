// Speed of the settings store as the agent uses it: one setting read
// (OpenKey + GetString), and the position display search (Query of a key
// with 1,000 subkeys, then OpenKey + GetString of "ProgID" on each).
// Targets: 100,000 opens-and-reads a second; the search under 10 ms.
#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using kestrine::RegEntry;
using kestrine::platform::RegistryStore;

namespace {

// A store in a temporary folder, made the process-wide one, with the agent's
// settings and a machine key holding `monitors` position displays.
class BenchStore {
public:
    explicit BenchStore(int monitors)
    {
        m_previous = RegistryStore::setDefaultPath(m_dir.filePath("registry.db"));
        RegEntry entry;
        entry.CreateKey("Orvanta");
        entry.SetString("AgentCalibrateTip", "CALIBRATE TIP");
        entry.SetString("MonitorXYZ", "Viewer.XYZ");
        for (int i = 0; i < monitors; ++i) {
            entry.CreateKey(QStringLiteral("Machines\\CMM1\\Monitors\\Display%1").arg(i, 4, 10, QLatin1Char('0')));
            entry.SetString("ProgID", QStringLiteral("Viewer.Display%1").arg(i));
        }
    }
    ~BenchStore() { RegistryStore::setDefaultPath(m_previous); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

void BM_OpenKeyGetString(benchmark::State& state)
{
    BenchStore store(0);
    RegEntry entry;
    for (auto _ : state) {
        entry.OpenKey("Orvanta");
        benchmark::DoNotOptimize(entry.GetString("AgentCalibrateTip"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenKeyGetString);

// As most callers do it: a new object for each read.
void BM_NewEntryOpenKeyGetString(benchmark::State& state)
{
    BenchStore store(0);
    for (auto _ : state) {
        RegEntry entry;
        entry.OpenKey("Orvanta");
        benchmark::DoNotOptimize(entry.GetString("AgentCalibrateTip"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewEntryOpenKeyGetString);

void BM_MonitorSearch(benchmark::State& state)
{
    const int monitors = int(state.range(0));
    BenchStore store(monitors);
    const QString machineKey = QStringLiteral("Machines\\CMM1");
    for (auto _ : state) {
        RegEntry list;
        list.OpenKey(machineKey + "\\Monitors");
        QStringList colKeys;
        const int count = list.Query(colKeys);
        RegEntry entry;
        for (const QString& name : colKeys) {
            entry.OpenKey(machineKey + "\\Monitors\\" + name);
            benchmark::DoNotOptimize(entry.GetString("ProgID"));
        }
        if (count != monitors)
            state.SkipWithError("wrong subkey count");
    }
    state.SetItemsProcessed(state.iterations() * monitors);
}
BENCHMARK(BM_MonitorSearch)->Arg(1000)->Unit(benchmark::kMillisecond);

// A durable write (one transaction, synced): for scale, no target.
void BM_SetString(benchmark::State& state)
{
    BenchStore store(0);
    RegEntry entry;
    entry.OpenKey("Orvanta");
    int i = 0;
    for (auto _ : state)
        entry.SetString("Units", (++i % 2) ? QStringLiteral("Metric") : QStringLiteral("Inch"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetString)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
