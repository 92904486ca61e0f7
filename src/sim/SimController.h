#pragma once

#include "sim/SimProbe.h"
#include "sim/VirtualPart.h"

#include "automation/Variant.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestrine::sim {

class SimHost;
class SimMachine;

// The measuring machine's controller behind the simulated host: it carries
// out the command texts the agent posts through CommandPost, with plausible
// timing, and leaves in the machine data object (SimMachine) what each
// command's completion is read for.
//
// Design notes
// ------------
// The controller sits on the host's two hooks. SimHost::onCommand (inside
// CommandPost) plans the command: which operation it is, which answer rule
// applies, how long it takes. SimHost::onComplete (just before the host
// reports the completion) applies the command's effects to the machine
// data object and raises the host events the command causes. Completions
// are always reported by the host, from the event loop, never inside a call
// of the agent.
//
// States of one command (by its identifier, in m_plans):
//   planned    posted; a completion is scheduled (automatic mode) or waits
//              for completeNext() (manual mode, or a rule that holds it);
//   measuring  a measure command ("QQ $CR..."): waits for touch(); a newer
//              measure command, an abort or Terminate ends it without a
//              point;
//   scanning   a scan operation: its point cloud goes out as host events 16
//              (sub-code 0, then 2 for each point, then 1) and the command
//              completes after the last one;
//   done       reported; the plan is gone.
// Invariants:
//   1. At most one measure command waits for a touch: posting a new one
//      ends the older one at once, as a machine runs one measurement at a
//      time.
//   2. A command's effects are applied once, when its completion is
//      reported; an aborted command (reported early because the host was
//      told CommandAbortCurrent, see noteAbort()) has no effects and raises
//      no events.
//   3. Every timer of the controller checks that its command is still
//      pending before it acts, so an abort or the end of the run stops a
//      scan between two batches.
//
// Effects of the built-in commands (texts as the agent sends them):
//   "#%B62,2"      S0D = the next ready status: "%0" ready, "%2" not ready
//   "GT"           S0D = the active tip's name
//   "GT " + tip    selects that tip (S0 = -1 and no change for a tip the
//                  probe does not have)
//   "M9"           S0 = 0, S7 / S8 = the head angles of the active tip
//   "ME", "IN"     millimetres / inches for every coordinate reported later
//   "ZZ"           homes the machine, which is ready from then on
//   "PB"           S8 = 1 for an analog (scanning) probe, else 0
//   "CP"           s(2..4, 0) = the probe's position
//   "QQ $CR..."    on a touch: s(2..4, 0) = the touched point
//   "AG x /NOCODE" loads the start-up part or frames
//   "AG " + text   the operation whose agent command (registry key Orvanta)
//                  that text is: tip calibration (tip event 1 for the
//                  active tip), tip selection and tip information (tip event
//                  4), sphere location (s(2..4, 0) = the sphere's centre),
//                  datum save, recall and establish (datum event 7 for datum
//                  1; establish also sets s1 = 3, the XY plane),
//                  rectangular-pattern scan (a grid over the top face) and
//                  shape scan (a profile round the bore)
// Every command also sets S0 = 0 unless said otherwise. Answer rules
// (addRule) change timing and effects per command text.
//
// Lifetime: the host and the machine must outlive the controller, or
// detach() must run first; the destructor detaches. All on the apartment
// thread.
class SimController {
public:
    enum class Operation {
        None,
        StartUpLoad,  // "AG <name> /NOCODE"
        SelectTip,
        ActiveTipInfo,
        CalibrateTip,
        LocateSphere,
        SaveDatum,
        RecallDatum,
        EstablishDatum,
        RectangularPattern,
        Shape,
    };
    // The registry value (key Orvanta) that holds an operation's agent
    // command, such as "AgentCalibrateTip"; empty for None and StartUpLoad.
    static QString agentCommandName(Operation op);
    static QString operationName(Operation op);  // "tip calibration", ...
    // The outcome of a measure command that a newer one replaced.
    static constexpr const char* SupersededOutcome = "replaced by a newer measure command";

