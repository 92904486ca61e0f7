/*
 * Holds the built-in demo as two compiled-in raw string literals: a JSON scenario and the
 * registry-editor settings it names with "base": "demo". The scenario waits for the machine to be
 * ready, makes ten touches, asks for a tip calibration and a pattern scan through data port
 * members, switches units and back with host calls and events, terminates, and ends with an
 * "expect" on the run's counts. Nothing is read from disk for either text.
 */
#include "scenario/SimDemo.h"

// Keep these two texts the same as examples/demo.json and
// examples/demo-settings.reg (a test compares them).

namespace kestrine::sim {

QByteArray SimDemo::scenarioJson()
{
    // The closing "expect" ties back to the steps: the ten "touch" steps give "results": 10 and
    // the single "MsgrCalibrateTip" request gives "calibrations": 1. The scan wait carries its own
    // 10000 ms timeout. Each "waitFor": "measuring" holds the chain until the agent is back from
    // what the previous request started.
    return QByteArrayLiteral(R"json({
  "name": "Built-in demo",
  "description": "A ready machine with probe P1 and a block on the table: start-up, ten touches on the part, a tip calibration, a rectangular-pattern scan, inch units and back, and shutdown.",
  "settings": {"base": "demo"},
  "machine": {"warmUp": 150, "ready": true},
  "steps": [
    {"note": "Start-up: the agent brings the machine into service"},
    {"waitFor": "ready"},

    {"note": "Ten touches on the part"},
    {"touch": {"feature": "top", "x": 12, "y": 12}},
    {"touch": {"feature": "top", "x": 12, "y": 68}},
    {"touch": {"feature": "top", "x": 48, "y": 40}},
    {"touch": {"feature": "bore", "angle": 0, "z": 20}},
    {"touch": {"feature": "bore", "angle": 90, "z": 20}},
    {"touch": {"feature": "bore", "angle": 180, "z": 20}},
    {"touch": {"feature": "bore", "angle": 270, "z": 20}},
    {"touch": {"feature": "front", "x": 60, "z": 20}},
    {"touch": {"feature": "left", "y": 40, "z": 20}},
    {"touch": {"feature": "sphere", "polar": 0, "azimuth": 0}},

    {"note": "Tip calibration, asked for by the data port"},
    {"dataport": "MsgrCalibrateTip"},
    {"waitFor": {"calibrations": 1}},
    {"waitFor": "measuring"},

    {"note": "Rectangular-pattern scan over the top face"},
    {"dataport": "MsgrRectangularPattern"},
    {"waitFor": {"scans": 1}, "timeout": 10000},
    {"waitFor": "measuring"},

    {"note": "Inch units and back"},
    {"host": "SetUnits", "args": [false, false]},
    {"event": 6, "data": [4, "T1"]},
    {"host": "SetUnits", "args": [true, false]},
    {"event": 6, "data": [4, "T1"]},
    {"waitFor": "measuring"},

    {"note": "Shutdown"},
    {"host": "Terminate"},
    {"expect": {"results": 10, "calibrations": 1, "agentComplete": 1, "aborted": false}}
  ]
}
)json");
}

QString SimDemo::settingsText()
{
    // The raw literal begins directly with the header line, so SettingsStep::read finds it there
    // and adds none. Lines starting with ';' are comments in this format, and "T:\\" is the
    // format's escaping of a single backslash.
    return QStringLiteral(R"reg(Windows Registry Editor Version 5.00

; Settings of the built-in demo (kestrine sim): a ready measuring machine with
; probe P1 and its tip T1. The simulator maps drive T: to the run's own
; temporary folder, so the program information file goes there.

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek\Veltrano]
"AgentInitPart"="BLOCK-120X80"
"AgentInitRefFrames"="BLOCK-FRAMES"

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek\Veltrano\Settings]
"TempDirectory"="T:\\"

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek\Orvanta]
"AgentSelectTip"="SELECT_TIP"
"AgentActiveTipInfo"="ACTIVE_TIP_INFO"
"AgentCalibrateTip"="CALIBRATE_TIP"
"AgentLocateSphere"="LOCATE_SPHERE"
"AgentSaveDatum"="SAVE_DATUM"
"AgentRecallDatum"="RECALL_DATUM"
"AgentEstablishDatum"="ESTABLISH_DATUM"
"AgentRectangularPattern"="SCAN_RECT_PATTERN"
"AgentShape"="SCAN_SHAPE"
"AgentShapeAnalog"="SCAN_SHAPE_ANALOG"

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek\Users\Operator]
"Units"="Metric"
"TouchMode"="Qualify"

[HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek\Probes\P1\T1]
"Radius"="2.5"
"IndexA"="45"
"IndexB"="90"
)reg");
}

} // namespace kestrine::sim
