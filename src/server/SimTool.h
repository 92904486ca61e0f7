#pragma once

#include <QStringList>
#include <QTextStream>

namespace kestrine::server {

// `kestrine sim [SCENARIO.json] [options]`: runs the agent against the
// simulated measuring machine, the built-in demo when no scenario is given
// (docs/scenarios.md). The transcript goes to standard output as the run
// goes; errors go to standard error.
//
// Exit status: 0 the scenario ran as written; 1 the run failed (a wait ran
// out of time, an expectation was not met, a call failed unexpectedly);
// 2 a usage error, a scenario file that cannot be read or is not valid, or a
// store or trace file that cannot be opened; then nothing ran.
class SimTool {
public:
    // The whole subcommand, as main() hands it on: argv[1] is "sim". Makes
    // the application object (offscreen without a display) and calls run().
    static int main(int argc, char** argv);

    // The subcommand with its arguments (without "sim"), in a process that
    // already has its application object.
    static int run(const QStringList& args, QTextStream& out, QTextStream& err);

    static QString usage();
};

} // namespace kestrine::server