    // How the controller answers commands whose text matches: the first
    // rule with uses left wins.
    struct Rule {
        QString pattern;       // the exact text, or a prefix followed by "*"
        int delayMs = -1;      // -1: the command's own time
        bool hold = false;     // never completes by itself (see completeNext)
        QHash<QString, automation::Variant> values;  // machine values set at the completion (S0, S0D, ...)
        std::vector<std::pair<std::pair<int, int>, double>> results;  // s(i, j) set at the completion
        struct Event {
            std::int16_t event;
            automation::Variant data;
        };
        std::vector<Event> events;  // host events raised just before the completion
        int times = -1;             // uses left; -1: no limit
        bool matches(const QString& text) const;
    };

    struct Scan {
        int columns = 24;        // rectangular pattern over the top face
        int rows = 16;
        int shapePoints = 72;    // profile round the bore
        double shapeZ = 20;
        int batchSize = 10;      // points raised per tick
        int batchIntervalMs = 10;
    };

    // What the controller tells its observer; every call comes on the
    // apartment thread from inside the host's hooks or the controller's own
    // timers, and must not throw.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void commandPosted(qint32 id, const QString& text, bool priority) {}
        // `outcome`: what the machine did, in words ("ready", "active tip
        // T1", ...), or empty. `aborted`: the command ended early, and
        // `outcome` says how: SupersededOutcome (a newer measure command
        // took its place) or "aborted".
        virtual void commandCompleted(qint32 id, const QString& text, const QString& outcome, bool aborted) {}
        virtual void machineNote(const QString& text) {}
        // An answer rule changed a command's effects: `effects` in words
        // ("S0 = -22").
        virtual void answerApplied(qint32 id, const QString& text, const QString& effects) {}
        // A host event the controller raises (scan points are not told one
        // by one).
        virtual void hostEvent(std::int16_t event, const automation::Variant& data) {}
        virtual void scanStarted(Operation op, int total) {}
        virtual void scanProgress(int sent, int total) {}
        virtual void scanEnded(int sent, int total, bool aborted) {}
    };

    SimController(SimHost& host, SimMachine& machine, VirtualPart part = {}, SimProbe probe = {});
    ~SimController();
    SimController(const SimController&) = delete;
    SimController& operator=(const SimController&) = delete;

    // Installs the host's command hooks (replacing any others), or removes
    // them.
    void attach();
    void detach();
    void setObserver(Observer* observer) { m_observer = observer; }

    // ---- Configuration ------------------------------------------------------
    // Which "AG " text is which operation: setAgentCommand for one, or
    // learnAgentCommands() for all, from the values under the registry key
    // Orvanta of the process's settings store (missing ones are left alone).
    void setAgentCommand(Operation op, const QString& text);
    void learnAgentCommands();
    Operation operationOf(const QString& agentCommandText) const;

    void addRule(Rule rule) { m_rules.push_back(std::move(rule)); }
    // Automatic (the default): commands complete after their time. Manual:
    // only completeNext() completes them; touches are needed either way.
    void setAutoComplete(bool automatic) { m_autoComplete = automatic; }
    bool isAutoComplete() const { return m_autoComplete; }
    // Multiplies every time the controller takes (0: as fast as the event
    // loop goes).
    void setTimeScale(double scale) { m_timeScale = scale < 0 ? 0 : scale; }
    void setScan(const Scan& scan) { m_scan = scan; }
    const Scan& scan() const { return m_scan; }

    const VirtualPart& part() const { return m_part; }
    SimProbe& probe() { return m_probe; }
    const SimProbe& probe() const { return m_probe; }

    // ---- Machine state --------------------------------------------------------
    // MpOnLine now; or False now and True after `delayMs`.
    void setOnline(bool online);
    void goOnlineAfter(int delayMs);
    // The answer of the coming status checks ("#%B62,2"): `ready` for every
    // check, or the given statuses one check after another and then `ready`.
    void setReady(bool ready) { m_ready = ready; }
    void setReadyStatuses(const QStringList& statuses) { m_readyStatuses = statuses; }
    bool isReady() const { return m_ready; }
    bool isMetric() const { return m_metric; }
    void setMetric(bool metric) { m_metric = metric; }

    // ---- Work -------------------------------------------------------------------
    // The measure command waiting for a touch, or 0.
    qint32 measureCommand() const { return m_measureId; }
    // Touches the surface point with the active tip: the waiting measure
    // command completes with that point (the probe backs off along the
    // normal). False when no measure command waits.
    bool touch(const SurfacePoint& surface);
    // Touches so far, and the last one.
    int touchCount() const { return m_touches; }
    std::optional<SimProbe::Touch> lastTouch() const { return m_lastTouch; }

    // Manual completions: carries out the oldest pending command that is not
    // a measure command and not already running, and returns its identifier;
    // 0 when there is none. Its completion is reported from the event loop.
    qint32 completeNext();

    // The host was told CommandAbortCurrent: the oldest pending command is
    // ending early (the host reports it); it gets no effects.
    void noteAbort();

    bool isScanning() const { return m_scanId != 0; }
    int scanPointsSent() const { return m_scanPointsTotal; }
    int scansFinished() const { return m_scansFinished; }
    int calibrations() const { return m_calibrations; }
    // Commands that ended early (an abort, a newer measure command).
    int abortedCount() const { return m_aborted; }
    // Host events raised by the controller that failed (counted, not thrown).
    int eventErrors() const { return m_eventErrors; }

