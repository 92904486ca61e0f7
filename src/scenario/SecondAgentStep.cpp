/*
 * Creates a second agent from a "host" step, initializes it with the host context, and judges what
 * Initialize returned. claims() takes this step away from the general host call kind, and read()
 * allows only "returns". run() watches the call, lets a refused agent go, and makes an accepted
 * one the host's agent and announces the probe to it.
 */
#include "scenario/SecondAgentStep.h"

#include "scenario/RunContext.h"
#include "scenario/ScenarioStep.h"
#include "scenario/StepSource.h"

#include "automation/CallTrace.h"

namespace kestrine::sim {

using namespace automation;

bool SecondAgentStep::claims(const StepSource& src)
{
    // The match ignores case, so "createsecondagent" is claimed too; a body that is not a string
    // is left for the next kind.
    return src.body.isString() && src.body.text().compare(QLatin1StringView(Name), Qt::CaseInsensitive) == 0;
}

SecondAgentStep SecondAgentStep::read(const StepSource& src)
{
    const JsonReader& r = src.step;
    if (r.has("args"))
        r["args"].fail(QStringLiteral("the second agent is initialized with the host context; no \"args\""));
    if (r.has("async") || r.has("error"))
        r.fail(QStringLiteral("%1 takes only \"returns\" (what Initialize returns)").arg(QLatin1StringView(Name)));
    return {ExpectedReturn::read(r, JsonReader::IntegerKind::Integer)};
}

QString SecondAgentStep::label() const
{
    return QStringLiteral("host CreateSecondAgent");
}

void SecondAgentStep::run(RunContext& run, const ScenarioStep& step) const
{
    StepScheduler& steps = run.scheduler();
    HostAgents& agents = run.agents();
    run.transcript().line(QStringLiteral("host"), QStringLiteral("creates a second Kestrine.Agent and calls Initialize"));
    // The call watch fails the run if creating or initializing the agent hangs past the step's
    // timeout.
    steps.watchCall(step);
    Variant result;
    std::optional<AutomationError> error;
    std::size_t i = agents.count();
    try {
        CallTrace::PartyScope scope(Party::Host);
        i = agents.create();
        result = agents.initialize(i);
        // Any value other than -1 is a refusal, and that agent is let go at once.
        if (result.toInteger() != -1)
            agents.letGo(i);
    } catch (const AutomationError& e) {
        error = e;
    }
    steps.endCallWatch();
    // If the watch or a signal ended the run during the call, nothing is judged.
    if (steps.isFinished())
        return;
    if (!error) {
        const bool live = result.toInteger() == -1;
        const bool firstGoesOn = agents.hasAgent() && !agents.agentEnded();
        if (live)
            agents.makeHostAgent(i);
        run.transcript().line(QStringLiteral("host"), QStringLiteral("second agent: Initialize -> %1: %2")
                                                          .arg(Transcript::valueText(result),
                                                               live ? (firstGoesOn ? QStringLiteral("it is live too")
                                                                                   : QStringLiteral("it is live; the host works with it"))
                                                                    : QStringLiteral("refused, the first agent goes on")));
        // The result is narrowed to a 16-bit integer before judging, so "returns" is compared as
        // one; -1 stays -1.
        result = Variant(std::int16_t(result.toInteger()));
        if (live) {
            try {
                // A failure to announce the probe is judged like a failure of Initialize.
                run.announceProbe();
            } catch (const AutomationError& e) {
                error = e;
            }
        }
    }
    // The step finishes only when the judgement accepts the result.
    if (expected.judge(run, QStringLiteral("host"), QString::fromLatin1(Name), result, error, false))
        steps.finishStep();
}

} // namespace kestrine::sim
