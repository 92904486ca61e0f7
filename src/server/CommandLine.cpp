#include "server/CommandLine.h"

#include "server/ClassRegistration.h"
#include "server/RegTool.h"
#include "server/ServeTool.h"
#include "server/SimTool.h"

#include <cstdio>
#include <cstring>

namespace kestrine::server {

namespace {

void printUsage(std::FILE* out)
{
    std::fputs("usage: kestrine <command> [options]\n"
               "\n"
               "commands:\n"
               "  sim        run the agent against a simulated machine (kestrine sim --help)\n"
               "  reg        look at and set up the settings store (kestrine reg --help)\n"
               "  serve      serve Kestrine.Agent on a message bus (kestrine serve --help)\n"
               "  regserver  register the automation server: class entries and bus service file\n"
               "  unregserver  remove what regserver wrote\n"
               "  --help     show this help\n"
               "  --version  show the version\n",
               out);
}

} // namespace

int CommandLine::run(int argc, char** argv)
{
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 || std::strcmp(command, "help") == 0) {
        printUsage(stdout);
        return 0;
    }
    if (std::strcmp(command, "reg") == 0)
        return RegTool::run(argc - 2, argv + 2);
    if (std::strcmp(command, "regserver") == 0 || std::strcmp(command, "unregserver") == 0)
        return ClassRegistration::run(command[0] == 'u', argc - 2, argv + 2);
    if (std::strcmp(command, "sim") == 0)
        return SimTool::main(argc, argv);
    if (std::strcmp(command, "serve") == 0)
        return ServeTool::main(argc, argv);
    if (std::strcmp(command, "--version") == 0) {
        std::puts("kestrine 0.1.0");
        return 0;
    }
    std::fprintf(stderr, "kestrine: unknown command '%s'\n", command);
    printUsage(stderr);
    return 2;
}

} // namespace kestrine::server
