/*
 * Reads a waitFor step from its JSON body and, when run, gives the step scheduler a test to wait
 * on, the words to report for it, and finishStep as the action to take. read() matches the body
 * against one table of names, which decides whether a count, a command text or nothing may follow
 * the name. holds() checks the live host, controller, data port and machine. Conditions tied to
 * the host's agent count only what happened after that agent was made, using the counts the agent
 * recorded then.
 */
#include "scenario/WaitForStep.h"

#include "scenario/RunContext.h"
#include "scenario/ScenarioStep.h"
#include "scenario/StepSource.h"
#include "sim/SimController.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"

#include <QStringList>

namespace kestrine::sim {

using automation::Variant;

// "data" passes the option check because Options lists it, so it is refused here by hand, with a
// message that names the step it belongs to.
void WaitForStep::checkKeys(const JsonReader& step)
{
    if (step.has("data"))
        step["data"].fail(QStringLiteral("only an \"event\" step has \"data\""));
}

WaitForStep WaitForStep::read(const StepSource& src)
{
    using C = Condition;
    // Each name maps to its condition and to whether it needs a count; the table's order is also
    // the order of the names listed in the error at the end.
    static const struct {
        const char* name;
        C condition;
        bool counted;
    } conditions[] = {
        {"ready", C::Ready, false},         {"measuring", C::Measuring, false},
        {"idle", C::Idle, false},           {"online", C::Online, false},
        {"agentComplete", C::AgentComplete, false},
        {"results", C::Results, true},      {"scanPoints", C::ScanPoints, true},
        {"scans", C::Scans, true},          {"calibrations", C::Calibrations, true},
        {"questions", C::Questions, true},  {"touches", C::Touches, true},
        {"command", C::Command, false},
    };
    const JsonReader& body = src.body;
    QString name;
    JsonReader value = body;
    // A bare string names a condition with no value; an object must hold exactly one key, whose
    // value is read below: {"results": 10} gives the name "results" and the value 10.
    if (body.isString()) {
        name = body.text();
    } else {
        const QJsonObject o = body.object();
        if (o.size() != 1)
            body.fail(QStringLiteral("wait for one thing, such as {\"results\": 10}"));
        name = o.begin().key();
        // For a string body, value stays the body itself; only the Command and counted branches
        // read it, and both refuse a string body first.
        value = body[name.toLatin1().constData()];
    }
    for (const auto& c : conditions) {
        if (name != QLatin1StringView(c.name))
            continue;
        WaitForStep s;
        s.condition = c.condition;
        // A command must be given as an object, {"command": "AG CALIBRATE_TIP"}, and its text is
        // kept as written.
        if (c.condition == C::Command) {
            if (body.isString())
                body.fail(QStringLiteral("say which command: {\"command\": \"AG CALIBRATE_TIP\"}"));
            s.command = value.text();
        } else if (c.counted) {
            if (body.isString())
                body.fail(QStringLiteral("say how many: {\"%1\": 1}").arg(name));
            // The count must lie between 0 and 100000000; the reader handles anything outside that
            // range.
            s.count = value.integer(0, 100000000);
        } else if (!body.isString()) {
            value.fail(QStringLiteral("\"%1\" takes no count; write \"waitFor\": \"%1\"").arg(name));
        }
        return s;
    }
    // No table entry matched, so the error lists every accepted name in table order.
    QStringList names;
    for (const auto& c : conditions)
        names << QString::fromLatin1(c.name);
    body.fail(QStringLiteral("cannot wait for \"%1\" (expected %2)").arg(name, names.join(QStringLiteral(", "))));
}

QString WaitForStep::label() const
{
    return QStringLiteral("waitFor");
}

void WaitForStep::run(RunContext& run, const ScenarioStep& step) const
{
    StepScheduler& steps = run.scheduler();
    // The test captures this and run by reference, so both must outlive the wait; the last
    // argument is false only for AgentComplete, the one wait that goes on after the host's agent
    // has ended.
    steps.waitUntil([this, &run] { return holds(run); }, step.timeoutMs, conditionText(), [&steps] { steps.finishStep(); },
                    condition != Condition::AgentComplete);
}

QString WaitForStep::conditionText() const
{
    using C = Condition;
    switch (condition) {
    case C::Ready: return QStringLiteral("the data port to hear SendCMMReady");
    case C::Measuring: return QStringLiteral("a measure command waiting for a touch");
    case C::Idle: return QStringLiteral("no command pending but a measure command");
    case C::Online: return QStringLiteral("the machine on line");
    case C::AgentComplete: return QStringLiteral("the host to hear AgentComplete");
    case C::Results: return QStringLiteral("%1 measured points at the data port").arg(count);
    case C::ScanPoints: return QStringLiteral("%1 scan points at the data port").arg(count);
    case C::Scans: return QStringLiteral("%1 finished scans").arg(count);
    case C::Calibrations: return QStringLiteral("%1 tip calibrations").arg(count);
    case C::Questions: return QStringLiteral("%1 operator questions").arg(count);
    case C::Touches: return QStringLiteral("%1 touches").arg(count);
    case C::Command: return QStringLiteral("the command \"%1\"").arg(command);
    }
    return {};
}

bool WaitForStep::holds(const RunContext& run) const
{
    using C = Condition;
    const SimHost& host = run.rig().h();
    const SimController& controller = run.controller();
    const HostAgents::HostAgent* agent = run.agents().hostAgent();
    switch (condition) {
    // From the host's agent: an agent that ended before it was ready too.
    case C::Ready: return run.rig().d().readyCount() > (agent ? agent->readyBefore : 0);
    // Waiting for a touch means the measure command is the machine's
    // current command: a mode command posted ahead of it ("MN") is done.
    case C::Measuring: {
        const auto current = host.pendingCommand();
        // A measureCommand() of 0 means there is none; otherwise the host's pending command must
        // carry that same id.
        return controller.measureCommand() != 0 && current && current->id == controller.measureCommand();
    }
    // With a measure command outstanding, exactly one pending command is allowed, and which one is
    // not checked; with none, nothing may be pending, and a running scan also keeps this false.
    case C::Idle: return host.pendingCount() == (controller.measureCommand() != 0 ? 1 : 0) && !controller.isScanning();
    // Holds only when the machine's MpOnLine value equals the Variant true.
    case C::Online: return run.rig().m().value(QStringLiteral("MpOnLine")) == Variant(true);
    case C::AgentComplete: return agent && agent->completed;
    case C::Results: return run.measured() >= count;
    case C::ScanPoints: return run.scanPoints() >= count;
    case C::Scans: return controller.scansFinished() >= count;
    case C::Calibrations: return controller.calibrations() >= count;
    case C::Questions: return run.questionCount() >= count;
    case C::Touches: return controller.touchCount() >= count;
    // Only the texts posted from index postedBefore on are searched, so a command posted before
    // the agent existed does not satisfy the wait.
    case C::Command: return host.postedTexts().mid(agent ? agent->postedBefore : 0).contains(command);
    }
    return false;
}

} // namespace kestrine::sim
