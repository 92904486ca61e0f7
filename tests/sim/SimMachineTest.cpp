/*
 * Tests SimMachine. Its state properties read back with their automation types and in any letter
 * case, and can be changed only through setValue, never through put. The indexed property s
 * answers doubles, with 0.0 for anything not set, and checks its two indices. Initialize answers
 * whatever result was configured and keeps the arguments it was given.
 */
#include "support/ErrorNumber.h"
#include "sim/SimMachine.h"

#include "automation/AutomationError.h"

#include "support/Printers.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace kestrine::automation;
using kestrine::test::errorNumberOf;
using namespace kestrine::sim;

namespace {

// Passes both indices as given, so tests can vary their types or pass null.
Variant readS(Dispatch& machine, Variant i, Variant j)
{
    Arg args[] = {Arg(std::move(i)), Arg(std::move(j))};
    return machine.get(u"s", args);
}

} // namespace

TEST(SimMachineTest, StateReadsBackAsSetWithItsType)
{
    ObjectRef ref(new SimMachine);
    SimMachine& machine = static_cast<SimMachine&>(*ref.get());
    static const struct {
        const char* member;
        Variant initial;
        Variant changed;
    } cases[] = {
        {"MpOnLine", Variant(true), Variant::null()},
        {"S0", Variant(std::int16_t(0)), Variant(std::int16_t(-22))},
        {"S0D", Variant(""), Variant("%2")},
        {"S7", Variant(0.0), Variant(90.0)},
        {"S8", Variant(0.0), Variant(1.0)},
        {"s1", Variant(0.0), Variant(3.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const QString member = QString::fromLatin1(c.member);
        // Each property first answers its initial value, with its own type: boolean, 16-bit
        // integer, string or double.
        EXPECT_EQ(ref->get(member), c.initial);
        // Set with the upper-case name and read with the lower-case one, so matching ignores case
        // on both paths.
        machine.setValue(member.toUpper(), c.changed);
        EXPECT_EQ(ref->get(member.toLower()), c.changed);
        EXPECT_EQ(machine.value(member), c.changed);
    }
    // An unknown name throws instead of adding new state.
    EXPECT_THROW(machine.setValue("S9", Variant()), std::invalid_argument);
    EXPECT_EQ(errorNumberOf([&] { ref->put(u"S0", Variant(std::int16_t(1))); }), 438) << "the state is read-only";
}

TEST(SimMachineTest, IndexedResultsAreDoubles)
{
    ObjectRef ref(new SimMachine);
    SimMachine& machine = static_cast<SimMachine&>(*ref.get());
    // setResult(i, j, value) fills one indexed result; every other pair reads 0.0.
    machine.setResult(2, 0, 10.5);
    machine.setResult(16, 0, -0.25);
    machine.setValue("s1", Variant(3.0));

    EXPECT_EQ(readS(*ref.get(), Variant(std::int16_t(2)), Variant(std::int16_t(0))), Variant(10.5));
    // 32-bit indices work as well as 16-bit ones.
    EXPECT_EQ(readS(*ref.get(), Variant(qint32(16)), Variant(qint32(0))), Variant(-0.25));
    EXPECT_EQ(readS(*ref.get(), Variant(std::int16_t(3)), Variant(std::int16_t(0))), Variant(0.0)) << "never set";
    EXPECT_EQ(readS(*ref.get(), Variant(std::int16_t(2)), Variant(std::int16_t(1))), Variant(0.0)) << "other j";
    // s1 is a plain property of its own; setting it does not touch the indexed results, and vice
    // versa.
    EXPECT_EQ(ref->get(u"S1"), Variant(3.0)) << "s1 is not s";

    Arg one[] = {Arg(std::int16_t(2))};
    // Both indices are required: one index, or none, gives 450.
    EXPECT_EQ(errorNumberOf([&] { ref->get(u"s", one); }), 450);
    EXPECT_EQ(errorNumberOf([&] { ref->get(u"s"); }), 450);
    // A null index gives error 94 instead of being taken as zero.
    EXPECT_EQ(errorNumberOf([&] { readS(*ref.get(), Variant::null(), Variant(std::int16_t(0))); }), 94);
}

TEST(SimMachineTest, InitializeAnswersAsConfiguredAndKeepsItsArguments)
{
    ObjectRef ref(new SimMachine);
    SimMachine& machine = static_cast<SimMachine&>(*ref.get());
    Arg args[] = {Arg(qint32(4096)), Arg(qint32(1))};
    // With nothing configured, Initialize answers true.
    EXPECT_EQ(ref->call(u"Initialize", args), Variant(true));
    EXPECT_EQ(machine.initializeArgs(), (std::vector<Variant>{Variant(qint32(4096)), Variant(qint32(1))}));

    // The configured result comes back unchanged, even when it is null or not a boolean.
    for (const Variant& result : {Variant(false), Variant::null(), Variant(std::int16_t(1))}) {
        SCOPED_TRACE(result.debugText().toStdString());
        machine.setInitializeResult(result);
        EXPECT_EQ(ref->call(u"Initialize", args), result);
    }
    // 4 is the first call plus the three in the loop, counted under a lower-case name.
    EXPECT_EQ(machine.callCount("initialize"), 4);
}
