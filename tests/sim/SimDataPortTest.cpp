/*
 * Checks SimDataPort, the object an agent calls as its data port. Initialize keeps a reference to
 * the agent until Terminate or the port's release. Each call from the agent is recorded in typed
 * lists or per-name counts, and request and requestLater call the agent back, either at once or
 * later from the event loop. PortAndAgent owns both objects through ObjectRef and binds typed
 * references to them.
 */
#include "support/ErrorNumber.h"
#include "sim/SimDataPort.h"

#include "EventLoopWait.h"
#include "TestAgent.h"
#include "support/TraceRecorder.h"

#include "automation/AutomationError.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

struct PortAndAgent {
    ObjectRef portRef{new SimDataPort};
    ObjectRef agentRef{new TestAgent};
    // Declared after the ObjectRefs they cast, which the initialisation order requires.
    SimDataPort& port = static_cast<SimDataPort&>(*portRef.get());
    TestAgent& agent = static_cast<TestAgent&>(*agentRef.get());

    Variant initialize()
    {
        Arg args[] = {Arg(agentRef)};
        return portRef->call(u"Initialize", args);
    }
};

} // namespace

TEST(SimDataPortTest, InitializeKeepsTheAgentUntilTerminate)
{
    PortAndAgent rig;
    EXPECT_EQ(rig.initialize(), Variant(true));
    EXPECT_EQ(rig.port.agent(), rig.agentRef);
    // Two references: the rig's own and the one the port took in Initialize; Terminate brings it
    // back to one.
    EXPECT_EQ(rig.agentRef->refCount(), 2);
    rig.portRef->call(u"Terminate");
    EXPECT_TRUE(rig.port.agent().isEmpty());
    EXPECT_EQ(rig.agentRef->refCount(), 1);

    rig.port.setInitializeResult(Variant(false));
    EXPECT_EQ(rig.initialize(), Variant(false));
    rig.portRef.release();
    EXPECT_EQ(rig.agentRef->refCount(), 1) << "a port that goes lets go of the agent";
}

TEST(SimDataPortTest, RecordsWhatTheAgentSendsAsReceived)
{
    PortAndAgent rig;
    Dispatch& port = *rig.portRef.get();
    Variant x(10.0), y(20.0), z(30.0), vx(0.0), vy(0.0), vz(-0.5);
    Arg result[] = {Arg::byRef(x), Arg::byRef(y), Arg::byRef(z), Arg::byRef(vx), Arg::byRef(vy), Arg::byRef(vz), Arg(false)};
    port.call(u"SendMeasurementResult", result);
    Variant tip("T1"), radius(2.5 / 25.4);
    Arg tipInfo[] = {Arg::byRef(tip), Arg::byRef(radius)};
    port.call(u"SendTipInfo", tipInfo);
    Arg datum[] = {Arg("Datum 3")};
    port.call(u"SendDatumInfo", datum);
    Arg plane[] = {Arg(std::int16_t(-1))};
    port.call(u"WorkingPlane", plane);
    // Each notice is called once; the lower-case sendcmmready still counts, so readyCount is 2.
    for (const char16_t* notice : {u"SendCMMReady", u"OnKeyDownRCURETURN", u"PostEnable", u"PostDisable",
                                   u"TerminateRectangularPattern", u"TerminateShape",
                                   u"ResetRectangularPatternScanning", u"ResetShapeScanning",
                                   u"AbortRectangularPattern", u"AbortShape"})
        port.call(QStringView(notice));
    port.call(u"sendcmmready");

    ASSERT_EQ(rig.port.results().size(), 1u);
    const SimDataPort::Result expected{Variant(10.0), Variant(20.0), Variant(30.0), Variant(0.0),
                                       Variant(0.0), Variant(-0.5), Variant(false)};
    EXPECT_EQ(rig.port.results()[0], expected);
    ASSERT_EQ(rig.port.tipInfos().size(), 1u);
    EXPECT_EQ(rig.port.tipInfos()[0].name, Variant("T1"));
    EXPECT_EQ(rig.port.tipInfos()[0].radius, Variant(2.5 / 25.4));
    EXPECT_EQ(rig.port.datumInfos(), std::vector<Variant>{Variant("Datum 3")});
    EXPECT_EQ(rig.port.workingPlanes(), std::vector<Variant>{Variant(std::int16_t(-1))});
    EXPECT_EQ(rig.port.readyCount(), 2);
    EXPECT_EQ(rig.port.callCount("AbortShape"), 1);
    EXPECT_EQ(rig.port.callCount("OnKeyDownRCURETURN"), 1);

    Arg six[] = {Arg(1.0), Arg(2.0), Arg(3.0), Arg(4.0), Arg(5.0), Arg(6.0)};
    // Six arguments instead of the seven above raise error 450.
    EXPECT_EQ(errorNumberOf([&] { port.call(u"SendMeasurementResult", six); }), 450);

    rig.port.clearRecords();
    EXPECT_TRUE(rig.port.results().empty());
    EXPECT_TRUE(rig.port.tipInfos().empty());
}

TEST(SimDataPortTest, RequestCallsTheAgentNowAsTheDataPort)
{
    PortAndAgent rig;
    EXPECT_EQ(errorNumberOf([&] { rig.port.request("Echo"); }), 91) << "no agent yet";
    rig.initialize();

    TraceRecorder trace;
    Arg args[] = {Arg("T1")};
    EXPECT_EQ(rig.port.request("Echo", args), Variant("T1"));
    EXPECT_EQ(rig.agent.echoes, 1);
    const auto calls = trace.callsTo("agent", "Echo");
    ASSERT_EQ(calls.size(), 1u);
    // The trace shows the call reaching the agent from the data port.
    EXPECT_EQ(calls[0].value("from").toString(), "dataport");

    try {
        // The agent's own error number, source and description reach the caller unchanged.
        rig.port.request("Fail");
        ADD_FAILURE() << "the agent's error did not reach the caller";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 5000);
        EXPECT_EQ(e.source(), "Agent.Fail");
        EXPECT_EQ(e.description(), "refused");
    }
}

TEST(SimDataPortTest, RequestLaterCallsFromTheEventLoopAndCountsErrors)
{
    PortAndAgent rig;
    rig.initialize();
    // Each call gives a member name, a delay and arguments; nothing runs during the call itself.
    rig.port.requestLater("Echo", 0, {Variant("x")});
    rig.port.requestLater("Fail", 10);
    rig.port.requestLater("MsgrNoSuchMember");
    EXPECT_EQ(rig.agent.echoes, 0) << "called inside requestLater";
    ASSERT_TRUE(waitUntil([&] { return rig.port.requestsDone() == 3; }));
    EXPECT_EQ(rig.agent.echoes, 1);
    // Fail and the unknown member give two errors; Fail's delay of 10 makes it finish last, so its
    // 5000 is the last error.
    EXPECT_EQ(rig.port.requestErrors(), 2);
    ASSERT_TRUE(rig.port.lastRequestError());
    EXPECT_EQ(rig.port.lastRequestError()->number(), 5000) << "the delayed request ran last";
}
