// A machine data object as an in-process plug-in, for the benchmarks that
// run the agent in `kestrine serve`: the agent reads it about fourteen times
// per measured point, so it lives in the server's process, as a real
// machine data object should. Its values stand still: the machine is on
// line, ready, with tip T1, and every touch reads the same point.
#include "automation/Dispatch.h"

using namespace kestrine::automation;

namespace {

class BenchMachine : public Dispatch {
public:
    BenchMachine() : Dispatch(Party::Machine) {}
    QString typeName() const override { return QStringLiteral("Dravmor"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        using A = ArgList;
        static const MemberTable table{
            M::method<BenchMachine>("Initialize", 2, 2, [](BenchMachine&, A&) -> Variant { return Variant(true); }),
            M::getter<BenchMachine>("MpOnLine", [](BenchMachine&, A&) -> Variant { return Variant(true); }),
            M::getter<BenchMachine>("S0", [](BenchMachine&, A&) -> Variant { return Variant(std::int16_t(0)); }),
            M::getter<BenchMachine>("S0D", [](BenchMachine&, A&) -> Variant { return Variant(QStringLiteral("T1")); }),
            M::getter<BenchMachine>("S7", [](BenchMachine&, A&) -> Variant { return Variant(0.0); }),
            M::getter<BenchMachine>("S8", [](BenchMachine&, A&) -> Variant { return Variant(0.0); }),
            M::getter<BenchMachine>("s1", [](BenchMachine&, A&) -> Variant { return Variant(1.0); }),
            M::getter<BenchMachine>("s", [](BenchMachine&, A& a) -> Variant {
                return Variant(10.0 * a[0].toDouble() + a[1].toDouble());
            }, 2),
        };
        return table;
    }
};

} // namespace

// Dravmor.Dravmor makes the machine; every other ProgID gives no object.
extern "C" __attribute__((visibility("default"))) Dispatch* KestrineCreateObject(const char16_t* progId)
{
    if (QString::fromUtf16(progId).compare(QLatin1String("Dravmor.Dravmor"), Qt::CaseInsensitive) == 0)
        return new BenchMachine;
    return nullptr;
}
