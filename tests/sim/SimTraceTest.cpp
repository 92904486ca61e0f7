/*
 * Checks the JSON call trace of the simulation. Each traced call between host, agent, machine,
 * data port and monitor becomes one JSON line carrying `seq`, `depth`, `from`, `to`, `kind`,
 * `member`, `args`, `ret` or `err`, and `out` for arguments passed by reference. Every value is
 * tagged with its automation type. `TracedRig` wires a `TestAgent` to a simulated host, and a
 * `TraceRecorder` made afterwards sees the calls that follow it. Calls made inside a
 * `CallTrace::PartyScope` count as the agent's; other calls the test makes count as the host's,
 * and a host call to the host is not traced.
 */
#include "sim/SimPeers.h"

#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"

#include "EventLoopWait.h"
#include "TestAgent.h"
#include "TestMonitor.h"
#include "support/TraceRecorder.h"

#include "automation/AutomationError.h"
#include "automation/CallTrace.h"
#include "automation/SafeArray.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cmath>
#include "support/Printers.h"

#include <gtest/gtest.h>
#include <limits>

using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// Wraps `text` in brackets so that any JSON value, a bare number or string as well as an object,
// can be written as an expectation and parsed as the array's first element; text that does not
// parse fails the test.
QJsonValue json(const char* text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    EXPECT_TRUE(doc.isArray()) << "bad expectation: " << text;
    return doc.array().at(0);
}

// The rig with a test agent posting through the host.
struct TracedRig {
    // `agent` is bound from `agentRef`, so `agentRef` must be declared before it; the `ObjectRef`
    // owns the agent and `agent` only gives typed access to the same object.
    SimRig rig = SimPeers::makeRig();
    ObjectRef agentRef{new TestAgent};
    TestAgent& agent = static_cast<TestAgent&>(*agentRef.get());

    // Links both ways: the agent posts through the rig's host, and the host knows the agent it
    // calls back.
    TracedRig()
    {
        agent.host = rig.host;
        rig.h().setAgent(agentRef);
    }
    // Undoes both links the constructor made, the host's hold on the agent first and then the
    // agent's hold on the host.
    ~TracedRig()
    {
        rig.h().releaseAgent();
        agent.host.release();
    }
};

} // namespace

TEST(SimTraceTest, HostCallsCarryTypesByReferenceValuesAndDepth)
{
    // The test's call to `Post` is a host call (depth 0). Inside it, the agent calls `CommandPost`
    // on the host (depth 1). `completeNext` then makes the host call `CommandComplete` on the
    // agent (depth 0), which gives three calls in all.
    TracedRig t;
    TraceRecorder trace;
    Arg text[] = {Arg("QQ $CRS")};
    t.agentRef->call(u"Post", text);
    t.rig.h().completeNext();
    // The completion arrives through the event loop, so the test waits for it rather than checking
    // straight away.
    ASSERT_TRUE(waitUntil([&] { return t.agent.completions.size() == 1; }));

    const auto calls = trace.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Lines are written as calls return: the nested CommandPost comes first.
    EXPECT_TRUE(trace.lines()[0].contains("\"member\":\"CommandPost\""));
    // `calls()` is in `seq` order, unlike `lines()`: `Post` is numbered first even though its line
    // is written second.
    EXPECT_EQ(calls[0].value("member").toString(), "Post");
    EXPECT_EQ(calls[0].value("depth").toInt(), 0);

    const QJsonObject post = calls[1];
    EXPECT_EQ(post.value("seq").toInt(), 2);
    EXPECT_EQ(post.value("depth").toInt(), 1);
    EXPECT_EQ(post.value("from").toString(), "agent");
    EXPECT_EQ(post.value("to").toString(), "host");
    EXPECT_EQ(post.value("kind").toString(), "call");
    // The two flags are passed by reference; `out` records each one's value after the call, keyed
    // by argument index, while index 0, passed by value, has no entry.
    EXPECT_EQ(post.value("args"), json(R"([{"str":"QQ $CRS"},{"bool":true},{"bool":false}])"));
    EXPECT_EQ(post.value("ret"), json(R"({"i4":1})"));
    EXPECT_EQ(post.value("out"), json(R"({"1":{"bool":true},"2":{"bool":false}})"));
    EXPECT_FALSE(post.contains("err"));

    const QJsonObject complete = calls[2];
    EXPECT_EQ(complete.value("from").toString(), "host");
    EXPECT_EQ(complete.value("to").toString(), "agent");
    EXPECT_EQ(complete.value("member").toString(), "CommandComplete");
    EXPECT_EQ(complete.value("args"), json(R"([{"i4":1}])"));
    EXPECT_EQ(complete.value("out"), json(R"({"0":{"i4":1}})"));
    // A call that returns nothing is recorded with `{"empty":true}`, not with a missing `ret`.
    EXPECT_EQ(complete.value("ret"), json(R"({"empty":true})"));
    EXPECT_EQ(complete.value("depth").toInt(), 0);

    EXPECT_EQ(trace.commands(), QStringList{"QQ $CRS"});
    EXPECT_TRUE(trace.priorityCommands().isEmpty());
    // Only `CommandPost` went to the host; `Post` and `CommandComplete` were calls to the agent.
    EXPECT_EQ(trace.callsTo("host").size(), 1u);
}

