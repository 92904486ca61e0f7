#pragma once

#include "automation/ObjectRef.h"

#include <QString>
#include <functional>
#include <memory>

namespace kestrine::sim {

class SimDataPort;
class SimHost;
class SimMachine;

// A host context with the machine data object and messenger data port that
// the agent will create: while a rig (or a copy of it) lives, creating
// "Dravmor.Dravmor" or "Pellow.OleDataPort" through the class table gives
// the rig's own machine and data port, the same object at every creation.
// When the last copy goes, the two classes are unregistered, unless another
// registration has replaced them meanwhile. The registration holds one
// more reference to the machine and the data port; the factories hold none.
struct SimRig {
    automation::ObjectRef host;
    automation::ObjectRef machine;
    automation::ObjectRef dataPort;

    SimHost& h() const;
    SimMachine& m() const;
    SimDataPort& d() const;

    // How often the class table created the ProgID's object (any letter case).
    int createdCount(const QString& progId) const;

    struct Registration;
    std::shared_ptr<Registration> registration;
};

// Registration of the simulated peers' classes in the class table.
class SimPeers {
public:
    // Registers "Dravmor.Dravmor" and "Pellow.OleDataPort" with the given
    // factories, replacing earlier registrations of those ProgIDs.
    static void registerClasses(std::function<automation::ObjectRef()> machineFactory,
                                std::function<automation::ObjectRef()> dataPortFactory);
    static void unregisterClasses();

    // A new host, machine and data port, registered as above.
    static SimRig makeRig();

    static const QString MachineProgId;   // "Dravmor.Dravmor"
    static const QString DataPortProgId;  // "Pellow.OleDataPort"
};

} // namespace kestrine::sim
