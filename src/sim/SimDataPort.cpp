/*
 * Records what an agent sends a simulated data port and calls members of that agent when a test
 * asks. members() builds one name table that every port shares, mapping each member to a static
 * handler that gets the port and the argument list. Handlers for data-carrying members append
 * their arguments to per-kind vectors; the remaining members answer Empty and do nothing.
 * Initialize stores the agent that request() and requestLater() call, and Terminate drops it.
 */
#include "sim/SimDataPort.h"

#include "automation/CallTrace.h"

namespace kestrine::sim {

using namespace automation;

SimDataPort::SimDataPort() : SimObject(Party::DataPort) {}

SimDataPort::~SimDataPort()
{
    // Drops the agent held since Initialize when Terminate never came.
    m_agent.release();
}

const MemberTable& SimDataPort::members() const
{
    using M = MemberTable;
    // Builds an entry taking no arguments whose handler does nothing, for members the port only
    // has to accept.
    auto notice = [](const char* name) { return guarded(M::method<SimDataPort>(name, 0, 0, &doNothing)); };
    // Function-local static, built on the first call and shared by all ports; handlers get the
    // port as a parameter, so the table holds no instance state.
    static const MemberTable table{
        guarded(M::method<SimDataPort>("Initialize", 1, 1, &doInitialize)),
        guarded(M::method<SimDataPort>("Terminate", 0, 0, &doTerminate)),
        notice("SendCMMReady"),
        guarded(M::method<SimDataPort>("SendMeasurementResult", 7, 7, &doSendMeasurementResult)),
        notice("OnKeyDownRCURETURN"),
        guarded(M::method<SimDataPort>("SendTipInfo", 2, 2, &doSendTipInfo)),
        guarded(M::method<SimDataPort>("SendDatumInfo", 1, 1, &doSendDatumInfo)),
        guarded(M::method<SimDataPort>("WorkingPlane", 1, 1, &doWorkingPlane)),
        notice("PostEnable"),
        notice("PostDisable"),
        notice("TerminateRectangularPattern"),
        notice("TerminateShape"),
        notice("ResetRectangularPatternScanning"),
        notice("ResetShapeScanning"),
        notice("AbortRectangularPattern"),
        notice("AbortShape"),
    };
    return table;
}

void SimDataPort::clearRecords()
{
    m_results.clear();
    m_tipInfos.clear();
    m_datumInfos.clear();
    m_workingPlanes.clear();
}

Variant SimDataPort::doInitialize(SimDataPort& d, ArgList& a)
{
    // A second Initialize replaces the agent held before.
    d.m_agent = a[0].toObject();
    // The value from setInitializeResult, True unless set.
    return d.m_initializeResult;
}

Variant SimDataPort::doTerminate(SimDataPort& d, ArgList&)
{
    d.m_agent.release();
    return {};
}

Variant SimDataPort::doSendMeasurementResult(SimDataPort& d, ArgList& a)
{
    Result r;
    // Copies the seven arguments in the order received; this relies on the entry declared with 7,
    // 7 in members().
    for (int i = 0; i < 7; ++i)
        r[std::size_t(i)] = a[i];
    d.m_results.push_back(std::move(r));
    return {};
}

Variant SimDataPort::doSendTipInfo(SimDataPort& d, ArgList& a)
{
    d.m_tipInfos.push_back(TipInfo{a[0], a[1]});
    return {};
}

Variant SimDataPort::doSendDatumInfo(SimDataPort& d, ArgList& a)
{
    d.m_datumInfos.push_back(a[0]);
    return {};
}

Variant SimDataPort::doWorkingPlane(SimDataPort& d, ArgList& a)
{
    d.m_workingPlanes.push_back(a[0]);
    return {};
}

Variant SimDataPort::doNothing(SimDataPort&, ArgList&)
{
    return {};
}

Variant SimDataPort::request(const QString& agentMember, std::span<Arg> args)
{
    // Hold the agent for the call: the request may end it (and Terminate
    // makes this port let go of it).
    ObjectRef agent = m_agent;
    // Throws before the DataPort scope is opened.
    if (!agent)
        throw AutomationError::objectNotSet(QStringLiteral("OleDataPort.") + agentMember);
    CallTrace::PartyScope scope(Party::DataPort);
    return agent->call(agentMember, args);
}

void SimDataPort::requestLater(const QString& agentMember, int delayMs, std::vector<Variant> args)
{
    // The arguments are moved into the callback, so they outlive this call.
    runLater(delayMs, [this, agentMember, args = std::move(args)] {
        std::vector<Arg> list(args.begin(), args.end());
        try {
            request(agentMember, list);
        } catch (const AutomationError& e) {
            // Only AutomationError is caught; any other exception leaves the callback before
            // m_requestsDone is incremented.
            ++m_requestErrors;
            m_lastRequestError = e;
        }
        ++m_requestsDone;
    });
}

} // namespace kestrine::sim
