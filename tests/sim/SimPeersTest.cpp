/*
 * Tests the simulated peer rig, which registers class names so that creating an object by name
 * returns the rig's own machine and data port. Name lookups ignore case, and the rig counts
 * creations per name. Registration lasts while any copy of the rig lives; after the last copy
 * goes, creation fails with error 429.
 */
#include "sim/SimPeers.h"

#include "sim/SimDataPort.h"
#include "sim/SimHost.h"
#include "sim/SimMachine.h"

#include "automation/AutomationError.h"
#include "activation/ClassTable.h"

#include <gtest/gtest.h>

using namespace kestrine::automation;
using namespace kestrine::sim;

TEST(SimPeersTest, RigHandsOutItsOwnMachineAndDataPort)
{
    {
        SimRig rig = SimPeers::makeRig();
        EXPECT_EQ(rig.h().typeName(), "HostContext");
        EXPECT_EQ(rig.m().typeName(), "Dravmor");
        EXPECT_EQ(rig.d().typeName(), "OleDataPort");

        // Each creation by name returns the same object held by the rig, not a new one.
        EXPECT_EQ(createObject("Dravmor.Dravmor"), rig.machine);
        EXPECT_EQ(createObject("dravmor.dravmor"), rig.machine);
        EXPECT_EQ(createObject("Pellow.OleDataPort"), rig.dataPort);
        EXPECT_EQ(rig.createdCount("Dravmor.Dravmor"), 2);
        EXPECT_EQ(rig.createdCount("PELLOW.OLEDATAPORT"), 1);
        EXPECT_EQ(rig.createdCount("Kestrine.Agent"), 0);
        EXPECT_EQ(rig.machine->refCount(), 2) << "the rig and its registration; the factory holds none";

        SimRig copy = rig;
        // Resetting the original leaves only the copy holding the registration.
        rig = SimRig();
        EXPECT_TRUE(ClassTable::instance().isRegistered("Dravmor.Dravmor")) << "a copy still lives";
    }
    EXPECT_FALSE(ClassTable::instance().isRegistered("Dravmor.Dravmor"));
    EXPECT_FALSE(ClassTable::instance().isRegistered("Pellow.OleDataPort"));
    try {
        createObject("Dravmor.Dravmor");
        ADD_FAILURE() << "created after the rig went";
    } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), 429);
    }
}

TEST(SimPeersTest, AnOlderRigLeavesANewerRegistrationAlone)
{
    auto older = std::make_unique<SimRig>(SimPeers::makeRig());
    SimRig newer = SimPeers::makeRig();
    // Destroying the older rig must not unregister the entries the newer rig put in place.
    older.reset();
    EXPECT_EQ(createObject("Dravmor.Dravmor"), newer.machine);
    // The newer rig still lives here, so its entries are removed by hand.
    SimPeers::unregisterClasses();
}

TEST(SimPeersTest, RegisterClassesTakesAnyFactories)
{
    int made = 0;
    SimPeers::registerClasses([&] { ++made; return ObjectRef(new SimMachine); },
                              [&] { ++made; return ObjectRef(new SimDataPort); });
    ObjectRef a = createObject("Dravmor.Dravmor");
    ObjectRef b = createObject("Dravmor.Dravmor");
    EXPECT_NE(a, b);
    EXPECT_EQ(createObject("Pellow.OleDataPort")->typeName(), "OleDataPort");
    // Two machine creations plus one data port creation give 3, so each creation calls its factory
    // again.
    EXPECT_EQ(made, 3);
    SimPeers::unregisterClasses();
    EXPECT_FALSE(ClassTable::instance().isRegistered("Pellow.OleDataPort"));
}
