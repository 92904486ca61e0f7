/*
 * Reads touch steps into a list of surface points on the scenario's virtual part, all placed and
 * checked at parse time, and replays them one by one at run time. touchAt() chains itself through
 * the scheduler: for touch k it waits out a travel time, waits for the controller to hold a
 * measure command, touches, then waits for the agent's answer before doing k + 1, and calls
 * finishStep() once k passes the end. The run, step, scheduler and controller are captured by
 * reference, so they must outlive the chain; the scheduler drops its callbacks once the run has
 * finished.
 */
#include "scenario/TouchStep.h"

#include "scenario/RunContext.h"
#include "scenario/Scenario.h"
#include "scenario/StepSource.h"
#include "sim/SimController.h"
#include "sim/SimHost.h"

#include <cmath>
#include <memory>

namespace kestrine::sim {

void TouchStep::checkKeys(const JsonReader& step)
{
    // Reported as belonging to event steps rather than as an unknown key.
    if (step.has("data"))
        step["data"].fail(QStringLiteral("only an \"event\" step has \"data\""));
}

TouchStep TouchStep::read(const StepSource& src)
{
    using F = VirtualPart::Feature;
    const JsonReader& body = src.body;
    const VirtualPart part(src.scenario.part);
    TouchStep s;
    if (src.key == QLatin1String("touches")) {
        // A count from 1 to 10000 becomes the part's own plan of that many points; no other key is
        // read.
        const int n = body.integer(1, 10000);
        s.touches = part.touchPlan(n);
        return s;
    }
    // A bare feature name touches that feature's center.
    if (body.isString()) {
        const auto f = VirtualPart::featureByName(body.text());
        if (!f)
            body.fail(QStringLiteral("no feature \"%1\" (expected top, front, back, left, right, bore or sphere)").arg(body.text()));
        s.touches = {part.centerOf(*f)};
        return s;
    }
    body.allowKeys({"feature", "x", "y", "z", "angle", "polar", "azimuth", "at", "backoff"});
    if (body.has("backoff")) {
        const double b = body["backoff"].number();
        // Written as a negated test so that NaN also fails: the range is above 0 up to 50.
        if (!(b > 0 && b <= 50))
            body["backoff"].fail(QStringLiteral("the back-off distance must be more than 0 and at most 50 mm"));
        s.backoff = b;
    }
    if (body.has("at")) {
        // "at" and "feature" exclude each other; the given point is snapped to the nearest
        // surface.
        if (body.has("feature"))
            body.fail(QStringLiteral("give either \"at\" (any point, taken to the nearest surface) or a \"feature\""));
        s.touches = {part.nearest(body["at"].vec3())};
        return s;
    }
    if (!body.has("feature"))
        body.fail(QStringLiteral("say where to touch: a \"feature\" with its position, or \"at\": [x, y, z]"));
    const QString name = body["feature"].text();
    const auto f = VirtualPart::featureByName(name);
    if (!f)
        body["feature"].fail(QStringLiteral("no feature \"%1\" (expected top, front, back, left, right, bore or sphere)").arg(name));
    // Each feature's two parameters, and where they default to.
    const SurfacePoint center = part.centerOf(*f);
    // Each feature reads two parameters, defaulting to its center. For the bore the keys are
    // "angle" and "z", with angle 0 and the center's z as defaults, so {"feature": "bore",
    // "angle": 90, "z": 20} gives u = 90 and v = 20.
    const char* keys[2] = {"x", "y"};
    double defaults[2] = {center.point.x, center.point.y};
    switch (*f) {
    case F::Top: break;
    case F::Front:
    case F::Back: keys[1] = "z"; defaults[1] = center.point.z; break;
    case F::Left:
    case F::Right: keys[0] = "y"; keys[1] = "z"; defaults[0] = center.point.y; defaults[1] = center.point.z; break;
    case F::Bore: keys[0] = "angle"; keys[1] = "z"; defaults[0] = 0; defaults[1] = center.point.z; break;
    case F::Sphere: keys[0] = "polar"; keys[1] = "azimuth"; defaults[0] = 0; defaults[1] = 0; break;
    }
    // Any of the six position keys the chosen feature does not use is an error, e.g. "x" on the
    // bore.
    for (const char* k : {"x", "y", "z", "angle", "polar", "azimuth"}) {
        if (body.has(k) && qstrcmp(k, keys[0]) != 0 && qstrcmp(k, keys[1]) != 0)
            body[k].fail(QStringLiteral("the %1 is placed by \"%2\" and \"%3\"")
                             .arg(VirtualPart::featureName(*f), QLatin1StringView(keys[0]), QLatin1StringView(keys[1])));
    }
    const double u = body.has(keys[0]) ? body[keys[0]].number() : defaults[0];
    const double v = body.has(keys[1]) ? body[keys[1]].number() : defaults[1];
    // Empty when (u, v) falls off the feature; whyNotOn() then gives the reason for the message.
    const std::optional<SurfacePoint> point = part.at(*f, u, v);
    if (!point)
        body.fail(QStringLiteral("not on the %1: %2").arg(VirtualPart::featureName(*f), part.whyNotOn(*f, u, v)));
    s.touches = {*point};
    return s;
}

QString TouchStep::label() const
{
    return QStringLiteral("touch");
}

void TouchStep::run(RunContext& run, const ScenarioStep& step) const
{
    touchAt(run, step, 0);
}

void TouchStep::touchAt(RunContext& run, const ScenarioStep& step, std::size_t k) const
{
    StepScheduler& steps = run.scheduler();
    // Past the last touch of the plan (or of a single touch) the step is done.
    if (k >= touches.size()) {
        steps.finishStep();
        return;
    }
    SimController& controller = run.controller();
    const Scenario::Controller& setup = run.scenario().controller;
    const SurfacePoint target = touches[k];
    // The probe travels to the point at the machine's speed.
    const Vec3 approach = target.point + target.normal * controller.probe().backoff();
    const double mm = (approach - controller.probe().position()).length();
    // Travel time in ms, clamped to 10..400 and then scaled: 50 mm at a travel speed of 100 gives
    // 500, clamped to 400, and with a time scale of 0.5 the delay is 200 ms.
    const double ms = std::clamp(mm / setup.travelSpeed * 1000.0, 10.0, 400.0);
    const int travel = int(std::lround(ms * setup.timeScale));
    steps.later(travel, [this, &run, &step, &steps, &controller, k, target] {
        // Waits for any nonzero measure command; here the run fails if the agent has ended, since
        // nothing could then ask for the touch.
        steps.waitUntil([&controller] { return controller.measureCommand() != 0; }, step.timeoutMs,
                        QStringLiteral("a measure command waiting for a touch"), [this, &run, &step, &steps, &controller, k, target] {
                            // The command id and the result and completion-error counts taken
                            // before the touch are what the answer wait below compares against.
                            const qint32 id = controller.measureCommand();
                            const int results = run.measured();
                            const int errors = run.rig().h().completionErrors();
                            const double probeBackoff = controller.probe().backoff();
                            // The step's back-off holds for this touch only; the probe's previous
                            // value is put back right after.
                            if (backoff)
                                controller.probe().setBackoff(*backoff);
                            run.transcript().detailLine(QStringLiteral("probe"),
                                                        QStringLiteral("touches the %1 at %2 mm").arg(target.feature,
                                                            Transcript::triple(target.point.x, target.point.y, target.point.z, 3)));
                            controller.touch(target);
                            controller.probe().setBackoff(probeBackoff);
                            // With manual completions the "CP" after the touch
                            // waits for a step of its own: the touch is done when
                            // the measure command is reported.
                            const bool manual = !controller.isAutoComplete();
                            steps.waitUntil(
                                [&run, &controller, id, results, errors, manual] {
                                    // With manual completions the touch counts as answered once
                                    // the host no longer holds this command as pending.
                                    if (manual)
                                        return !run.rig().h().isPending(id);
                                    // Otherwise any of these ends the wait: a new result, a new
                                    // completion error, a newer measure command, or the agent
                                    // having ended.
                                    return run.measured() > results || run.rig().h().completionErrors() > errors
                                        || controller.measureCommand() > id || run.agents().agentEnded();
                                },
                                step.timeoutMs, QStringLiteral("the agent's answer to the touch"),
                                [this, &run, &step, k] { touchAt(run, step, k + 1); }, false);
                        });
    });
}

} // namespace kestrine::sim
