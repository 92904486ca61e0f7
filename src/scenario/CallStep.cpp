/*
 * Reads a host or data-port call step and runs it against the agent. read() checks the member
 * against the agent's own table. It rejects Initialize, data-port calls to non-Msgr members, and
 * async steps that expect a return. run() either calls at once or schedules the call and finishes
 * the step. call() writes the transcript line and calls through the host agent or the rig's data
 * port. It then has the expected return judge the outcome.
 */
#include "scenario/CallStep.h"

#include "scenario/AgentMembers.h"
#include "scenario/RunContext.h"
#include "scenario/ScenarioStep.h"
#include "scenario/StepSource.h"
#include "sim/SimDataPort.h"

#include "automation/CallTrace.h"
#include "automation/Dispatch.h"

namespace kestrine::sim {

using namespace automation;

CallStep CallStep::read(const StepSource& src)
{
    const JsonReader& r = src.step;
    const JsonReader& body = src.body;
    CallStep s;
    s.caller = src.key == QLatin1String("host") ? Caller::Host : Caller::DataPort;
    const QString member = body.text();
    const std::optional<QString> known = AgentMembers::find(member);
    if (!known)
        body.fail(QStringLiteral("the agent has no member \"%1\"").arg(member));
    if (s.caller == Caller::DataPort && !known->startsWith(QLatin1String("Msgr")))
        body.fail(QStringLiteral("the data port calls the agent's Msgr... members; \"%1\" is a host call").arg(*known));
    // The case-sensitive compare is enough because known holds the agent's own spelling, so
    // "initialize" in the file is refused too.
    if (known->compare(QLatin1String("Initialize")) == 0)
        body.fail(QStringLiteral("the run initializes the agent itself, before the first step"));
    s.member = *known;
    if (r.has("args")) {
        const JsonReader a = r["args"];
        for (qsizetype i = 0; i < a.size(); ++i)
            s.args.push_back(a.at(i).variant(JsonReader::IntegerKind::Long));
    }
    if (r.has("async"))
        s.async = r["async"].boolean();
    s.expected = ExpectedReturn::read(r, JsonReader::IntegerKind::Long);
    // An async step is finished before its call returns, so no result or error can be judged
    // against it.
    if (s.async && (s.expected.result || s.expected.error))
        r.fail(QStringLiteral("an \"async\" call is not waited for: it cannot expect a result (\"returns\") or an \"error\""));
    return s;
}

QString CallStep::label() const
{
    return (caller == Caller::Host ? QStringLiteral("host ") : QStringLiteral("dataport ")) + member;
}

void CallStep::run(RunContext& run, const ScenarioStep& step) const
{
    if (async) {
        // The lambda keeps this, run and step by reference, so they must outlive the scheduled
        // call. The step finishes right away, and the later call runs with wait false.
        run.scheduler().later(0, [this, &run, &step] { call(run, step, false); });
        run.scheduler().finishStep();
    } else {
        call(run, step, true);
    }
}

void CallStep::call(RunContext& run, const ScenarioStep& step, bool wait) const
{
    StepScheduler& steps = run.scheduler();
    const bool host = caller == Caller::Host;
    const QString who = host ? QStringLiteral("host") : QStringLiteral("dataport");
    run.transcript().line(who, Transcript::callText(member, args));
    if (wait)
        steps.watchCall(step);
    // The args are copied, so by-reference arguments changed by the callee leave the step's stored
    // args as read.
    std::vector<Variant> values = args;
    std::vector<Arg> callArgs;
    for (Variant& v : values)
        callArgs.push_back(Arg::byRef(v));
    Variant result;
    std::optional<AutomationError> error;
    try {
        if (host) {
            HostAgents::HostAgent* a = run.agents().hostAgent();
            const ObjectRef agent = a ? a->ref : ObjectRef();
            if (!agent)
                throw AutomationError::objectNotSet(QStringLiteral("Agent.") + member);
            // Terminate is matched case-insensitively, and the host agent is marked as ending
            // before the call is made.
            if (member.compare(QLatin1String("Terminate"), Qt::CaseInsensitive) == 0)
                a->ending = true;
            CallTrace::PartyScope scope(Party::Host);
            result = agent->call(member, callArgs);
        } else {
            result = run.rig().d().request(member, callArgs);
        }
    } catch (const AutomationError& e) {
        error = e;
    }
    // The watch ends even when the call failed, because AutomationError is caught above.
    if (wait)
        steps.endCallWatch();
    if (steps.isFinished())
        return;  // the run failed or ended while the call ran
    if (!expected.judge(run, who, member, result, error, true))
        return;
    // Only a waited call finishes its step here. An async one was already finished in run().
    if (wait)
        steps.finishStep();
}

} // namespace kestrine::sim
