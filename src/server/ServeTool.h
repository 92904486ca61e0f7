#pragma once

#include <QString>
#include <QStringList>

namespace kestrine::server {

// `kestrine serve`: the agent as a server on a message bus. Host
// applications in other processes create "Kestrine.Agent" through the class
// factory it publishes and call it as if it were in their own process
// (docs/dbus.md).
//
// Life: the server starts (by hand, or started by the bus on the first
// creation), serves, and ends a grace period after its last object is gone
// or the bus goes away. A host that leaves the bus takes its references
// with it; an agent whose host left is terminated first.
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

    static constexpr const char* BusName = "org.kestrine.Kestrine1";
    static constexpr const char* FactoryPath = "/org/kestrine/ClassFactory";
};

} // namespace kestrine::server
