#pragma once

#include "scenario/InjectedFault.h"
#include "scenario/MachineSetup.h"
#include "scenario/ScenarioError.h"
#include "scenario/ScenarioStep.h"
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

// One simulated run, as a scenario file describes it (docs/scenarios.md):
// the settings to load, the host, machine, probe, part, controller, data
// port and operator, the faults to inject, and the timed steps.
//
// A plain record, filled by parse() or load() (ScenarioParser). Everything
// in it has been checked: member names, feature names, touch positions,
// typed values and the settings text (imported into a scratch store), so a
// run never stops for a fault of the file.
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

    using Machine = MachineSetup;
    using Fault = InjectedFault;
    using Step = ScenarioStep;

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

    Machine machine;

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

    std::vector<Fault> faults;
    std::vector<Step> steps;
};

} // namespace kestrine::sim
