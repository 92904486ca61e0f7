#pragma once

#include "automation/Variant.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace kestrine::sim {

class JsonReader;

// The machine as a scenario's "machine" section sets it up, or what a
// "machine" step changes while the run goes (docs/scenarios.md).
struct MachineSetup {
    automation::Variant initializeResult = automation::Variant(true);
    bool online = true;     // false: off line until a step brings it on line
    int warmUpMs = 150;     // time until on line (when online)
    bool ready = true;
    QStringList readyStatuses;
    bool metric = true;
    QHash<QString, automation::Variant> values;  // MpOnLine, S0, S0D, S7, S8, s1

    // Reads a machine section into `m`. With `fields` (a step) only what a
    // step may change is allowed (online, ready, units, values), and
    // `fields` receives the names of those given.
    static void read(const JsonReader& r, MachineSetup& m, QStringList* fields);
    // Machine data object values by name into `into`; whole numbers are
    // 16-bit, as the machine's statuses are.
    static void readValues(const JsonReader& v, QHash<QString, automation::Variant>& into);
};

} // namespace kestrine::sim
