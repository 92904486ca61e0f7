#pragma once

namespace kestrine::server {

// Dispatches `kestrine SUBCOMMAND ...` to the subcommand's own entry point.
class CommandLine {
public:
    static int run(int argc, char** argv);
};

} // namespace kestrine::server