TEST(SimTraceTest, MachineAndDataPortCallsFromTheAgent)
{
    TracedRig t;
    // The machine answers the gets below with these values: `S0` gives -22 as a 16-bit integer,
    // and `s` at indices (2, 0) gives 30.5.
    t.rig.m().setValue("S0", Variant(std::int16_t(-22)));
    t.rig.m().setResult(2, 0, 30.5);
    TraceRecorder trace;
    {
        CallTrace::PartyScope asAgent(Party::Agent);
        t.rig.machine->get(u"S0");
        Arg ij[] = {Arg(std::int16_t(2)), Arg(std::int16_t(0))};
        t.rig.machine->get(u"s", ij);
        Variant x(1.0), y(2.0), z(3.0), vx(0.0), vy(0.0), vz(-0.5);
        Arg result[] = {Arg::byRef(x), Arg::byRef(y), Arg::byRef(z), Arg::byRef(vx), Arg::byRef(vy), Arg::byRef(vz), Arg(false)};
        t.rig.dataPort->call(u"SendMeasurementResult", result);
    }
    const auto status = trace.callsTo("machine", "S0");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].value("kind").toString(), "get");
    EXPECT_EQ(status[0].value("args"), json("[]"));
    EXPECT_EQ(status[0].value("ret"), json(R"({"i2":-22})"));

    const auto s = trace.callsTo("machine", "s");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].value("args"), json(R"([{"i2":2},{"i2":0}])"));
    EXPECT_EQ(s[0].value("ret"), json(R"({"r8":30.5})"));
    // With no argument passed by reference there is no `out` key at all.
    EXPECT_FALSE(s[0].contains("out"));

    const auto sent = trace.callsTo("dataport", "SendMeasurementResult");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("from").toString(), "agent");
    // The seventh argument is passed by value, so it shows in `args` but not among the six `out`
    // entries, keyed 0 to 5.
    EXPECT_EQ(sent[0].value("args").toArray().at(6), json(R"({"bool":false})"));
    EXPECT_EQ(sent[0].value("out"),
              json(R"({"0":{"r8":1},"1":{"r8":2},"2":{"r8":3},"3":{"r8":0},"4":{"r8":0},"5":{"r8":-0.5}})"));
}

