#pragma once

#include "bus/ObjectBroker.h"

#include <QString>
#include <QStringList>
#include <chrono>

namespace kestrine::server {

// `kestrine serve`: the agent as a server on a message bus. Host
// applications in other processes create "Kestrine.Agent" through the class
// factory it publishes and call it as if it were in their own process
// (docs/dbus.md).
//
// Life: the server starts (by hand, or started by the bus on the first
// creation), serves, and ends a grace period after its last object is gone
// or the bus goes away (and its live agent has ended). A host that leaves the
// bus takes its references with it; an agent whose host left is terminated
// first. SIGINT or SIGTERM terminates the live agent and ends the server
// within SignalCallDeadline plus the agent's shutdown wait, whatever its
// peers do.
class ServeTool {
public:
    static QString usage();
    static int main(int argc, char** argv);

    enum ExitCode {
        Ok = 0,
        BadCommandLine = 2,
        NoBus = 3,       // the bus cannot be reached
        NameTaken = 4,   // another server holds the bus name
        BusLost = 5,     // the bus went away while serving
        TraceFailed = 6, // the trace file cannot be written
    };

    static constexpr const char* BusName = automation::ObjectBroker::ServerName;
    static constexpr const char* FactoryPath = "/org/kestrine/ClassFactory";

    // After SIGINT or SIGTERM, no call to a peer waits longer than this.
    static constexpr std::chrono::milliseconds SignalCallDeadline{3000};
    // And the whole clean end after the first signal may take this long.
    static constexpr int SignalEndSeconds = 15;
};

} // namespace kestrine::server
