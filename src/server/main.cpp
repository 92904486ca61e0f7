// kestrine: the machine agent's command-line entry point. Subcommands are
// added as the system grows; see `kestrine --help`.
#include "server/CommandLine.h"

int main(int argc, char** argv)
{
    return kestrine::server::CommandLine::run(argc, argv);
}