private:
    struct Plan {
        QString text;
        Operation op = Operation::None;
        std::optional<Rule> rule;
        bool measure = false;
        bool touched = false;
        bool aborted = false;
        QString endReason;     // why an aborted command ended
        bool started = false;  // scheduled or running
    };

    void onCommand(qint32 id, const QString& text, bool priority);
    void onComplete(qint32 id, const QString& text);
    void carryOut(qint32 id);
    int commandTime(const Plan& plan) const;
    QString applyEffects(qint32 id, Plan& plan);
    void raise(std::int16_t event, const automation::Variant& data);
    void startScan(qint32 id, Operation op);
    void scanTick(qint32 id);
    void endMeasure(qint32 id);
    double toUnits(double millimetres) const { return m_metric ? millimetres : millimetres / 25.4; }
    void setPoint(Vec3 p);
    void later(int delayMs, std::function<void()> action);
    int scaled(int ms) const;
    std::optional<Rule> takeRule(const QString& text);

    SimHost& m_host;
    SimMachine& m_machine;
    VirtualPart m_part;
    SimProbe m_probe;
    Observer* m_observer = nullptr;
    bool m_attached = false;

    QHash<QString, Operation> m_agentCommands;  // text after "AG " -> operation
    std::vector<Rule> m_rules;
    bool m_autoComplete = true;
    double m_timeScale = 1.0;
    Scan m_scan;

    bool m_ready = true;
    QStringList m_readyStatuses;
    bool m_metric = true;

    std::map<qint32, Plan> m_plans;  // pending commands by identifier
    qint32 m_measureId = 0;
    int m_touches = 0;
    std::optional<SimProbe::Touch> m_lastTouch;

    qint32 m_scanId = 0;
    std::vector<SurfacePoint> m_scanPoints;
    std::size_t m_scanNext = 0;
    int m_scanPointsTotal = 0;
    int m_scansFinished = 0;
    int m_calibrations = 0;
    int m_aborted = 0;
    int m_eventErrors = 0;

    std::shared_ptr<char> m_alive = std::make_shared<char>(0);  // expires with the object
};

} // namespace kestrine::sim
