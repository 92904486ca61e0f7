/*
 * Binds the simulated machine and data port to their ProgIDs in the class table. makeRig() creates
 * the three objects and a shared Registration that holds extra references and creation counts. The
 * factories capture only a weak pointer to it, so when the last rig copy drops the Registration,
 * creation yields a null ObjectRef and the destructor unregisters the classes. A global generation
 * counter, bumped on every register and unregister, lets the destructor see whether its rig still
 * owns the ProgIDs.
 */
#include "sim/SimPeers.h"

#include "peers/DataPort.h"
#include "peers/MachineData.h"

#include "activation/ClassTable.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"

namespace kestrine::sim {

using namespace automation;

const QString SimPeers::MachineProgId = QString::fromLatin1(peers::MachineData::ProgId);
const QString SimPeers::DataPortProgId = QString::fromLatin1(peers::DataPort::ProgId);

namespace {

// Which registration currently owns the two ProgIDs; a rig unregisters them
// only while it is still the owner.
quint64 g_registrationGeneration = 0;

} // namespace

struct SimRig::Registration {
    ObjectRef machine;
    ObjectRef dataPort;
    int machinesCreated = 0;
    int dataPortsCreated = 0;
    quint64 generation = 0;

    ~Registration()
    {
        // For example, if rig A is made at generation 1 and rig B at generation 2, destroying A
        // leaves B's classes alone. After an explicit unregisterClasses() the destructor does
        // nothing either.
        if (generation == g_registrationGeneration)
            SimPeers::unregisterClasses();
    }
};

SimHost& SimRig::h() const
{
    return static_cast<SimHost&>(*host.get());
}

SimMachine& SimRig::m() const
{
    return static_cast<SimMachine&>(*machine.get());
}

SimDataPort& SimRig::d() const
{
    return static_cast<SimDataPort&>(*dataPort.get());
}

int SimRig::createdCount(const QString& progId) const
{
    // A rig that makeRig() did not fill has no registration, so it reports 0 for every ProgID.
    if (!registration)
        return 0;
    if (progId.compare(SimPeers::MachineProgId, Qt::CaseInsensitive) == 0)
        return registration->machinesCreated;
    if (progId.compare(SimPeers::DataPortProgId, Qt::CaseInsensitive) == 0)
        return registration->dataPortsCreated;
    return 0;
}

void SimPeers::registerClasses(std::function<ObjectRef()> machineFactory,
                               std::function<ObjectRef()> dataPortFactory)
{
    ++g_registrationGeneration;
    ClassTable::instance().registerClass(MachineProgId, std::move(machineFactory));
    ClassTable::instance().registerClass(DataPortProgId, std::move(dataPortFactory));
}

void SimPeers::unregisterClasses()
{
    // This also moves the generation, so no living registration still counts as the owner.
    ++g_registrationGeneration;
    ClassTable::instance().unregisterClass(MachineProgId);
    ClassTable::instance().unregisterClass(DataPortProgId);
}

SimRig SimPeers::makeRig()
{
    SimRig rig;
    rig.host = ObjectRef(new SimHost);
    rig.machine = ObjectRef(new SimMachine);
    rig.dataPort = ObjectRef(new SimDataPort);
    auto reg = std::make_shared<SimRig::Registration>();
    reg->machine = rig.machine;
    reg->dataPort = rig.dataPort;

    // The factories must not keep the rig's objects alive: they look them
    // up through the registration, and give nothing (error 429 from the
    // class table) once the rig is gone.
    std::weak_ptr<SimRig::Registration> weak = reg;
    registerClasses(
        [weak] {
            const auto r = weak.lock();
            if (!r)
                return ObjectRef();
            // Only creations made while the registration lives are counted.
            ++r->machinesCreated;
            return r->machine;
        },
        [weak] {
            const auto r = weak.lock();
            if (!r)
                return ObjectRef();
            ++r->dataPortsCreated;
            return r->dataPort;
        });
    // The generation is read after registerClasses() has bumped it, which makes it the exact value
    // the destructor will compare.
    reg->generation = g_registrationGeneration;
    rig.registration = std::move(reg);
    return rig;
}

} // namespace kestrine::sim