TEST(SimTraceTest, FailedCallsCarryTheirError)
{
    TracedRig t;
    // From now on the host's `CommandPost` throws this error, so the agent's `Post` fails with it.
    t.rig.h().failMember("CommandPost", AutomationError(5001, "Sim.Injected", "a \"quoted\" fault"));
    TraceRecorder trace;
    Arg text[] = {Arg("ZZ")};
    EXPECT_THROW(t.agentRef->call(u"Post", text), AutomationError);
    {
        CallTrace::PartyScope asAgent(Party::Agent);
        // A member the host does not have; it still leaves a traced line, with the error number
        // the trace gives an unknown member.
        EXPECT_THROW(t.rig.host->call(u"CommandPostLater"), AutomationError);
    }
    const auto posts = trace.callsTo("host", "CommandPost");
    ASSERT_EQ(posts.size(), 1u);
    // A failed call has `err` instead of `ret`, but its by-reference arguments still show in
    // `out`.
    EXPECT_FALSE(posts[0].contains("ret"));
    EXPECT_EQ(posts[0].value("err"), json(R"({"number":5001,"source":"Sim.Injected","description":"a \"quoted\" fault"})"));
    EXPECT_EQ(posts[0].value("out"), json(R"({"1":{"bool":true},"2":{"bool":false}})"));
    // The error travels on to the caller's caller, and is traced there too.
    EXPECT_EQ(trace.callsTo("agent", "Post")[0].value("err").toObject().value("number").toInt(), 5001);
    const auto unknown = trace.callsTo("host", "CommandPostLater");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].value("err").toObject().value("number").toInt(), 438);
    EXPECT_EQ(trace.commands(), QStringList{"ZZ"}) << "a failed post is still a command the agent sent";
}

