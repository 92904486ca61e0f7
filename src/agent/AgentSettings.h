#pragma once

// The settings the agent reads, named once. Every key is a path below
// RegEntry's default root, HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek, and every
// value is read as text (RegEntry::GetString: a missing value reads as
// empty text). The agent reads them by these names; `kestrine doctor`
// checks a store against the same names, so the two cannot drift apart.
//
//   Veltrano\Settings    TempDirectory         the program information file's folder
//   Veltrano             AgentInitPart         the start-up part, loaded at start-up
//                        AgentInitRefFrames    the start-up reference frames
//   Orvanta              Agent...              the agent commands, by operation
//                        MonitorXYZ            the position display monitor's ProgID
//                        RepositoryPath        the repository folder
//   Common               InstallDirectory      the installation folder (help, repository)
//   <UserKey>            Units, TouchMode      the user's units and touch mode
//   Probes\<probe>\<tip> Radius, IndexA, IndexB  a tip's radius and head angles
//   <MachineKey>\Monitors\<monitor>  ProgID    the machine's position display monitors
//
// UserKey and MachineKey are the host context's properties; the probe's key
// is the monitor's ProbeFile ("Probes\" + the probe of the last tip event).
namespace kestrine::AgentSettings {

// The key below HKEY_LOCAL_MACHINE that the paths here start from
// (RegEntry::DefaultRoot()).
inline constexpr const char* Root = "SOFTWARE\\Korvatek";

// Where the start-up writes the program information file (PARTINFO.INI): a
// Windows-style folder; C:\ when unset or not a folder.
namespace TempFolder {
inline constexpr const char* Key = "Veltrano\\Settings";
inline constexpr const char* Directory = "TempDirectory";
inline constexpr const char* Fallback = "C:\\";
} // namespace TempFolder

// What the start-up loads once the machine is ready, each posted as an agent
// command with " /NOCODE"; an empty name is skipped.
namespace StartUp {
inline constexpr const char* Key = "Veltrano";
inline constexpr const char* Part = "AgentInitPart";
inline constexpr const char* RefFrames = "AgentInitRefFrames";
} // namespace StartUp

// The agent commands, posted as "AG " + the value when the data port asks
// for the operation, and two settings kept beside them.
namespace Orvanta {
inline constexpr const char* Key = "Orvanta";
inline constexpr const char* SelectTip = "AgentSelectTip";
inline constexpr const char* ActiveTipInfo = "AgentActiveTipInfo";
inline constexpr const char* CalibrateTip = "AgentCalibrateTip";
inline constexpr const char* LocateSphere = "AgentLocateSphere";
inline constexpr const char* SaveDatum = "AgentSaveDatum";
inline constexpr const char* RecallDatum = "AgentRecallDatum";
inline constexpr const char* EstablishDatum = "AgentEstablishDatum";
inline constexpr const char* RectangularPattern = "AgentRectangularPattern";
inline constexpr const char* Shape = "AgentShape";
inline constexpr const char* ShapeAnalog = "AgentShapeAnalog";  // a shape scan with an analog probe
// The ProgID of the position display monitor (see Machine::Monitors).
inline constexpr const char* MonitorXYZ = "MonitorXYZ";
// The repository folder; Install::Directory when unset.
inline constexpr const char* RepositoryPath = "RepositoryPath";

// The command of each operation request, by its code "0" to "7" (code "8",
// the shape scan, is Shape or ShapeAnalog).
inline constexpr const char* const ByRequestCode[] = {SelectTip,    ActiveTipInfo, CalibrateTip,   LocateSphere,
                                                      SaveDatum,    RecallDatum,   EstablishDatum, RectangularPattern};

// Every agent command with what the data port asks for by it.
struct Command {
    const char* name;
    const char* operation;
};
inline constexpr Command Commands[] = {
    {SelectTip, "a tip selection"},
    {ActiveTipInfo, "the active tip's information"},
    {CalibrateTip, "a tip calibration"},
    {LocateSphere, "locating the reference sphere"},
    {SaveDatum, "saving a datum"},
    {RecallDatum, "recalling a datum"},
    {EstablishDatum, "establishing a datum"},
    {RectangularPattern, "a rectangular-pattern scan"},
    {Shape, "a shape scan"},
    {ShapeAnalog, "a shape scan with an analog probe"},
};
} // namespace Orvanta

// The installation folder; the help folder is its Bin.
namespace Install {
inline constexpr const char* Key = "Common";
inline constexpr const char* Directory = "InstallDirectory";
inline constexpr const char* Fallback = "C:\\";
} // namespace Install

// Below the host's UserKey: read at start-up, written when the host saves
// a change. Any other Units text counts as Inch, any other TouchMode as
// Non-Qualify.
namespace User {
inline constexpr const char* Units = "Units";
inline constexpr const char* Metric = "Metric";
inline constexpr const char* Inch = "Inch";
inline constexpr const char* TouchMode = "TouchMode";
inline constexpr const char* Qualify = "Qualify";
inline constexpr const char* NonQualify = "Non-Qualify";
} // namespace User

// A probe's tips: Probes\<probe>\<tip>, each value a number as text (the
// leading number counts; anything else reads as 0).
namespace Probe {
inline constexpr const char* Probes = "Probes";
inline constexpr const char* Radius = "Radius";
inline constexpr const char* IndexA = "IndexA";
inline constexpr const char* IndexB = "IndexB";
} // namespace Probe

// Below the host's MachineKey: the position display monitors, one subkey
// each, found by their ProgID value (Orvanta::MonitorXYZ names the one).
namespace Machine {
inline constexpr const char* Monitors = "Monitors";
inline constexpr const char* ProgId = "ProgID";
} // namespace Machine

// The program information file the start-up clears in TempFolder.
inline constexpr const char* ProgramInformationFile = "PARTINFO.INI";
// The help folder below Install::Directory.
inline constexpr const char* HelpFolder = "Bin";

} // namespace kestrine::AgentSettings
