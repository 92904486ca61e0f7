#pragma once

#include "scenario/JsonReader.h"

#include <QString>

namespace kestrine::sim {

struct Scenario;

// What a step kind reads itself from (the "read" of each step kind,
// ScenarioStep): the step's object, the value of the key that names its
// kind, that key, and the scenario as far as the file has given it.
struct StepSource {
    const JsonReader& step;    // {"touch": ..., "timeout": 500}
    const JsonReader& body;    // the value of `key`
    QString key;               // "touch" or "touches"
    const Scenario& scenario;  // what comes before the steps: the part a touch is placed on
    QString baseDir;           // where settings files are read
};

} // namespace kestrine::sim
