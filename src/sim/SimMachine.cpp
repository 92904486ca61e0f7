/*
 * Simulates the machine data object: named values live in a hash keyed by lower-case member name,
 * and the answers of s(i, j) live in a second hash keyed by both indexes packed into one 64-bit
 * number. members() builds one static table whose entries are all wrapped by guarded(), so each
 * call is counted and may fail before its handler runs. The handlers reach the machine's state
 * only through the `self` they are given.
 */
#include "sim/SimMachine.h"

#include <stdexcept>

namespace kestrine::sim {

using namespace automation;

namespace {

const char* const ValueNames[] = {"MpOnLine", "S0", "S0D", "S7", "S8", "s1"};

QString valueKey(const QString& name)
{
    for (const char* known : ValueNames) {
        // The match ignores letter case and returns the caller's name lowered, which is then the
        // known name itself: "S1" gives "s1", while "s" matches no entry and throws.
        if (name.compare(QLatin1StringView(known), Qt::CaseInsensitive) == 0)
            return name.toLower();
    }
    throw std::invalid_argument("SimMachine: no machine data property named " + name.toStdString());
}

} // namespace

SimMachine::SimMachine() : SimObject(Party::Machine)
{
    // These keys must be lower case, because both valueKey() and the property readers look values
    // up that way.
    m_values.insert(QStringLiteral("mponline"), Variant(true));
    m_values.insert(QStringLiteral("s0"), Variant(std::int16_t(0)));
    m_values.insert(QStringLiteral("s0d"), Variant(QString()));
    m_values.insert(QStringLiteral("s7"), Variant(0.0));
    m_values.insert(QStringLiteral("s8"), Variant(0.0));
    m_values.insert(QStringLiteral("s1"), Variant(0.0));
}

const MemberTable& SimMachine::members() const
{
    auto property = [](const char* name) {
        const QString key = QString::fromLatin1(name).toLower();
        return guarded(MemberEntry{QString::fromLatin1(name), CallKind::Get, 0, 0,
                                   [key](Dispatch& self, ArgList&) {
                                       auto& m = static_cast<SimMachine&>(self);
                                       // The hook runs before the value is read, so it can change
                                       // what this same read returns.
                                       if (m.m_onLineReadHook && key == QLatin1String("mponline"))
                                           m.m_onLineReadHook();
                                       return m.m_values.value(key);
                                   }});
    };
    // s(i, j) takes both indexes; MemberTable::getter alone would allow fewer.
    auto indexed = [](const char* name) {
        MemberEntry e = MemberTable::getter<SimMachine>(name, &doResult, 2);
        e.minArgs = 2;
        return guarded(std::move(e));
    };
    // Built once on the first call and then shared by every SimMachine, which is why each handler
    // casts `self` rather than capturing an instance.
    static const MemberTable table{
        guarded(MemberTable::method<SimMachine>("Initialize", 2, 2, &doInitialize)),
        property("MpOnLine"),
        property("S0"),
        property("S0D"),
        property("S7"),
        property("S8"),
        property("s1"),
        indexed("s"),
    };
    return table;
}

void SimMachine::setValue(const QString& member, Variant value)
{
    m_values.insert(valueKey(member), std::move(value));
}

Variant SimMachine::value(const QString& member) const
{
    return m_values.value(valueKey(member));
}

void SimMachine::setResult(int i, int j, double value)
{
    // For example, (1, 2) packs to 1 << 32 | 2. A negative index is first cast to its 32-bit
    // unsigned form, so it still gets a key of its own.
    m_results.insert(resultKey(i, j), value);
}

double SimMachine::result(int i, int j) const
{
    // A pair that was never set reads as 0.0.
    return m_results.value(resultKey(i, j), 0.0);
}

Variant SimMachine::doInitialize(SimMachine& m, ArgList& a)
{
    // The entry declares exactly two arguments, so a[0] and a[1] are the two arguments passed to
    // Initialize.
    m.m_initializeArgs = {a[0], a[1]};
    return m.m_initializeResult;
}

Variant SimMachine::doResult(SimMachine& m, ArgList& a)
{
    return Variant(m.result(a[0].toLong(), a[1].toLong()));
}

} // namespace kestrine::sim
