/*
 * Receives host events for an agent and passes them on. Initialize keeps the host context and the
 * agent, then registers the monitor for the tip, datum and point-cloud events. The host then calls
 * ProcessEvent, which picks a handler by event number. The tip handler keeps the loaded probe's
 * key and the last calibrated tip, which the ProbeFile and LastTipCalibrated getters report, and
 * calls the agent when a tip is selected. Datum events go to the process-wide data port and
 * point-cloud events go to the agent. The member table exposes these calls by name to late-bound
 * callers, and Terminate detaches the monitor and drops both references.
 */
#include "monitor/Monitor.h"

#include "peers/ProcessRefs.h"
#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "peers/DataPort.h"
#include "peers/HostContext.h"
#include "peers/HostEvents.h"

namespace kestrine {

using namespace automation;
namespace HostEvent = peers::HostEvent;

namespace {

// Runs one step with its error ignored: the statement-by-statement
// "resume next" handling the monitor's members use.
template <typename F>
void ignoringErrors(F&& step)
{
    // Only std::exception and its subclasses are caught here; an exception of any other type still
    // leaves the step and reaches the caller.
    try {
        step();
    } catch (const std::exception&) {
    }
}

} // namespace

void Monitor::Initialize(const ObjectRef& objCtx, const ObjectRef& objAgent)
{
    // Each assignment is its own step, so a failure while storing the context still lets the agent
    // be stored.
    ignoringErrors([&] { m_objCtx = objCtx; });
    ignoringErrors([&] { m_objAgent = objAgent; });
    try {
        // The three event numbers go as an array of variants, in the order tip, datum, point
        // cloud.
        Variant events = SafeArray::of({Variant(HostEvent::Tip), Variant(HostEvent::Datum), Variant(HostEvent::PointCloud)});
        // With no context stored, the wrapper's call fails as object not set and the catch below
        // takes it, just as it takes a refusal by the host.
        peers::HostContext(m_objCtx).MonitorAttach(self(), events);
    } catch (const std::exception&) {
        // Not registered: the agent goes on without event forwarding.
    }
}

void Monitor::Terminate()
{
    // The detach runs while the context is still held; its failure is ignored, so both references
    // are still dropped.
    ignoringErrors([&] { peers::HostContext(m_objCtx).MonitorDetach(self()); });
    // Releasing the agent may run its destructor; take the references out of
    // the fields before dropping them.
    ObjectRef agent = std::move(m_objAgent);
    // After the two moves both fields are empty, so anything the releases set off that reaches
    // this monitor finds no context and no agent.
    ObjectRef ctx = std::move(m_objCtx);
    agent.release();
    ctx.release();
}

void Monitor::SignalError(std::int16_t nError, const QString& sSource, const QString& sMsg)
{
    ignoringErrors([&] {
        // The element order is number, source, text: SignalError(5, "Probe", "lost") posts event 9
        // with the array {5, "Probe", "lost"}.
        Variant notice = SafeArray::of({Variant(nError), Variant(sSource), Variant(sMsg)});
        peers::HostContext(m_objCtx).MonitorEventPost(HostEvent::ErrorNotice, notice);
    });
}

void Monitor::ProcessEvent(std::int16_t iEvent, Variant& vData)
{
    // Whatever the handlers call, the host hears no result and no error.
    const Dispatch::AnswersDiscarded discarded;
    try {
        switch (iEvent) {
        case HostEvent::Tip:
            ProcessTipEvent(vData);
            break;
        case HostEvent::Datum:
            ProcessDatumEvent(vData);
            break;
        case HostEvent::PointCloud:
            ProcessPointCloudEvent(vData);
            break;
        // Events other than 6, 7 and 16, which Initialize did not ask for, are ignored.
        default:
            break;
        }
    } catch (const std::exception&) {
        // The handler ends at the failing step; the host sees no error.
    }
}

void Monitor::ProcessTipEvent(Variant& vData)
{
    const SafeArray& data = vData.array();
    // Element 0 picks the action; the elements after it are read only by the sub-codes that use
    // them.
    switch (data.at(0).toInteger()) {
    case HostEvent::TipSubCode::ProbeLoaded:
        // Loading probe "P1" stores the key Probes\P1 and forgets any tip calibrated for the
        // previous probe.
        m_sProbeFile = QStringLiteral("Probes\\") + data.at(1).toString();
        m_sLastTipCalibrated.clear();
        break;
    case HostEvent::TipSubCode::TipCalibrated:
        m_sLastTipCalibrated = data.at(1).toString();
        break;
    case HostEvent::TipSubCode::CalibrationCleared:
        m_sLastTipCalibrated.clear();
        break;
    // The tip's name and the current probe key go to the agent's SendTipInfo. The key is a local
    // variant made from m_sProbeFile, so a write by the agent through the reference lands in that
    // local, not in the field.
    case HostEvent::TipSubCode::TipSelected: {
        Variant name = data.at(1).toString();
        Variant probeKey = m_sProbeFile;
        Arg args[] = {Arg(std::move(name)), Arg::byRef(probeKey)};
        // This throws object not set when no agent is stored; ProcessEvent's catch ends the event
        // there.
        if (m_objAgent.isEmpty())
            throw AutomationError::objectNotSet();
        m_objAgent->call(u"SendTipInfo", args);
        break;
    }
    // Sub-code 2 and any unknown sub-code change nothing.
    default:
        break;
    }
}

void Monitor::ProcessDatumEvent(Variant& vData)
{
    const SafeArray& data = vData.array();
    // Only a datum being set is forwarded; every other datum sub-code is dropped.
    if (data.at(0).toInteger() != HostEvent::DatumSubCode::DatumSet)
        return;
    const std::int16_t number = data.at(1).toInteger();
    // Numbers 1 to 16 inclusive pass; datum 0 or datum 17 is not forwarded.
    if (number >= HostEvent::DatumSubCode::FirstNumber && number <= HostEvent::DatumSubCode::LastNumber)
        peers::DataPort(g_objDataPort).SendDatumInfo(data.at(2).toString());
}

void Monitor::ProcessPointCloudEvent(Variant& vData)
{
    const std::int16_t subCode = vData.array().at(0).toInteger();
    namespace Sub = HostEvent::PointCloudSubCode;
    // Sub-codes outside 0 to 4 return before the agent check, so they need no agent.
    if (subCode < Sub::Start || subCode > Sub::Abort)
        return;
    if (m_objAgent.isEmpty())
        throw AutomationError::objectNotSet();
    // By sub-code, Start to Abort.
    static const char16_t* const members[] = {u"PointCloudStart", u"PointCloudEnd", u"SendPointData",
                                               u"PointCloudReset", u"PointCloudAbort"};
    // Only a point carries data: the whole event array, sub-code plus seven values, goes by
    // reference to SendPointData. The other sub-codes call their member with no arguments.
    if (subCode == Sub::Point) {
        Arg args[] = {Arg::byRef(vData)};
        // The array index is the sub-code itself, since Start is 0: sub-code 2 calls SendPointData
        // and sub-code 4 calls PointCloudAbort.
        m_objAgent->call(members[subCode], args);
    } else {
        m_objAgent->call(members[subCode]);
    }
}

const MemberTable& Monitor::members() const
{
    using M = MemberTable;
    using A = ArgList;
    // The table is built once on first use and shared by every Monitor. Each entry binds a member
    // name to a lambda that converts the arguments and calls the method, plus a description for
    // callers.
    static const MemberTable table{
        M::method<Monitor>("ProcessMessage", 2, 2, [](Monitor& m, A& x) -> Variant {
            // The argument conversions sit inside the try, so an argument that will not convert is
            // swallowed like an error of the call itself.
            try { m.ProcessMessage(x[0].toInteger(), x[1]); } catch (const std::exception&) {}
            return {};
        }).describe("iEvent: Integer&, vData: Variant&", "", "A message from the host; the monitor takes none."),
        M::method<Monitor>("SignalError", 3, 3, [](Monitor& m, A& x) -> Variant {
            try { m.SignalError(x[0].toInteger(), x[1].toString(), x[2].toString()); } catch (const std::exception&) {}
            return {};
        }).describe("nError: Integer&, sSource: String&, sMsg: String&", "",
                   "Posts an error notice (host event 9) with this number, source and text to the host."),
        M::method<Monitor>("Initialize", 2, 2, [](Monitor& m, A& x) -> Variant {
            // Each argument is converted on its own. One that is not an object stays an empty
            // reference and Initialize still runs; its attach then fails quietly if the context is
            // the empty one.
            ObjectRef ctx, agent;
            try { ctx = x[0].toObject(); } catch (const std::exception&) {}
            try { agent = x[1].toObject(); } catch (const std::exception&) {}
            m.Initialize(ctx, agent);
            return {};
        }).describe("objCtx: Object&, objAgent: Object&", "",
                   "Attaches the monitor to the host for the tip, datum and point-cloud events, on behalf of the agent."),
        M::method<Monitor>("ProcessEvent", 2, 2, [](Monitor& m, A& x) -> Variant {
            try { m.ProcessEvent(x[0].toInteger(), x[1]); } catch (const std::exception&) {}
            return {};
        }).describe("iEvent: Integer&, vData: Variant&", "",
                    "A host event: tip (6), datum (7) or point cloud (16) is passed on to the agent or the data port; any error is swallowed."),
        M::method<Monitor>("Terminate", 0, 0, [](Monitor& m, A&) -> Variant { m.Terminate(); return {}; })
            .describe("", "", "Detaches the monitor from the host."),
        M::getter<Monitor>("ProbeFile", [](Monitor& m, A&) -> Variant { return m.ProbeFile(); }).describe("", "String", "The probe key of the probe last loaded: Probes, a backslash and its name."),
        M::getter<Monitor>("LastTipCalibrated", [](Monitor& m, A&) -> Variant { return m.LastTipCalibrated(); })
            .describe("", "String", "The tip last calibrated, empty since the probe was loaded or the calibration cleared."),
    };
    return table;
}

} // namespace kestrine
