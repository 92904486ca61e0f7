#pragma once

#include <QString>

// The machine command texts the agent posts through the host context's
// CommandPost (and CommandPostPriority). Named once here; the agent builds
// every command from these, and the simulated machine recognises them by the
// same names.
namespace kestrine::peers::MachineCommand {

inline constexpr const char* ReadyCheck = "#%B62,2";       // the machine's ready status into S0D
inline constexpr const char* Stop = "ZZ";                   // stop, after the operator declined
inline constexpr const char* MeasureNone = "MN";            // end a measure command
inline constexpr const char* Measure = "QQ $CR";            // measure a point, touch mode Qualify
inline constexpr const char* MeasureNonQualify = "QQ $CRQ"; // measure a point, touch mode Non-Qualify
inline constexpr const char* SuffixS = "S";                 // appended to a measure command while the suffix is on
inline constexpr const char* CurrentPosition = "CP";        // read the position after a touch
inline constexpr const char* ClearError = "%&C";            // priority: clear the measuring error
inline constexpr const char* ProbeBack = "PB";              // before a shape scan with an analog probe
inline constexpr const char* GetTip = "GT";                 // the active tip's name into the machine data
inline constexpr const char* ReadHead = "M9";               // the probe head's angles
inline constexpr const char* Metric = "ME";
inline constexpr const char* Inch = "IN";

inline constexpr const char* AgentCommandPrefix = "AG ";    // + an agent command (a settings value)
inline constexpr const char* NoCodeSuffix = " /NOCODE";     // after a start-up part or frames name
inline constexpr const char* OperatorMessagePrefix = "OW @"; // + text + "@"
inline constexpr const char* PromptMessagePrefix = "PM @";  // + text + "@"
inline constexpr const char* SelectTipPrefix = "GT ";       // + a tip name
inline constexpr const char* TextEnd = "@";

// "AG " + an agent command.
inline QString agentCommand(const QString& command)
{
    return QLatin1String(AgentCommandPrefix) + command;
}
// "AG " + a start-up part or frames name + " /NOCODE".
inline QString startUpCommand(const QString& name)
{
    return QLatin1String(AgentCommandPrefix) + name + QLatin1String(NoCodeSuffix);
}
// "OW @" + text + "@": a message on the machine's display.
inline QString operatorMessage(const QString& text)
{
    return QLatin1String(OperatorMessagePrefix) + text + QLatin1String(TextEnd);
}
// "PM @" + text + "@": a prompt on the machine's display.
inline QString promptMessage(const QString& text)
{
    return QLatin1String(PromptMessagePrefix) + text + QLatin1String(TextEnd);
}
// "GT " + a tip name: make that tip the active one.
inline QString selectTip(const QString& tipName)
{
    return QLatin1String(SelectTipPrefix) + tipName;
}

} // namespace kestrine::peers::MachineCommand
