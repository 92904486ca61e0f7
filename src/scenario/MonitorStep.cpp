/*
 * Reads and runs a step in which the host calls the attached monitor or reads one of its
 * properties. read() resolves the member name against the methods first, then the properties,
 * converts the arguments and reads the expected return. run() finds the host agent's monitor and
 * makes the call under the host's party in the call trace. It keeps any automation error as the
 * outcome and lets ExpectedReturn judge it before finishing the step.
 */
#include "scenario/MonitorStep.h"

#include "scenario/NameList.h"
#include "scenario/RunContext.h"
#include "scenario/ScenarioStep.h"
#include "scenario/StepSource.h"
#include "sim/SimHost.h"

#include "automation/CallTrace.h"
#include "automation/Dispatch.h"

namespace kestrine::sim {

using namespace automation;

namespace {

// The monitor's members, which monitor steps may call: methods, then the
// properties a step reads.
const char* const MonitorMethodNames[] = {"ProcessEvent", "ProcessMessage", "SignalError", "Initialize", "Terminate"};
const char* const MonitorPropertyNames[] = {"ProbeFile", "LastTipCalibrated"};
constexpr NameList MonitorMethods(MonitorMethodNames);
constexpr NameList MonitorProperties(MonitorPropertyNames);

} // namespace

MonitorStep MonitorStep::read(const StepSource& src)
{
    const JsonReader& r = src.step;
    const JsonReader& body = src.body;
    MonitorStep s;
    const QString member = body.text();
    std::optional<QString> known = MonitorMethods.find(member);
    // property is set only when the method lookup missed, so a name in both lists would count as a
    // method.
    if (!known) {
        known = MonitorProperties.find(member);
        s.property = known.has_value();
    }
    if (!known)
        body.fail(QStringLiteral("the monitor has no member \"%1\" (expected %2, %3)")
                      .arg(member, MonitorMethods.text(), MonitorProperties.text()));
    s.member = *known;
    if (r.has("args")) {
        if (s.property)
            r["args"].fail(QStringLiteral("%1 is a property: it takes no arguments").arg(*known));
        const JsonReader a = r["args"];
        // Whole numbers are 16-bit where they fit, as the host's event
        // numbers and event data are.
        for (qsizetype i = 0; i < a.size(); ++i)
            s.args.push_back(a.at(i).isArray() ? a.at(i).eventData() : a.at(i).variant(JsonReader::IntegerKind::Integer));
    }
    s.expected = ExpectedReturn::read(r, JsonReader::IntegerKind::Long);
    return s;
}

QString MonitorStep::label() const
{
    return QStringLiteral("monitor ") + member;
}

void MonitorStep::run(RunContext& run, const ScenarioStep& step) const
{
    StepScheduler& steps = run.scheduler();
    const HostAgents::HostAgent* a = run.agents().hostAgent();
    const ObjectRef monitor = a ? run.rig().h().monitorOf(a->ref) : ObjectRef();
    // With no host agent, or no monitor attached to it, the step fails without any call.
    if (!monitor) {
        steps.fail(QStringLiteral("%1: no monitor is attached to the host").arg(steps.currentPlace()));
        return;
    }
    run.transcript().line(QStringLiteral("host"), QStringLiteral("monitor ") + Transcript::callText(member, args));
    steps.watchCall(step);
    // The call takes its arguments by reference, so it gets a copy and the step's own args stay
    // unchanged.
    std::vector<Variant> values = args;
    std::vector<Arg> callArgs;
    for (Variant& v : values)
        callArgs.push_back(Arg::byRef(v));
    Variant result;
    std::optional<AutomationError> error;
    try {
        CallTrace::PartyScope scope(Party::Host);
        result = property ? monitor->get(member) : monitor->call(member, callArgs);
    } catch (const AutomationError& e) {
        // An automation error is the call's outcome to judge, not a reason to abort the run.
        error = e;
    }
    steps.endCallWatch();
    // If the scheduler finished while the call was under way, the outcome is not judged.
    if (steps.isFinished())
        return;
    // The step finishes only when judge accepts the outcome.
    if (expected.judge(run, QStringLiteral("host"), member, result, error, true))
        steps.finishStep();
}

} // namespace kestrine::sim
