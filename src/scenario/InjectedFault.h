#pragma once

#include <QString>

namespace kestrine::sim {

class JsonReader;
struct SimRig;

// A fault a scenario injects: a member of a simulated peer that raises an
// automation error instead of doing its work, once, some times or for good.
// Armed before the agent is created (the "faults" section) or by a "fault"
// step.
struct InjectedFault {
    enum class Object { Host, Machine, DataPort } object = Object::DataPort;
    QString member;  // as the peer spells it
    int number = 0;
    QString source;
    QString description;
    int times = 1;  // < 0: for good

    // Reads a fault; the member must be one the peer has.
    static InjectedFault read(const JsonReader& r);

    // "host", "machine" or "dataport", as the file names the object.
    QString objectName() const;
    // Arms the fault on the rig's object.
    void arm(SimRig& rig) const;
};

} // namespace kestrine::sim
