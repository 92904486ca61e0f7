#pragma once

#include <QJsonObject>
#include <QString>

namespace kestrine::automation {
class BusConnection;
}

namespace kestrine::server {

// `kestrine status`: the Kestrine servers on a bus and their live agents'
// state, read from each server's diagnostics interface
// (org.kestrine.Diagnostics1 at AgentDiagnostics::Path). A server is any
// name below org.kestrine. that answers there.
class StatusTool {
public:
    static int main(int argc, char** argv);

    enum ExitCode { Ok = 0, BadCommandLine = 2, NoBus = 3 };

    // The diagnostics of the server that owns `owner` (a unique name), as
    // JSON; empty when it does not answer there (not a server, or busy
    // beyond a wait of a few seconds).
    static QJsonObject diagnostics(automation::BusConnection& connection, const QByteArray& owner);
};

} // namespace kestrine::server
