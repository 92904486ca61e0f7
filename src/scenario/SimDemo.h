#pragma once

#include <QByteArray>
#include <QString>

namespace kestrine::sim {

// The built-in demo that `kestrine sim` runs without a scenario file: its
// scenario and the settings it loads into a fresh store. Both are compiled
// in, so the demo needs nothing on disk but the operator text libraries
// beside the executable. examples/demo.json and examples/demo-settings.reg
// are copies of the two, for reading and changing.
class SimDemo {
public:
    // The scenario, as JSON text in the format of docs/scenarios.md.
    static QByteArray scenarioJson();
    // The settings, as registry-editor text ("Windows Registry Editor
    // Version 5.00"), which a scenario names with "base": "demo".
    static QString settingsText();
};

} // namespace kestrine::sim
