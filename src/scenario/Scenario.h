#pragma once

#include "sim/SimController.h"
#include "sim/SimProbe.h"
#include "sim/VirtualPart.h"

#include "automation/Variant.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace kestrine::sim {

// Why a scenario file cannot be run: the file, the place in it and what is
// wrong there. The place is a JSON path ("steps[3].touch.x") for a file
// that is valid JSON, "line L, column C" for one that is not, and the line
// of the settings text or file for registry-editor text that does not
// import.
struct ScenarioError {
    QString file;
    QString place;
    QString message;
    // "file: place: message", leaving out what is empty.
    QString toString() const;
};

// One simulated run, as a scenario file describes it (docs/scenarios.md):
// the settings to load, the host, machine, probe, part, controller, data
// port and operator, the faults to inject, and the timed steps.
//
// A plain record, filled by parse() or load(). Everything in it has been
// checked: member names, feature names, touch positions, typed values and
// the settings text (imported into a scratch store), so a run never stops
// for a fault of the file.
struct Scenario {
    // Reads and checks a scenario file. Settings files it names are read
    // relative to the scenario file's folder. A file larger than
    // MaxFileBytes is refused unread. On failure: nothing, and `error` says
    // why.
    static std::optional<Scenario> load(const QString& path, ScenarioError* error);
    // The same for JSON text; `origin` names it in messages, `baseDir` is
    // where settings files are looked for.
    static std::optional<Scenario> parse(const QByteArray& json, const QString& origin, const QString& baseDir,
                                         ScenarioError* error);
    // The built-in demo (SimDemo::scenarioJson()).
    static Scenario demo();

    // The largest scenario file load() reads: far more than any scenario
    // needs, small enough that a wrong file (a log, a device) cannot exhaust
    // memory.
    static constexpr qint64 MaxFileBytes = 16 * 1024 * 1024;

    QString origin;  // the file, or "built-in demo"
    QString name;
    QString description;
    int timeoutMs = 60000;  // the whole run

    // Registry-editor texts imported into the run's store, in order.
    struct Settings {
        QString text;
        QString place;  // "settings.file (ready.reg)", for the transcript
    };
    std::vector<Settings> settings;
    bool demoSettings = true;  // the base is the built-in demo settings

    // Host context properties (SimHost::setProperty) and machine properties
    // (SimHost::setMachineProperty), as given.
    QHash<QString, automation::Variant> hostProperties;
    QHash<QString, automation::Variant> machineProperties;

    struct Machine {
        automation::Variant initializeResult = automation::Variant(true);
        bool online = true;     // false: off line until a step brings it on line
        int warmUpMs = 150;     // time until on line (when online)
        bool ready = true;
        QStringList readyStatuses;
        bool metric = true;
        QHash<QString, automation::Variant> values;  // MpOnLine, S0, S0D, S7, S8, s1
    } machine;

    SimProbe probe;
    bool announceProbe = true;  // tip event 0 with the probe's name after Initialize
    VirtualPart::Geometry part;

    struct Controller {
        bool autoComplete = true;
        double timeScale = 1.0;
        double travelSpeed = 500;  // mm/s between touches
        SimController::Scan scan;
        std::vector<SimController::Rule> rules;
    } controller;

    automation::Variant dataPortInitializeResult = automation::Variant(true);
    QList<int> operatorAnswers;

    struct Fault {
        enum class Object { Host, Machine, DataPort } object = Object::DataPort;
        QString member;
        int number = 0;
        QString source;
        QString description;
        int times = 1;  // < 0: for good
    };
    std::vector<Fault> faults;

    struct Expectations {
        std::optional<int> results, scanPoints, questions, ready, agentComplete, completionErrors, touches,
            calibrations;
        std::optional<bool> aborted, metric, measuring;
        std::optional<QStringList> commands;  // posted in this order (others may come between)
        std::optional<QString> tipName;
        std::optional<double> tipRadius;
        std::optional<QString> datumInfo;
        std::optional<int> workingPlane;
        std::optional<QString> programInformationFile;
    };

    struct Step {
        enum class Kind {
            Note, Wait, WaitFor, Host, DataPort, Event, Touch, Complete, Machine, Fault, Expect,
            Settings,      // imports `settingsText` into the run's store
            HostProperty,  // the host context's property `text` becomes `value`
            Monitor,       // the host calls member `text` of the monitor the agent attached
            SecondAgent,   // the host creates another Kestrine.Agent and initializes it
        };
        enum class Condition {
            Ready,          // the data port heard SendCMMReady
            Measuring,      // a measure command waits for a touch
            Idle,           // nothing pending but a measure command
            Online,
            AgentComplete,  // the host heard AgentComplete
            Results,        // measured points at the data port >= count
            ScanPoints,     // scan points at the data port >= count
            Scans,          // scans finished >= count
            Calibrations,   // tip calibrations done >= count
            Questions,      // operator questions >= count
            Touches,        // touches >= count
            Command,        // the command `text` was posted
        };

        Kind kind = Kind::Note;
        QString path;         // "steps[3]"
        int atMs = -1;        // not before this time since the run began
        int afterMs = 0;      // pause after the step before it
        int timeoutMs = 5000;
        bool async = false;   // calls: go on without waiting for the return

        QString text;         // note; member; command of Condition::Command
        int count = 0;        // wait ms; completions; condition count
        Condition condition = Condition::Ready;
        std::vector<automation::Variant> args;
        std::optional<automation::Variant> expectResult;
        std::optional<int> expectError;
        std::int16_t event = 0;
        automation::Variant data;
        std::vector<SurfacePoint> touches;  // one touch step may hold several (a plan)
        std::optional<double> backoff;
        Machine machine;      // for Kind::Machine: only the fields named in `machineFields`
        QStringList machineFields;
        Fault fault;
        Expectations expect;
        QString settingsText;       // Kind::Settings: registry-editor text, with its header
        QString settingsPlace;      // "steps[3].settings.file (inch.reg)"
        automation::Variant value;  // Kind::HostProperty
        bool property = false;      // Kind::Monitor: `text` is a property, read
    };
    std::vector<Step> steps;
};

} // namespace kestrine::sim
