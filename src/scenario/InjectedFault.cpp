/*
 * Parses a fault naming one simulated object and one of its members, each checked against fixed
 * member lists. Defaults fill in error number 5000, the source "Simulated.<member>" and a
 * description. Arming hands the member, the error and times to the matching object's failMember.
 * "always" stores times as -1; without "times" the field keeps its default.
 */
#include "scenario/InjectedFault.h"

#include "scenario/JsonReader.h"
#include "scenario/NameList.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"
#include "sim/SimPeers.h"

#include "automation/AutomationError.h"

#include <limits>

namespace kestrine::sim {

namespace {

// The members of the simulated peers, which faults may name.
const char* const HostMemberNames[] = {
    "Language", "CommonDataProcess", "CommonDataHandle", "LastErrorStatus", "UserKey", "MachineKey",
    "ProgramInformationFile", "CommandPost", "CommandAbortCurrent", "CommandPostPriority", "MachineProperty",
    "AgentStart", "AgentComplete", "AgentAbort", "AgentShowTop", "MonitorAttach", "MonitorDetach",
    "MonitorEventPost", "MonitorMessagePost",
};
// These names differ only by case in places, which read takes into account.
const char* const MachineMemberNames[] = {"Initialize", "MpOnLine", "S0", "S0D", "S7", "S8", "s1", "s"};
const char* const DataPortMemberNames[] = {
    "Initialize", "Terminate", "SendCMMReady", "SendMeasurementResult", "OnKeyDownRCURETURN", "SendTipInfo",
    "SendDatumInfo", "WorkingPlane", "PostEnable", "PostDisable", "TerminateRectangularPattern", "TerminateShape",
    "ResetRectangularPatternScanning", "ResetShapeScanning", "AbortRectangularPattern", "AbortShape",
};
constexpr NameList HostMembers(HostMemberNames);
constexpr NameList MachineMembers(MachineMemberNames);
constexpr NameList DataPortMembers(DataPortMemberNames);

} // namespace

InjectedFault InjectedFault::read(const JsonReader& r)
{
    // Unknown keys fail reading; "object" and "member" are read without a has check.
    r.allowKeys({"object", "member", "number", "source", "description", "times"});
    InjectedFault f;
    const QString object = r["object"].text();
    std::optional<QString> member;
    const QString name = r["member"].text();
    if (object == QLatin1String("host")) {
        f.object = Object::Host;
        member = HostMembers.find(name);
        if (!member)
            r["member"].fail(QStringLiteral("the host context has no member \"%1\" (expected %2)").arg(name, HostMembers.text()));
    } else if (object == QLatin1String("machine")) {
        f.object = Object::Machine;
        // "s" and "s1" differ only by a letter, and "S0" and "s" do not
        // clash: the case of the machine's names counts here.
        member = MachineMembers.find(name, true);
        // A case-sensitive miss falls back to the default lookup, so a name in other case still
        // matches when it is not ambiguous by exact case.
        if (!member)
            member = MachineMembers.find(name);
        if (!member)
            r["member"].fail(QStringLiteral("the machine data object has no member \"%1\" (expected %2)").arg(name, MachineMembers.text()));
    } else if (object == QLatin1String("dataport")) {
        f.object = Object::DataPort;
        member = DataPortMembers.find(name);
        if (!member)
            r["member"].fail(QStringLiteral("the data port has no member \"%1\" (expected %2)").arg(name, DataPortMembers.text()));
    } else {
        r["object"].fail(QStringLiteral("expected \"host\", \"machine\" or \"dataport\""));
    }
    // Every branch that finds no member calls fail before this line.
    f.member = *member;
    // Without "number" the error is 5000; otherwise any 32-bit value is accepted.
    f.number = r.has("number") ? r["number"].integer(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max())
                               : 5000;
    // E.g. the member "SendTipInfo" gives the source "Simulated.SendTipInfo".
    f.source = r.has("source") ? r["source"].text() : QStringLiteral("Simulated.%1").arg(f.member);
    f.description = r.has("description") ? r["description"].text() : QStringLiteral("injected fault");
    if (r.has("times")) {
        const JsonReader t = r["times"];
        // Only the string "always" maps to -1; any other value goes to integer(), which requires
        // 1..1000000.
        if (t.isString() && t.text() == QLatin1String("always"))
            f.times = -1;
        else
            f.times = t.integer(1, 1000000);
    }
    return f;
}

QString InjectedFault::objectName() const
{
    switch (object) {
    case Object::Host: return QStringLiteral("host");
    case Object::Machine: return QStringLiteral("machine");
    case Object::DataPort: return QStringLiteral("dataport");
    }
    // Reached only for a value outside the three enumerators, which yields an empty name.
    return {};
}

void InjectedFault::arm(SimRig& rig) const
{
    // Starts on the data port, so target is set even if the switch matches no case.
    SimObject* target = &rig.d();
    switch (object) {
    case Object::Host: target = &rig.h(); break;
    case Object::Machine: target = &rig.m(); break;
    case Object::DataPort: target = &rig.d(); break;
    }
    target->failMember(member, automation::AutomationError(number, source, description), times);
}

} // namespace kestrine::sim
