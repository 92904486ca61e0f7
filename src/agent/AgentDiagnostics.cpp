/*
 * Publishes the live agent's state as a table of read-only getters, each typed and described for
 * callers outside the process. Every getter goes through fromAgent, which looks up the live agent
 * at the moment of the read and either reads one value from it or returns a fixed fallback. The
 * table is built once, but the agent is looked up on every read, so the values follow the agent as
 * it starts and ends. With no live agent, State reads "none", text reads empty, flags read false
 * and counts read 0.
 */
#include "agent/AgentDiagnostics.h"

#include "agent/Agent.h"
#include "peers/ProcessRefs.h"

namespace kestrine {

using namespace automation;

namespace {

// The live agent, or null. Reading its state runs no call and no wait.
const Agent* liveAgent()
{
    // dynamic_cast gives null both when nothing is held and when the held object is not an Agent,
    // so both cases read as "no agent".
    return dynamic_cast<const Agent*>(g_objLiveAgent.get());
}

// F receives a const Agent& and must return a Variant; `none` is returned unchanged when there is
// no agent.
template <typename F>
Variant fromAgent(F read, Variant none)
{
    // The agent is fetched once, so the null check and the read act on the same object.
    const Agent* agent = liveAgent();
    return agent ? read(*agent) : none;
}

} // namespace

const MemberTable& AgentDiagnostics::members() const
{
    using M = MemberTable;
    using A = ArgList;
    using D = AgentDiagnostics;
    // A function-local static is initialized once, on the first call. The lambdas capture nothing
    // and ignore their D& argument, so one table serves every instance.
    static const MemberTable table{
        M::getter<D>("State", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(QLatin1String(Agent::lifecycleName(a.lifecycle()))); },
                             Variant(QStringLiteral("none")));
        }).describe("", "String", "Where the live agent is: none, live, starting (the start-up runs), running, terminating."),
        M::getter<D>("Units", [](D&, A&) -> Variant {
            // Any state that is not metric reads as Inch. The empty fallback keeps an absent agent
            // from looking like Inch.
            return fromAgent([](const Agent& a) { return Variant(a.isMetric() ? QStringLiteral("Metric") : QStringLiteral("Inch")); },
                             Variant(QString()));
        }).describe("", "String", "The units the agent works in: Metric or Inch."),
        M::getter<D>("TouchMode", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.isQualify() ? QStringLiteral("Qualify") : QStringLiteral("Non-Qualify")); },
                             Variant(QString()));
        }).describe("", "String", "The touch mode: Qualify or Non-Qualify."),
        M::getter<D>("ActiveTip", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.tipName()); }, Variant(QString()));
        }).describe("", "String", "The tip last reported to the data port."),
        M::getter<D>("Busy", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.isBusy()); }, Variant(false));
        }).describe("", "Boolean", "Whether a command the agent posted awaits its completion."),
        M::getter<D>("AwaitedCommand", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.awaitedCommand()); }, Variant(QString()));
        }).describe("", "String", "The command whose completion the agent waits for; empty when none."),
        M::getter<D>("Measuring", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.isMeasuring()); }, Variant(false));
        }).describe("", "Boolean", "Whether a point measurement is armed."),
        M::getter<D>("PointsMeasured", [](D&, A&) -> Variant {
            // The fallback is explicitly a 32-bit integer, so the no-agent value has the same Long
            // type as the description declares.
            return fromAgent([](const Agent& a) { return Variant(a.counts().pointsMeasured); }, Variant(std::int32_t(0)));
        }).describe("", "Long", "How many touched points the agent has sent to the data port."),
        M::getter<D>("ScanPoints", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.counts().scanPoints); }, Variant(std::int32_t(0)));
        }).describe("", "Long", "How many scan points the agent has forwarded to the data port."),
        M::getter<D>("LastErrorNumber", [](D&, A&) -> Variant {
            // Each LastError getter calls lastErrorNotice() on its own. If a new notice is posted
            // between two reads, the number, source and text can come from different notices.
            return fromAgent([](const Agent& a) { return Variant(a.lastErrorNotice().number); }, Variant(std::int32_t(0)));
        }).describe("", "Long", "The number of the last error notice (host event 9) the agent posted; 0 when none."),
        M::getter<D>("LastErrorSource", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.lastErrorNotice().source); }, Variant(QString()));
        }).describe("", "String", "The source of the last error notice."),
        M::getter<D>("LastErrorText", [](D&, A&) -> Variant {
            return fromAgent([](const Agent& a) { return Variant(a.lastErrorNotice().text); }, Variant(QString()));
        }).describe("", "String", "The text of the last error notice."),
    };
    // The returned reference is to the static table and stays valid for the life of the program.
    return table;
}

} // namespace kestrine
