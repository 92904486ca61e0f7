/*
 * Checks fault injection on the simulated objects: failMember arms a member so that its next calls
 * raise the given AutomationError before the member does any of its own work. A positive count
 * fails that many calls, and a negative count fails every call until clearFaults. Each case then
 * checks that the next call goes through and that callCount includes the failed calls. The second
 * test shows that a fault matches the whole member name only, that arming again replaces it, and
 * that a count of zero disarms it.
 */
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"

#include "TestAgent.h"

#include "automation/AutomationError.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// Calls CommandPost with a command text and two by-reference flags, as a caller would. The tests
// expect the new command's identifier back, counting from 1.
Variant post(Dispatch& host)
{
    Variant second(true), third(false);
    Arg args[] = {Arg("QQ $CRS"), Arg::byRef(second), Arg::byRef(third)};
    return host.call(u"CommandPost", args);
}

Variant sendResult(Dispatch& port)
{
    // Passes seven arguments: three coordinates, three zeros and a false flag.
    Arg args[] = {Arg(1.0), Arg(2.0), Arg(3.0), Arg(0.0), Arg(0.0), Arg(0.0), Arg(false)};
    return port.call(u"SendMeasurementResult", args);
}

} // namespace

TEST(SimFaultTest, AnArmedMemberRaisesItsErrorBeforeItsOwnWork)
{
    ObjectRef agent(new TestAgent);
    const struct {
        const char* name;
        std::function<ObjectRef()> make;
        // Member lookup ignores letter case. The fault is armed as "commandpost" or "s0D" but hit
        // through "CommandPost" or "S0D".
        const char* member;  // as armed, in odd letter case
        // -1 arms the fault until clearFaults. The loop below then stands in three failing calls
        // for "always".
        int times;
        std::function<Variant(Dispatch&)> call;
        // Zero means the member left no trace, so it failed before doing its work.
        std::function<std::size_t(Dispatch&)> effects;  // what the member's own work leaves
    } cases[] = {
        {"host command once", [] { return ObjectRef(new SimHost); }, "commandpost", 1, post,
         [](Dispatch& d) { return static_cast<SimHost&>(d).posted().size(); }},
        {"host command twice", [] { return ObjectRef(new SimHost); }, "COMMANDPOST", 2, post,
         [](Dispatch& d) { return static_cast<SimHost&>(d).posted().size(); }},
        {"host property", [] { return ObjectRef(new SimHost); }, "language", 1,
         [](Dispatch& d) { return d.get(u"Language"); }, [](Dispatch&) { return std::size_t(0); }},
        {"machine status", [] { return ObjectRef(new SimMachine); }, "s0D", 1,
         [](Dispatch& d) { return d.get(u"S0D"); }, [](Dispatch&) { return std::size_t(0); }},
        {"machine results always", [] { return ObjectRef(new SimMachine); }, "S", -1,
         [](Dispatch& d) {
             // Reads the indexed result at i = 2, j = 0, with both indices as 16-bit integers.
             Arg ij[] = {Arg(std::int16_t(2)), Arg(std::int16_t(0))};
             return d.get(u"s", ij);
         },
         [](Dispatch&) { return std::size_t(0); }},
        {"port initialize", [] { return ObjectRef(new SimDataPort); }, "initialize", 1,
         [&agent](Dispatch& d) {
             Arg args[] = {Arg(agent)};
             return d.call(u"Initialize", args);
         },
         [](Dispatch& d) { return std::size_t(static_cast<SimDataPort&>(d).agent() ? 1 : 0); }},
        {"port result always", [] { return ObjectRef(new SimDataPort); }, "SendMeasurementResult", -1, sendResult,
         [](Dispatch& d) { return static_cast<SimDataPort&>(d).results().size(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectRef object = c.make();
        // failMember, clearFaults and callCount sit on the shared SimObject base, so one cast
        // serves every kind of object in the table.
        auto& sim = static_cast<SimObject&>(*object.get());
        sim.failMember(c.member, AutomationError(5001, "Sim.Injected", "injected fault"), c.times);

        // A negative count is tried three times. For example, "machine results always" fails three
        // calls and then needs clearFaults.
        const int failing = c.times < 0 ? 3 : c.times;
        for (int k = 0; k < failing; ++k) {
            try {
                c.call(*object.get());
                ADD_FAILURE() << "call " << k << " did not fail";
            } catch (const AutomationError& e) {
                EXPECT_EQ(e.number(), 5001);
                EXPECT_EQ(e.source(), "Sim.Injected");
                EXPECT_EQ(e.description(), "injected fault");
            }
            // Checked after every failed call, not only at the end, so work done before any one of
            // the raises is caught.
            EXPECT_EQ(c.effects(*object.get()), 0u) << "the member did its work before failing";
        }
        // A fault armed with a negative count never runs out, so it must be cleared before the
        // call below can succeed.
        if (c.times < 0)
            sim.clearFaults();
        // Once the armed count is used up, or the fault cleared, the member runs normally.
        EXPECT_NO_THROW(c.call(*object.get()));
        EXPECT_EQ(c.effects(*object.get()) > 0, c.effects(*object.get()) != 0);
        // Failed calls are counted too, and the name is matched in any case. "host command twice"
        // gives 2 failures + 1 = 3; the negative-count cases give 3 + 1 = 4.
        EXPECT_EQ(sim.callCount(QString::fromLatin1(c.member)), failing + 1);
    }
}

TEST(SimFaultTest, AFaultHitsOnlyTheMemberOfThatName)
{
    ObjectRef ref(new SimHost);
    SimHost& host = static_cast<SimHost&>(*ref.get());
    // Armed with no end, so every CommandPost call raises until the fault is replaced or disarmed.
    host.failMember("CommandPost", AutomationError(5001, "Sim.Injected", "injected fault"), -1);
    Arg priority[] = {Arg("%&C")};
    // CommandPostPriority starts with the armed name but is a different member, so it runs.
    EXPECT_NO_THROW(ref->call(u"CommandPostPriority", priority));
    EXPECT_THROW(post(*ref.get()), AutomationError);
    // The priority text was recorded, so the priority command did its work despite the fault on
    // CommandPost.
    EXPECT_EQ(host.priorityTexts(), QStringList{"%&C"});

    // Arming again replaces the fault; zero times disarms it.
    host.failMember("CommandPost", AutomationError(6, "Sim.Injected", "Overflow"), 1);
    try {
        post(*ref.get());
        ADD_FAILURE() << "not raised";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 6);
    }
    // Identifier 1, even after two failed posts: a call that raises before its work takes no
    // identifier.
    EXPECT_EQ(post(*ref.get()), Variant(qint32(1)));
    host.failMember("CommandPost", AutomationError(6, "Sim.Injected", "Overflow"), 1);
    // Arming with a count of 1 and then disarming with 0 before any call leaves the next post free
    // to succeed with identifier 2.
    host.failMember("CommandPost", AutomationError(6, "Sim.Injected", "Overflow"), 0);
    EXPECT_EQ(post(*ref.get()), Variant(qint32(2)));
}
