// Speed of the settings store as the agent uses it: one setting read
// (OpenKey + GetString), and the position display search (Query of a key
// with many subkeys, then OpenKey + GetString of "ProgID" on each).
// Targets: 100,000 opens-and-reads a second; the search under 10 ms for
// 1,000 subkeys, and a cost per key that does not grow with the count.
//
// The scale runs (10, 1,000 and 100,000 keys) show the read cache and the
// subkey listing as stores grow: a hot set of 10 keys read over and over, a
// sweep reading every key in turn, and the search. docs/performance.md has
// the figures.
#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using kestrine::RegEntry;
using kestrine::platform::RegistryStore;

namespace {

const QString MachineKey = QStringLiteral("Machines\\CMM1");

QString displayName(int i)
{
    return QStringLiteral("Display%1").arg(i, 6, 10, QLatin1Char('0'));
}

// A store in a temporary folder, made the process-wide one, with the agent's
// settings and a machine key holding `monitors` position displays (written
// in one transaction: a durable write each would take minutes at 100,000).
class BenchStore {
public:
    explicit BenchStore(int monitors)
    {
        m_previous = RegistryStore::setDefaultPath(m_dir.filePath("registry.db"));
        RegistryStore::Transaction transaction(*RegistryStore::instance());
        RegEntry entry;
        entry.CreateKey("Orvanta");
        entry.SetString("AgentCalibrateTip", "CALIBRATE TIP");
        entry.SetString("MonitorXYZ", "Viewer.XYZ");
        for (int i = 0; i < monitors; ++i) {
            entry.CreateKey(MachineKey + QStringLiteral("\\Monitors\\") + displayName(i));
            entry.SetString("ProgID", QStringLiteral("Viewer.Display%1").arg(i));
        }
        transaction.commit();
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

// OpenKey + GetString of the displays in `paths`, in turn, in a store of
// `keys` displays.
void readInTurn(benchmark::State& state, int keys, const QStringList& paths)
{
    BenchStore store(keys);
    RegEntry entry;
    // One pass first: what is measured is the steady state, not the misses
    // of the first reads.
    for (const QString& path : paths) {
        entry.OpenKey(path);
        benchmark::DoNotOptimize(entry.GetString("ProgID"));
    }
    qsizetype next = 0;
    for (auto _ : state) {
        entry.OpenKey(paths[next]);
        benchmark::DoNotOptimize(entry.GetString("ProgID"));
        if (++next == paths.size())
            next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

QStringList displayPaths(int keys, int step)
{
    QStringList paths;
    for (int i = 0; i < keys; i += step)
        paths.append(MachineKey + QStringLiteral("\\Monitors\\") + displayName(i));
    return paths;
}

// Ten keys read over and over, whatever the store's size: they must stay in
// the cache.
void BM_ReadHotSet(benchmark::State& state)
{
    const int keys = int(state.range(0));
    readInTurn(state, keys, displayPaths(keys, std::max(keys / 10, 1)));
}
BENCHMARK(BM_ReadHotSet)->Arg(10)->Arg(1000)->Arg(100000);

// Every key read in turn.
void BM_ReadSweep(benchmark::State& state)
{
    const int keys = int(state.range(0));
    readInTurn(state, keys, displayPaths(keys, 1));
}
BENCHMARK(BM_ReadSweep)->Arg(10)->Arg(1000)->Arg(100000);

// The search; `cold`: with the cache emptied before each, as after any
// commit.
void monitorSearch(benchmark::State& state, bool cold)
{
    const int monitors = int(state.range(0));
    BenchStore store(monitors);
    RegEntry settings;
    settings.OpenKey("Orvanta");
    int round = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            settings.SetString("Round", QString::number(++round));
            state.ResumeTiming();
        }
        RegEntry list;
        list.OpenKey(MachineKey + "\\Monitors");
        QStringList colKeys;
        list.Query(colKeys);  // its 16-bit count is 0 past 32,767 keys
        RegEntry entry;
        for (const QString& name : colKeys) {
            entry.OpenKey(MachineKey + "\\Monitors\\" + name);
            benchmark::DoNotOptimize(entry.GetString("ProgID"));
        }
        if (colKeys.size() != monitors)
            state.SkipWithError("wrong subkey count");
    }
    state.SetItemsProcessed(state.iterations() * monitors);
}

void BM_MonitorSearch(benchmark::State& state)
{
    monitorSearch(state, false);
}
BENCHMARK(BM_MonitorSearch)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MonitorSearchCold(benchmark::State& state)
{
    monitorSearch(state, true);
}
BENCHMARK(BM_MonitorSearchCold)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The subkey listing alone (Query), which must cost the same per key at any
// count.
void BM_ListSubkeys(benchmark::State& state)
{
    const int monitors = int(state.range(0));
    BenchStore store(monitors);
    RegEntry list;
    list.OpenKey(MachineKey + "\\Monitors");
    for (auto _ : state) {
        QStringList colKeys;
        list.Query(colKeys);
        if (colKeys.size() != monitors)
            state.SkipWithError("wrong subkey count");
    }
    state.SetItemsProcessed(state.iterations() * monitors);
}
BENCHMARK(BM_ListSubkeys)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same listing inside a transaction, where nothing read is kept between
// calls (as for a store open for reading only): one statement per index,
// which must not count the keys before it.
void BM_ListSubkeysUncached(benchmark::State& state)
{
    const int monitors = int(state.range(0));
    BenchStore store(monitors);
    RegEntry list;
    list.OpenKey(MachineKey + "\\Monitors");
    for (auto _ : state) {
        RegistryStore::Transaction transaction(*RegistryStore::instance());
        QStringList colKeys;
        list.Query(colKeys);
        if (colKeys.size() != monitors)
            state.SkipWithError("wrong subkey count");
    }
    state.SetItemsProcessed(state.iterations() * monitors);
}
BENCHMARK(BM_ListSubkeysUncached)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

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
