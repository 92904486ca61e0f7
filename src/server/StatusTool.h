#pragma once

#include <QString>

namespace kestrine::server {

// `kestrine status`: the Kestrine servers on a bus and their live agents'
// state, read from each server's diagnostics interface
// (org.kestrine.Diagnostics1 at AgentDiagnostics::Path). A server is any
// name below org.kestrine. that answers there.
class StatusTool {
public:
    static int main(int argc, char** argv);

    enum ExitCode { Ok = 0, BadCommandLine = 2, NoBus = 3 };
};

} // namespace kestrine::server