TEST(SimTraceTest, ValuesKeepTheirAutomationType)
{
    TracedRig t;
    const QString awkward = QString::fromUtf8("QQ \"$CR\" \\ \n\t\x01 \xC3\xA9 \xF0\x9D\x84\x9E end");
    // Bounds 0..1 and 1..2 give four elements. The expected items show the first index varying
    // fastest: (0,1), (1,1), (0,2), (1,2). Element (1,1), set to 5, is therefore the second item.
    SafeArray grid = SafeArray::twoDim(0, 1, 1, 2);
    grid.at(1, 1) = Variant(std::int16_t(5));
    const struct {
        const char* name;
        Variant value;
        QJsonValue expected;
    } cases[] = {
        {"true", Variant(true), json(R"({"bool":true})")},
        {"false", Variant(false), json(R"({"bool":false})")},
        {"i2", Variant(std::int16_t(-1)), json(R"({"i2":-1})")},
        {"i4", Variant(qint32(7)), json(R"({"i4":7})")},
        {"r8", Variant(2.5), json(R"({"r8":2.5})")},
        {"r8 not finite", Variant(std::numeric_limits<double>::infinity()), json(R"({"r8":"inf"})")},
        {"r8 not a number", Variant(std::nan("")), json(R"({"r8":"nan"})")},
        {"str", Variant(awkward), QJsonObject{{"str", awkward}}},
        {"empty str", Variant(""), json(R"({"str":""})")},
        {"lone surrogate half", Variant(QString(QChar(0xD834)) + "x"), QJsonObject{{"str", QString(QChar(0xD834)) + "x"}}},
        {"null", Variant::null(), json(R"({"null":true})")},
        {"empty", Variant(), json(R"({"empty":true})")},
        {"missing", Variant::missing(), json(R"({"missing":true})")},
        {"object", Variant(t.agentRef), json(R"({"obj":"Agent"})")},
        {"no object", Variant(ObjectRef()), json(R"({"obj":null})")},
        {"array", Variant(SafeArray::of({Variant(std::int16_t(6)), Variant("x")})),
         json(R"({"array":{"bounds":[[0,1]],"items":[{"i2":6},{"str":"x"}]}})")},
        {"two dimensions", Variant(grid),
         json(R"({"array":{"bounds":[[0,1],[1,2]],"items":[{"empty":true},{"i2":5},{"empty":true},{"empty":true}]}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so the trace holds only that case's single
        // `MachineProperty` call.
        TraceRecorder trace;
        t.rig.h().setMachineProperty("Value", c.value);
        {
            CallTrace::PartyScope asAgent(Party::Agent);
            Arg name[] = {Arg("Value")};
            t.rig.host->call(u"MachineProperty", name);
        }
        const auto calls = trace.calls();  // fails the test on a line that is not JSON
        ASSERT_EQ(calls.size(), 1u) << trace.text().toStdString();
        EXPECT_EQ(calls[0].value("ret"), c.expected) << trace.text().toStdString();
    }
}

TEST(SimTraceTest, HostEventsAreTracedFromTheHost)
{
    TracedRig t;
    ObjectRef monitor(new TestMonitor);
    // The event numbers are passed by reference to `MonitorAttach`, so its `out` has exactly the
    // key "1".
    Variant events(SafeArray::of({Variant(std::int16_t(6)), Variant(std::int16_t(7)), Variant(std::int16_t(16))}));
    TraceRecorder trace;
    {
        CallTrace::PartyScope asAgent(Party::Agent);
        Arg attach[] = {Arg(monitor), Arg::byRef(events)};
        t.rig.host->call(u"MonitorAttach", attach);
    }
    // The host calls `ProcessEvent` on the attached monitor itself, so the line's `from` is the
    // host, and it records the event number and its array after the call.
    t.rig.h().raiseEvent(7, Variant(SafeArray::of({Variant(std::int16_t(0)), Variant(std::int16_t(1)), Variant("D1")})));

    const auto attach = trace.callsTo("host", "MonitorAttach");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(attach[0].value("args").toArray().at(0), json(R"({"obj":"Monitor"})"));
    EXPECT_EQ(attach[0].value("out").toObject().keys(), QStringList{"1"});

    const auto events7 = trace.callsTo("monitor", "ProcessEvent");
    ASSERT_EQ(events7.size(), 1u);
    EXPECT_EQ(events7[0].value("from").toString(), "host");
    EXPECT_EQ(events7[0].value("args").toArray().at(0), json(R"({"i2":7})"));
    EXPECT_EQ(events7[0].value("out"),
              json(R"({"0":{"i2":7},"1":{"array":{"bounds":[[0,2]],"items":[{"i2":0},{"i2":1},{"str":"D1"}]}}})"));
    Arg detach[] = {Arg(monitor)};
    // Made as the host's own call and after the checks, so it has no effect on what was checked.
    t.rig.host->call(u"MonitorDetach", detach);
}

TEST(SimTraceTest, RecorderKeepsLinesAsWrittenAndSavesThem)
{
    TracedRig t;
    TraceRecorder trace;
    {
        CallTrace::PartyScope asAgent(Party::Agent);
        Arg priority[] = {Arg("%&C")};
        // A priority post goes to `priorityCommands`, not `commands`; the two lists are kept
        // apart.
        t.rig.host->call(u"CommandPostPriority", priority);
        Variant second(false), third(true);
        Arg mn[] = {Arg("MN"), Arg::byRef(second), Arg::byRef(third)};
        t.rig.host->call(u"CommandPost", mn);
    }
    Arg own[] = {Arg("%&C")};
    t.rig.host->call(u"CommandPostPriority", own);  // the host's own call: not traced
    EXPECT_EQ(trace.priorityCommands(), QStringList{"%&C"});
    EXPECT_EQ(trace.commands(), QStringList{"MN"});
    EXPECT_EQ(trace.lines().size(), 2);
    // `text()` is every line in the order written, each followed by a newline, and `save` writes
    // exactly that text.
    EXPECT_EQ(trace.text(), trace.lines()[0] + '\n' + trace.lines()[1] + '\n');

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("trace.jsonl");
    ASSERT_TRUE(trace.save(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), trace.text());
}
