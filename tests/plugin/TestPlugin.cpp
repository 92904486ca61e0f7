// A plug-in library for the creation tests: one tiny class, built against
// Kestrine's headers and loaded into the test executable, which supplies
// Kestrine's symbols.
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"

using namespace kestrine::automation;

namespace {

class PlugInCounter : public Dispatch {
public:
    PlugInCounter() : Dispatch(Party::Machine) {}
    QString typeName() const override { return QStringLiteral("PlugInCounter"); }
    const MemberTable& members() const override
    {
        using M = MemberTable;
        static const MemberTable table{
            M::method<PlugInCounter>("Add", 1, 1, [](PlugInCounter& c, ArgList& a) -> Variant {
                c.m_count += a[0].toLong();
                return Variant(c.m_count);
            }),
            M::getter<PlugInCounter>("Name", [](PlugInCounter&, ArgList&) -> Variant {
                return Variant(QStringLiteral("plug-in"));
            }),
        };
        return table;
    }

private:
    std::int32_t m_count = 0;
};

} // namespace

// KestrineTest.PlugIn makes a counter; KestrineTest.Raises raises; every
// other ProgID gives no object.
extern "C" __attribute__((visibility("default"))) Dispatch* KestrineCreateObject(const char16_t* progId)
{
    const QString name = QString::fromUtf16(progId);
    if (name.compare(QLatin1String("KestrineTest.PlugIn"), Qt::CaseInsensitive) == 0)
        return new PlugInCounter;
    if (name.compare(QLatin1String("KestrineTest.Raises"), Qt::CaseInsensitive) == 0)
        throw AutomationError(5, QStringLiteral("PlugIn.Create"), QStringLiteral("no machine attached"));
    return nullptr;
}
