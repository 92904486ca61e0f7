#pragma once

#include "scenario/CallStep.h"
#include "scenario/CompleteStep.h"
#include "scenario/EventStep.h"
#include "scenario/ExpectStep.h"
#include "scenario/FaultStep.h"
#include "scenario/HostPropertyStep.h"
#include "scenario/MachineStep.h"
#include "scenario/MonitorStep.h"
#include "scenario/NoteStep.h"
#include "scenario/SecondAgentStep.h"
#include "scenario/SettingsStep.h"
#include "scenario/TouchStep.h"
#include "scenario/WaitForStep.h"
#include "scenario/WaitStep.h"

#include <QString>
#include <QStringList>
#include <variant>

namespace kestrine::sim {

class JsonReader;
class RunContext;
struct Scenario;

// Every kind of step, one type each; this list is the registry of step
// kinds. A kind is a type with
//
//   static constexpr Keys      the keys that name it in a step ({"touch", "touches"})
//   static constexpr Options   the other keys its steps may have, besides
//                              "at" and "after" ({"timeout", "data"})
//   static T read(const StepSource&)                 its parse (a JsonReader failure on a fault)
//   QString label() const                            how a failure names it ("touch")
//   void run(RunContext&, const ScenarioStep&) const its run; it ends with
//                              StepScheduler::finishStep() or a failure of the run
//
// and optionally
//
//   static bool claims(const StepSource&)   it takes only some steps of its keys
//                                           (SecondAgentStep: a "host" step naming
//                                           CreateSecondAgent); it comes before the
//                                           kind that takes the rest
//   static void checkKeys(const JsonReader&) checks of the step's keys before its
//                                           "at", "after" and "timeout" are read
//
// The order is the order in which messages list the keys. Adding a kind:
// write its type (its file pair) and add it here (docs/scenarios.md, "Adding a
// step kind").
using StepAction = std::variant<NoteStep, WaitStep, WaitForStep, SecondAgentStep, CallStep, EventStep, TouchStep,
                                CompleteStep, MachineStep, FaultStep, ExpectStep, SettingsStep, HostPropertyStep,
                                MonitorStep>;

// One timed step of a scenario: when it may run, how long its waits may
// take, and what it does.
struct ScenarioStep {
    QString path;         // "steps[3]"
    int atMs = -1;        // not before this time since the run began
    int afterMs = 0;      // pause after the step before it
    int timeoutMs = 5000; // its waits and calls
    StepAction action;

    // Reads the step at `r`: exactly one key naming its kind, the keys that
    // kind allows, then the kind's own reading. `scenario` holds what the
    // file gives before its steps, `baseDir` is where settings files are
    // read. Throws JsonReader::Failure.
    static ScenarioStep read(const JsonReader& r, const Scenario& scenario, const QString& baseDir);
    // Every key that names a kind of step, in the registry's order.
    static QStringList kindKeys();

    // "host GetUnits": the kind and what it names, for messages.
    QString label() const;
    // Runs the step in `run` (the scheduler's current step).
    void run(RunContext& run) const;

    // The action as kind T, or null.
    template <typename T>
    const T* as() const
    {
        return std::get_if<T>(&action);
    }
};

} // namespace kestrine::sim
