/*
 * Simulates a measuring machine's controller behind the host's two hooks. onCommand plans each
 * posted command text in m_plans: its operation, the answer rule and its timing. carryOut,
 * completeNext or touch() then schedule the completion, and onComplete applies the effects to the
 * machine data object and raises host events. m_measureId names the one measure command waiting
 * for touch(), and m_scanId names the scan whose points scanTick sends in timed batches. Every
 * deferred step goes through later(), which does nothing once the controller is destroyed.
 * attach() must run before any command reaches the controller.
 */
#include "sim/SimController.h"

#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "peers/HostEvents.h"
#include "peers/MachineCommands.h"
#include "registry/RegEntry.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <cmath>

namespace kestrine::sim {

namespace HostEvent = peers::HostEvent;
namespace MachineCommand = peers::MachineCommand;

// Three kinds of messages go here: debug when the registry key is missing, info when a host event
// fails, and a warning when a timed action throws.
Q_LOGGING_CATEGORY(lcController, "kestrine.sim.controller")

using namespace automation;

namespace {

using Op = SimController::Operation;

// The operations that have a registry value for their agent command. None and StartUpLoad are left
// out, since agentCommandName returns empty for them; learnAgentCommands loops over this list.
const Op AllOperations[] = {Op::SelectTip,      Op::ActiveTipInfo, Op::CalibrateTip,       Op::LocateSphere,
                            Op::SaveDatum,      Op::RecallDatum,   Op::EstablishDatum,     Op::RectangularPattern,
                            Op::Shape};

// Measure commands are recognised by prefix alone. They never get a timed completion; they wait
// for touch() or for a newer measure command.
bool isMeasureCommand(const QString& text)
{
    return text.startsWith(QLatin1String(MachineCommand::Measure));
}

// The text between the "@" marks of "OW @...@" and "PM @...@".
QString quotedPart(const QString& text)
{
    // Example: "OW @Hello@" gives first 3 and last 9, so mid(4, 5) is "Hello". With one "@" or
    // none, the result is everything after the first three characters.
    const qsizetype first = text.indexOf(u'@');
    const qsizetype last = text.lastIndexOf(u'@');
    return first >= 0 && last > first ? text.mid(first + 1, last - first - 1) : text.mid(3);
}

QString coordinates(Vec3 p, bool metric)
{
    // Values arrive already in the chosen unit and are only formatted here. For example, (1.5, 2,
    // 3) in metric prints as "(1.500, 2.000, 3.000) mm".
    const int decimals = metric ? 3 : 4;
    return QStringLiteral("(%1, %2, %3) %4")
        .arg(p.x, 0, 'f', decimals)
        .arg(p.y, 0, 'f', decimals)
        .arg(p.z, 0, 'f', decimals)
        .arg(metric ? QStringLiteral("mm") : QStringLiteral("in"));
}

QString angle(double v)
{
    // Ten significant digits in 'g' form, so 90 prints as "90" and 22.5 as "22.5", without
    // trailing zeros.
    return QString::number(v, 'g', 10);
}

} // namespace

// These names are read from the registry key Orvanta by learnAgentCommands. None and StartUpLoad
// have no name because their commands are recognised otherwise.
QString SimController::agentCommandName(Operation op)
{
    switch (op) {
    case Op::SelectTip: return QStringLiteral("AgentSelectTip");
    case Op::ActiveTipInfo: return QStringLiteral("AgentActiveTipInfo");
    case Op::CalibrateTip: return QStringLiteral("AgentCalibrateTip");
    case Op::LocateSphere: return QStringLiteral("AgentLocateSphere");
    case Op::SaveDatum: return QStringLiteral("AgentSaveDatum");
    case Op::RecallDatum: return QStringLiteral("AgentRecallDatum");
    case Op::EstablishDatum: return QStringLiteral("AgentEstablishDatum");
    case Op::RectangularPattern: return QStringLiteral("AgentRectangularPattern");
    case Op::Shape: return QStringLiteral("AgentShape");
    case Op::None:
    case Op::StartUpLoad: break;
    }
    return {};
}

// Used in observer outcomes such as "shape scan done".
QString SimController::operationName(Operation op)
{
    switch (op) {
    case Op::None: return QStringLiteral("command");
    case Op::StartUpLoad: return QStringLiteral("start-up load");
    case Op::SelectTip: return QStringLiteral("tip selection");
    case Op::ActiveTipInfo: return QStringLiteral("active tip information");
    case Op::CalibrateTip: return QStringLiteral("tip calibration");
    case Op::LocateSphere: return QStringLiteral("sphere location");
    case Op::SaveDatum: return QStringLiteral("datum save");
    case Op::RecallDatum: return QStringLiteral("datum recall");
    case Op::EstablishDatum: return QStringLiteral("datum establishment");
    case Op::RectangularPattern: return QStringLiteral("rectangular-pattern scan");
    case Op::Shape: return QStringLiteral("shape scan");
    }
    return {};
}

bool SimController::Rule::matches(const QString& text) const
{
    // A trailing "*" makes the rest a prefix: "AG *" matches every text that starts with "AG ". A
    // bare "*" matches every text.
    if (pattern.endsWith(u'*'))
        return text.startsWith(QStringView(pattern).chopped(1));
    return text == pattern;
}

// Nothing is hooked here; commands reach the controller only after attach().
SimController::SimController(SimHost& host, SimMachine& machine, VirtualPart part, SimProbe probe)
    : m_host(host), m_machine(machine), m_part(std::move(part)), m_probe(std::move(probe))
{
}

SimController::~SimController()
{
    // Removes the hooks, whose lambdas capture this, so the host cannot call into a destroyed
    // controller.
    detach();
}

void SimController::attach()
{
    // Completions are reported by the host, and the controller only learns of them through this
    // second hook.
    m_host.onCommand([this](const SimHost::PostedCommand& c) { onCommand(c.id, c.text, c.priority); });
    m_host.onComplete([this](const SimHost::PostedCommand& c) { onComplete(c.id, c.text); });
    m_attached = true;
}

void SimController::detach()
{
    // A controller that never attached leaves the host's hooks alone; clearing them would drop
    // hooks installed by someone else.
    if (!m_attached)
        return;
    m_host.onCommand(nullptr);
    m_host.onComplete(nullptr);
    m_attached = false;
}

// ---- Configuration ---------------------------------------------------------------

void SimController::setAgentCommand(Operation op, const QString& text)
{
    // Every text already mapped to op is removed, so after this call op has at most the one given
    // text. An empty text just unmaps op. Inserting a text that names another operation moves it
    // to op.
    for (auto it = m_agentCommands.begin(); it != m_agentCommands.end();) {
        it = it.value() == op ? m_agentCommands.erase(it) : std::next(it);
    }
    if (!text.isEmpty())
        m_agentCommands.insert(text, op);
}

void SimController::learnAgentCommands()
{
    // A missing key throws AutomationError. Texts learned before the throw stay, earlier mappings
    // are never removed, and values that are absent or empty are skipped.
    try {
        RegEntry reg;
        reg.OpenKey(QStringLiteral("Orvanta"));
        for (Op op : AllOperations) {
            const QString text = reg.GetString(agentCommandName(op));
            if (!text.isEmpty())
                m_agentCommands.insert(text, op);
        }
        // The analog variant of the shape scan is a shape scan too.
        const QString analog = reg.GetString(QStringLiteral("AgentShapeAnalog"));
        // Two texts may therefore both map to Shape.
        if (!analog.isEmpty())
            m_agentCommands.insert(analog, Op::Shape);
    } catch (const AutomationError&) {
        // No key Orvanta: every "AG" text is a program the controller just runs.
        qCDebug(lcController) << "no agent commands in the settings";
    }
}

// The lookup comes first, so a configured text ending in " /NOCODE" keeps its configured
// operation. Any unknown text is None and is run as a plain program.
SimController::Operation SimController::operationOf(const QString& agentCommandText) const
{
    const auto it = m_agentCommands.constFind(agentCommandText);
    if (it != m_agentCommands.cend())
        return it.value();
    if (agentCommandText.endsWith(QLatin1String(" /NOCODE")))
        return Op::StartUpLoad;
    return Op::None;
}

// Rules are tried in the order addRule added them. times 0 means used up; a negative value never
// runs out. Example: with times 2, the first two matching commands take the rule and the third
// skips it. The returned copy keeps its own count.
std::optional<SimController::Rule> SimController::takeRule(const QString& text)
{
    for (Rule& rule : m_rules) {
        if (rule.times == 0 || !rule.matches(text))
            continue;
        if (rule.times > 0)
            --rule.times;
        return rule;
    }
    return std::nullopt;
}

// Example: 200 ms at scale 0.5 gives 100 ms, and every time at scale 0 gives 0. lround rounds
// halves away from zero, so 5 × 0.3 = 1.5 becomes 2.
int SimController::scaled(int ms) const
{
    return int(std::lround(ms * m_timeScale));
}

// ---- Machine state ---------------------------------------------------------------

void SimController::setOnline(bool online)
{
    m_machine.setValue(QStringLiteral("MpOnLine"), Variant(online));
}

void SimController::goOnlineAfter(int delayMs)
{
    // The machine goes offline at once and comes back when the timer fires. If the controller is
    // destroyed first, later() skips the action.
    setOnline(false);
    later(delayMs, [this, delayMs] {
        setOnline(true);
        if (m_observer)
            m_observer->machineNote(QStringLiteral("on line after a %1 ms warm-up").arg(delayMs));
    });
}

// ---- Commands ------------------------------------------------------------------------

void SimController::onCommand(qint32 id, const QString& text, bool priority)
{
    // The observer hears of every command, priority or not.
    if (m_observer)
        m_observer->commandPosted(id, text, priority);
    // Priority commands get no plan and never pass through onComplete's effects. Only ClearError
    // changes anything: S0 returns to 0.
    if (priority) {
        // "%&C": clear the machine's error.
        if (text == QLatin1String(MachineCommand::ClearError)) {
            m_machine.setValue(QStringLiteral("S0"), Variant(std::int16_t(0)));
            if (m_observer)
                m_observer->machineNote(QStringLiteral("error cleared"));
        }
        return;
    }

    Plan plan;
    plan.text = text;
    // No rule is taken yet; touch() takes it, so a rule for a measure text counts uses per touch.
    if (isMeasureCommand(text)) {
        plan.measure = true;
        // One measurement at a time: a newer measure command ends the older.
        if (m_measureId != 0)
            endMeasure(m_measureId);
        m_measureId = id;
        m_plans.insert_or_assign(id, std::move(plan));
        return;
    }
    // The operation is fixed at post time from the text after the three-character prefix. A later
    // setAgentCommand does not change a planned command.
    if (text.startsWith(QLatin1String(MachineCommand::AgentCommandPrefix)))
        plan.op = operationOf(text.mid(3));
    // The rule's use is spent at posting, even if the command is aborted later.
    plan.rule = takeRule(text);
    const bool hold = plan.rule && plan.rule->hold;
    m_plans.insert_or_assign(id, std::move(plan));
    // In manual mode, or under a holding rule, the plan waits for completeNext().
    if (m_autoComplete && !hold)
        carryOut(id);
}

void SimController::endMeasure(qint32 id)
{
    const auto it = m_plans.find(id);
    // A touched measure command keeps its effects. An already aborted one keeps its first reason.
    if (it != m_plans.end() && !it->second.touched && !it->second.aborted) {
        it->second.aborted = true;
        it->second.endReason = QString::fromLatin1(SupersededOutcome);
    }
    if (m_measureId == id)
        m_measureId = 0;
    // The host reports the completion from the event loop, and onComplete then counts it as
    // aborted and applies nothing.
    m_host.completeLater(id, 0);
}

int SimController::commandTime(const Plan& plan) const
{
    // A rule's delay, 0 included, is used as given and is not scaled by the time scale. Example:
    // delay 50 at scale 0.5 stays 50.
    if (plan.rule && plan.rule->delayMs >= 0)
        return plan.rule->delayMs;
    const QString& t = plan.text;
    int ms = 5;
    switch (plan.op) {
    case Op::StartUpLoad: ms = 40; break;
    case Op::SelectTip: ms = 30; break;
    case Op::ActiveTipInfo: ms = 10; break;
    case Op::CalibrateTip: ms = 200; break;
    case Op::LocateSphere: ms = 120; break;
    case Op::SaveDatum:
    case Op::RecallDatum:
    case Op::EstablishDatum: ms = 30; break;
    case Op::RectangularPattern:
    case Op::Shape: ms = 20; break;  // until the first points
    case Op::None:
        if (t == QLatin1String(MachineCommand::Stop))
            ms = 250;  // homing
        else if (t == QLatin1String(MachineCommand::ReadyCheck))
            ms = 10;
        else if (t.startsWith(QLatin1String(MachineCommand::SelectTipPrefix)))
            ms = 30;  // the head turns to the tip
        else if (t == QLatin1String(MachineCommand::MeasureNone) || t == QLatin1String(MachineCommand::CurrentPosition) || t.startsWith(QLatin1String(MachineCommand::PromptMessagePrefix).chopped(1)))
            ms = 2;
        break;
    }
    // Example: CalibrateTip's 200 ms at scale 0.5 gives 100 ms.
    return scaled(ms);
}

void SimController::carryOut(qint32 id)
{
    const auto it = m_plans.find(id);
    // started keeps a command from being scheduled twice, once by automatic mode and once by
    // completeNext().
    if (it == m_plans.end() || it->second.started)
        return;
    Plan& plan = it->second;
    plan.started = true;
    const int ms = commandTime(plan);
    // A scan is not completed here. After its time, startScan sends the points, and scanTick
    // reports the completion after the last batch.
    if (plan.op == Op::RectangularPattern || plan.op == Op::Shape) {
        const Op op = plan.op;
        later(ms, [this, id, op] {
            // If the command was aborted during the wait, the scan never starts and no point
            // events go out.
            if (m_host.isPending(id))
                startScan(id, op);
        });
        return;
    }
    // The host reports the completion after ms, which calls onComplete.
    m_host.completeLater(id, ms);
}

qint32 SimController::completeNext()
{
    // m_plans is ordered by identifier, so the first match is the lowest pending identifier.
    // Measure commands are skipped because they need a touch.
    for (auto& [id, plan] : m_plans) {
        if (plan.measure || plan.started || !m_host.isPending(id))
            continue;
        const qint32 taken = id;  // carryOut may change the map
        carryOut(taken);
        // The loop returns right after carryOut and never iterates a map that carryOut may have
        // changed.
        return taken;
    }
    return 0;
}

void SimController::noteAbort()
{
    // Only the host's current pending command is marked. A touched measure command keeps its
    // effects.
    const auto pending = m_host.pendingCommand();
    if (!pending)
        return;
    const auto it = m_plans.find(pending->id);
    if (it != m_plans.end() && !it->second.touched && !it->second.aborted) {
        it->second.aborted = true;
        it->second.endReason = QStringLiteral("aborted");
    }
}

void SimController::onComplete(qint32 id, const QString& text)
{
    const auto it = m_plans.find(id);
    if (it == m_plans.end())
        return;  // posted before the controller took over, or reported twice
    // The plan is moved out and erased before the effects run. m_measureId is cleared with it, so
    // touch() cannot target a command already being reported.
    Plan plan = std::move(it->second);
    m_plans.erase(it);
    if (m_measureId == id)
        m_measureId = 0;
    if (plan.aborted)
        ++m_aborted;
    // An aborted command gets its end reason as outcome, with no effects and no events.
    const QString outcome = plan.aborted ? plan.endReason : applyEffects(id, plan);
    if (m_observer)
        m_observer->commandCompleted(id, text, outcome, plan.aborted);
}

QString SimController::applyEffects(qint32 id, Plan& plan)
{
    const QString& t = plan.text;
    // S0 is reset to 0 first, so every branch starts from success. A branch that fails sets it
    // again, as unknown tip selection does with -1.
    auto set = [this](const char* name, Variant value) { m_machine.setValue(QLatin1StringView(name), std::move(value)); };
    set("S0", Variant(std::int16_t(0)));
    QString outcome;

    if (plan.measure) {
        // A measure command reported without a touch has an empty outcome. Points are kept in
        // millimetres and divided by 25.4 for display in inches: 25.4 mm shows as 1.0000 in.
        if (plan.touched && m_lastTouch) {
            setPoint(m_lastTouch->surface.point);
            outcome = QStringLiteral("touch at ") + coordinates(m_lastTouch->surface.point * (m_metric ? 1 : 1 / 25.4), m_metric);
        }
    } else if (t == QLatin1String(MachineCommand::ReadyCheck)) {
        // Queued statuses are used one per check, and then m_ready decides. Example: statuses
        // {"%2", "%2"} with ready set give two "not ready" answers, then "%0".
        const QString status = !m_readyStatuses.isEmpty() ? m_readyStatuses.takeFirst()
                                                           : (m_ready ? QStringLiteral("%0") : QStringLiteral("%2"));
        set("S0D", Variant(status));
        // Any status other than "%2" is described as ready, including a queued unknown one.
        outcome = QStringLiteral("status %1: %2").arg(status, status == QLatin1String("%2") ? QStringLiteral("not ready")
                                                                                            : QStringLiteral("ready"));
    } else if (t == QLatin1String(MachineCommand::GetTip)) {
        set("S0D", Variant(m_probe.activeTip()));
        outcome = QStringLiteral("active tip %1").arg(m_probe.activeTip());
    } else if (t.startsWith(QLatin1String(MachineCommand::SelectTipPrefix))) {
        // The tip name is the text after the three-character prefix.
        const QString name = t.mid(3);
        if (const SimProbe::Tip* tip = m_probe.tip(name)) {
            m_probe.setActiveTip(tip->name);
            outcome = QStringLiteral("tip %1 selected (head A %2, B %3)").arg(tip->name, angle(tip->indexA), angle(tip->indexB));
        } else {
            set("S0", Variant(std::int16_t(-1)));
            outcome = QStringLiteral("probe %1 has no tip %2").arg(m_probe.name(), name);
        }
        set("S0D", Variant(m_probe.activeTip()));
    } else if (t == QLatin1String(MachineCommand::ReadHead)) {
        set("S7", Variant(m_probe.headA()));
        set("S8", Variant(m_probe.headB()));
        outcome = QStringLiteral("head at A %1, B %2").arg(angle(m_probe.headA()), angle(m_probe.headB()));
    } else if (t == QLatin1String(MachineCommand::Metric) || t == QLatin1String(MachineCommand::Inch)) {
        // The flag changes every coordinate reported from now on, through toUnits and
        // coordinates().
        m_metric = t == QLatin1String(MachineCommand::Metric);
        outcome = m_metric ? QStringLiteral("units: millimetres") : QStringLiteral("units: inches");
    } else if (t == QLatin1String(MachineCommand::Stop)) {
        m_ready = true;
        // Homing drops any queued statuses, so every later check answers from m_ready, now true.
        m_readyStatuses.clear();
        outcome = QStringLiteral("machine homed; ready");
    } else if (t == QLatin1String(MachineCommand::ProbeBack)) {
        set("S8", Variant(m_probe.isAnalog() ? 1.0 : 0.0));
        outcome = m_probe.isAnalog() ? QStringLiteral("analog probe") : QStringLiteral("touch-trigger probe");
    } else if (t == QLatin1String(MachineCommand::CurrentPosition)) {
        // The position is written to s(2..4, 0) in the current units, like a touched point.
        setPoint(m_probe.position());
        outcome = QStringLiteral("position ") + coordinates(m_probe.position() * (m_metric ? 1 : 1 / 25.4), m_metric);
    } else if (t == QLatin1String(MachineCommand::MeasureNone)) {
        outcome = QStringLiteral("manual mode");
    } else if (t.startsWith(QLatin1String(MachineCommand::OperatorMessagePrefix).chopped(1))) {
        outcome = QStringLiteral("operator window shows \"%1\"").arg(quotedPart(t));
    } else if (t.startsWith(QLatin1String(MachineCommand::PromptMessagePrefix).chopped(1))) {
        outcome = QStringLiteral("display shows \"%1\"").arg(quotedPart(t));
    } else if (t.startsWith(QLatin1String(MachineCommand::AgentCommandPrefix))) {
        const QString tip = m_probe.activeTip();
        switch (plan.op) {
        case Op::StartUpLoad:
            // chopped(8) removes " /NOCODE", so "AG Block /NOCODE" reports "loaded Block".
            outcome = QStringLiteral("loaded %1").arg(t.mid(3).chopped(8));
            break;
        case Op::CalibrateTip:
            ++m_calibrations;
            raise(HostEvent::Tip, SafeArray::of({Variant(HostEvent::TipSubCode::TipCalibrated), Variant(tip)}));
            outcome = QStringLiteral("tip %1 calibrated on the reference sphere").arg(tip);
            break;
        case Op::SelectTip:
        case Op::ActiveTipInfo:
            raise(HostEvent::Tip, SafeArray::of({Variant(HostEvent::TipSubCode::TipSelected), Variant(tip)}));
            outcome = QStringLiteral("tip %1 reported").arg(tip);
            break;
        case Op::LocateSphere:
            // The probe is moved to the centre, so a later CurrentPosition reports the sphere
            // centre.
            m_probe.moveTo(m_part.geometry().sphereCenter);
            setPoint(m_part.geometry().sphereCenter);
            outcome = QStringLiteral("sphere found at ")
                + coordinates(m_part.geometry().sphereCenter * (m_metric ? 1 : 1 / 25.4), m_metric);
            break;
        case Op::SaveDatum:
        case Op::RecallDatum:
        case Op::EstablishDatum: {
            // All three datum operations raise the same event for datum 1; only the verb differs.
            const char* verb = plan.op == Op::SaveDatum ? "saved" : plan.op == Op::RecallDatum ? "recalled" : "established";
            if (plan.op == Op::EstablishDatum)
                set("s1", Variant(3.0));  // the XY plane
            const QString text = QStringLiteral("DATUM 1 %1: XY plane, origin at the block's corner").arg(QLatin1StringView(verb));
            raise(HostEvent::Datum, SafeArray::of({Variant(HostEvent::DatumSubCode::DatumSet), Variant(std::int16_t(1)), Variant(text)}));
            outcome = text;
            break;
        }
        case Op::RectangularPattern:
        case Op::Shape:
            // A scan's points were already sent by scanTick, so its completion only reports this
            // outcome.
            outcome = QStringLiteral("%1 done").arg(operationName(plan.op));
            break;
        case Op::None:
            // An "AG" text that names no known operation is reported as a program run, with no
            // other effect.
            outcome = QStringLiteral("program %1 run").arg(t.mid(3));
            break;
        }
    }

    // Rule effects come after the built-in ones, so a rule value such as S0 = -22 overrides the S0
    // = 0 set above.
    if (plan.rule) {
        QStringList said;
        for (auto i = plan.rule->values.cbegin(); i != plan.rule->values.cend(); ++i) {
            m_machine.setValue(i.key(), i.value());
            // String values are shown in quotes, so S0D = "%2" can be told apart from a number.
            said << QStringLiteral("%1 = %2").arg(i.key(), i.value().isString() ? u'"' + i.value().rawString() + u'"'
                                                                               : i.value().toString());
        }
        for (const auto& [index, value] : plan.rule->results) {
            m_machine.setResult(index.first, index.second, value);
            said << QStringLiteral("s(%1, %2) = %3").arg(index.first).arg(index.second).arg(value);
        }
        if (!plan.rule->events.empty())
            said << QStringLiteral("%1 host event%2").arg(plan.rule->events.size()).arg(plan.rule->events.size() == 1 ? "" : "s");
        if (m_observer && !said.isEmpty())
            m_observer->answerApplied(id, t, said.join(QStringLiteral(", ")));
        for (const Rule::Event& e : plan.rule->events)
            raise(e.event, e.data);
    }
    return outcome;
}

void SimController::setPoint(Vec3 p)
{
    // s(2, 0), s(3, 0) and s(4, 0) take x, y and z in the current units, so 25.4 mm becomes 1 in
    // inch mode.
    m_machine.setResult(2, 0, toUnits(p.x));
    m_machine.setResult(3, 0, toUnits(p.y));
    m_machine.setResult(4, 0, toUnits(p.z));
}

void SimController::raise(std::int16_t event, const Variant& data)
{
    // The observer is told before the raise, even when the raise then fails. A failure is counted
    // and logged, not rethrown, so the completion is still reported.
    if (m_observer)
        m_observer->hostEvent(event, data);
    try {
        m_host.raiseEvent(event, data);
    } catch (const AutomationError& e) {
        ++m_eventErrors;
        qCInfo(lcController).noquote() << "host event" << event << "failed:" << e.description();
    }
}

// ---- Touches ---------------------------------------------------------------------------

bool SimController::touch(const SurfacePoint& surface)
{
    // False also when the host no longer holds the measure command, for example after an abort.
    if (m_measureId == 0 || !m_host.isPending(m_measureId))
        return false;
    // The plan exists while m_measureId names it, because onComplete and endMeasure clear
    // m_measureId.
    Plan& plan = m_plans[m_measureId];
    plan.touched = true;
    // The rule is taken at touch time from the measure text, so each touch uses one of the rule's
    // uses.
    plan.rule = takeRule(plan.text);
    m_lastTouch = m_probe.touch(surface);
    ++m_touches;
    // With no rule delay the completion is scheduled at 0 ms, not scaled.
    const int ms = plan.rule && plan.rule->delayMs >= 0 ? plan.rule->delayMs : 0;
    const qint32 id = m_measureId;
    // Clearing the id makes a second touch return false, and a newer measure command will not
    // supersede this one.
    m_measureId = 0;
    // Under a holding rule no completion is scheduled here.
    if (!(plan.rule && plan.rule->hold))
        m_host.completeLater(id, ms);
    return true;
}

// ---- Scans ------------------------------------------------------------------------------

void SimController::startScan(qint32 id, Operation op)
{
    // A new scan takes over m_scanId, so the timers of an older scan stop at scanTick's id check.
    m_scanId = id;
    m_scanPoints = op == Op::RectangularPattern ? m_part.rectangularPattern(m_scan.columns, m_scan.rows)
                                                : m_part.boreProfile(m_scan.shapePoints, m_scan.shapeZ);
    m_scanNext = 0;
    if (m_observer)
        m_observer->scanStarted(op, int(m_scanPoints.size()));
    // The Start event is raised, then the first batch goes out at once, without waiting for a
    // timer.
    raise(HostEvent::PointCloud, SafeArray::of({Variant(HostEvent::PointCloudSubCode::Start)}));
    scanTick(id);
}

void SimController::scanTick(qint32 id)
{
    // A timer left over from a replaced or finished scan does nothing.
    if (m_scanId != id)
        return;
    const int total = int(m_scanPoints.size());
    // The Abort event replaces End, and the observer is told how many points went out before the
    // stop.
    if (!m_host.isPending(id)) {
        // The command was aborted: the machine stops and says so.
        m_scanId = 0;
        raise(HostEvent::PointCloud, SafeArray::of({Variant(HostEvent::PointCloudSubCode::Abort)}));
        if (m_observer)
            m_observer->scanEnded(int(m_scanNext), total, true);
        return;
    }
    // A batch size below 1 counts as 1, so the scan always advances. Example: 25 points in batches
    // of 10 go out as 10, 10 and then 5.
    const std::size_t end = std::min(m_scanPoints.size(), m_scanNext + std::size_t(std::max(m_scan.batchSize, 1)));
    for (; m_scanNext < end; ++m_scanNext) {
        const SurfacePoint& s = m_scanPoints[m_scanNext];
        // Elements 1 to 7: the point, the surface's outward normal and the
        // point's number in the scan.
        const Variant data = SafeArray::of({Variant(HostEvent::PointCloudSubCode::Point), Variant(toUnits(s.point.x)),
                                            Variant(toUnits(s.point.y)), Variant(toUnits(s.point.z)),
                                            Variant(s.normal.x), Variant(s.normal.y), Variant(s.normal.z),
                                            Variant(qint32(m_scanNext + 1))});
        // A failing point event is counted but neither logged nor allowed to stop the scan.
        try {
            m_host.raiseEvent(HostEvent::PointCloud, data);
        } catch (const AutomationError&) {
            ++m_eventErrors;
        }
        ++m_scanPointsTotal;
        // The event may have ended the run (a fault, a Terminate from the
        // data port): stop at once.
        if (m_scanId != id)
            return;
    }
    // Progress is reported once per batch, not per point.
    if (m_observer)
        m_observer->scanProgress(int(m_scanNext), total);
    if (m_scanNext < m_scanPoints.size()) {
        // The interval between batches follows the time scale; at scale 0 each batch still waits
        // for the event loop.
        later(scaled(m_scan.batchIntervalMs), [this, id] { scanTick(id); });
        return;
    }
    // The scan state is cleared before End, so isScanning() is already false when the End handlers
    // run.
    m_scanId = 0;
    ++m_scansFinished;
    raise(HostEvent::PointCloud, SafeArray::of({Variant(HostEvent::PointCloudSubCode::End)}));
    if (m_observer)
        m_observer->scanEnded(total, total, false);
    // The probe ends at the last point, backed off along its normal. An empty scan leaves the
    // probe where it was.
    m_probe.moveTo(m_scanPoints.empty() ? m_probe.position()
                                        : m_scanPoints.back().point + m_scanPoints.back().normal * m_probe.backoff());
    m_host.completeLater(id, 0);
}

// ---- Timers -------------------------------------------------------------------------------

void SimController::later(int delayMs, std::function<void()> action)
{
    // Without an application object the action is dropped and never runs.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // m_alive is owned only by the controller, so this weak pointer expires when the controller is
    // destroyed. A timer that fires afterwards then does nothing.
    std::weak_ptr<char> alive = m_alive;
    auto run = [alive = std::move(alive), action = std::move(action)] {
        if (alive.expired())
            return;
        // Exceptions are logged instead of being left to leave the Qt slot and reach the event
        // loop.
        try {
            action();
        } catch (const std::exception& e) {
            qCWarning(lcController, "controller action failed: %s", e.what());
        }
    };
    // A real timer even for no delay: a zero-delay single shot is a posted
    // event, which a wait nested in another posted event may not see.
    auto* timer = new QTimer(app);
    // Each timer belongs to the application and deletes itself after firing once. A precise timer
    // keeps millisecond delays close to their value.
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, app, [timer, run = std::move(run)] {
        timer->deleteLater();
        run();
    });
    // A negative delay counts as 0.
    timer->start(std::max(delayMs, 0));
}

} // namespace kestrine::sim
