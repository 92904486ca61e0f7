/*
 * Holds the help of every kestrine command as static tables and renders that help as text. Each
 * command row bundles a synopsis, a description, option rows, environment variables, exit codes
 * and notes; for reg it also holds a nested table of verbs. command() finds a row by name among
 * the top-level commands or among a parent's verbs, and help(), overview() and usageError() turn
 * rows into printed text. These builders share two layout helpers: appendIndented continues a
 * multi-line string at a fixed column, and optionRows sets each option label in a 19-wide column.
 * All tables are file-scope constants, so the spans and pointers handed out stay valid for the
 * whole run.
 */
#include "server/HelpText.h"

#include "server/RegServerTool.h"

#include <QTextStream>

#include <algorithm>

namespace kestrine::server {

namespace {

// Help lines are wrapped by hand to fit 80 columns beside the option column
// (19 wide); the manual page joins them again.

const Option globalRows[] = {
    {"--registry", 0, "FILE", ValueKind::File,
     "use the settings store in FILE (default: $KESTRINE_REGISTRY,\n"
     "else $KESTRINE_HOME/registry.db)"},
    {"--verbose", 'v', nullptr, ValueKind::None,
     "turn on the debug output of the kestrine.* logging categories\n"
     "(docs/logging.md); for sim also its verbose transcript"},
    {"--help", 'h', nullptr, ValueKind::None, "show this help"},
    {"--version", 0, nullptr, ValueKind::None, "show the version"},
};

// The variables that environment() hands out, as name and help pairs; a help text with an embedded
// newline needs the caller to indent its continuation.
const HelpText::Variable globalVariables[] = {
    {"KESTRINE_HOME", "the folder of Kestrine's data (default: $XDG_DATA_HOME/kestrine, else\n"
                      "~/.local/share/kestrine)"},
    {"KESTRINE_REGISTRY", "the settings store file (default: $KESTRINE_HOME/registry.db)"},
    {"KESTRINE_OPERATOR_ANSWERS", "answers to the operator's questions, given in advance"},
    {"QT_LOGGING_RULES", "which logging categories print what, for example\n"
                         "\"kestrine.bus.debug=true\"; takes precedence over --verbose\n"
                         "(docs/logging.md)"},
    {"KESTRINE_DIRECT", "0: calls between Kestrine's processes stay on the bus, with no\n"
                        "direct connection (default: direct where XDG_RUNTIME_DIR is set)"},
    {"XDG_RUNTIME_DIR", "the user's runtime folder, where the direct connections' sockets\n"
                        "live (kestrine/); without it a process uses /run/user/<uid>, else a\n"
                        "private folder that goes with it"},
};

// ---- kestrine sim ------------------------------------------------------------------------------

const Option simRows[] = {
    {"--trace", 0, "FILE", ValueKind::File,
     "write the trace of every call across the agent's boundary\n"
     "(JSON Lines, see docs/trace.md); with - the trace goes to\n"
     "standard output and the transcript to standard error"},
    {"--points", 0, "FILE", ValueKind::File,
     "write every measured and scanned point to FILE as CSV:\n"
     "kind, x, y, z, dx, dy, dz, units, seconds since the start;\n"
     "with - to standard output, the transcript to standard error"},
    {"--plot", 0, "FILE", ValueKind::File,
     "draw the points on the part to FILE (.svg or .png): a top\n"
     "and a front view, each touch with its difference vector"},
    {"--registry", 0, "FILE", ValueKind::File,
     "use this settings store instead of a temporary one; the\n"
     "scenario's settings and the drive T: are written into it"},
    {"--server", 0, nullptr, ValueKind::None,
     "run the agent in another process: kestrine serve on a\n"
     "private message bus, which the agent's calls to the host,\n"
     "the machine and the data port cross"},
    {"--server-trace", 0, "FILE", ValueKind::File, "with --server: write the server's own call trace there"},
    {"--quiet", 'q', nullptr, ValueKind::None, "print only the summary"},
    {"--verbose", 'v', nullptr, ValueKind::None,
     "print every command, completion and scan point, and turn on\n"
     "the debug output of the kestrine.* logging categories"},
    {"--print-demo", 0, nullptr, ValueKind::None, "print the built-in demo scenario and exit"},
    {"--help", 'h', nullptr, ValueKind::None, "show this help"},
};

// Exit codes and their meanings for sim's exit-status section. The three-digit codes widen the
// code column that help() computes from 2 to 3 characters.
const HelpText::ExitStatus simExit[] = {
    {0, "the scenario ran as written"},
    {1, "the run failed (a wait ran out of time, an expectation was not met, a call\n"
        "failed unexpectedly, an output file could not be written)"},
    {2, "a bad command line or scenario file, or a file that cannot be opened\n"
        "(nothing ran)"},
    {130, "interrupted by SIGINT (the agent ended, the summary printed)"},
    {143, "interrupted by SIGTERM (likewise)"},
};

// ---- kestrine serve ----------------------------------------------------------------------------

const Option serveRows[] = {
    {"--address", 0, "ADDR", ValueKind::Address,
     "serve on the bus at this D-Bus address instead of the\n"
     "session bus (also taken from DBUS_STARTER_ADDRESS when\n"
     "the bus started the server)"},
    {"--name", 0, "NAME", ValueKind::BusName, "the bus name to take (default org.kestrine.Kestrine1)"},
    {"--trace", 0, "FILE", ValueKind::File,
     "write the trace of every call across the agent's boundary\n"
     "(JSON Lines, see docs/trace.md); - writes it to standard output"},
    {"--registry", 0, "FILE", ValueKind::File, "use this settings store"},
    {"--grace", 0, "MS", ValueKind::Number, "how long to stay without objects before ending (default 5000)"},
    {"--driven-clock", 0, nullptr, ValueKind::None,
     "the agent's timed waits (the one-second wait after it ended,\n"
     "the rechecks while the machine is off line) end after one pass\n"
     "of the event loop instead of their real time: for simulations\n"
     "and tests, never for a real machine"},
    {"--verbose", 'v', nullptr, ValueKind::None, "turn on the debug output of the kestrine.* logging categories"},
    {"--help", 'h', nullptr, ValueKind::None, "show this help"},
};

// Only serve and reg give an environment table in commandRows; every other command passes {} and
// gets no environment section.
const HelpText::Variable serveVariables[] = {
    {"DBUS_STARTER_ADDRESS", "the bus to serve on when the bus started the server"},
};

// Several entries are packed onto each source line, but help() still prints one row per entry in
// array order.
const HelpText::ExitStatus serveExit[] = {
    {0, "ended after its last object"}, {2, "bad command line"},           {3, "no bus"},
    {4, "the bus name is taken"},       {5, "the bus went away"},          {6, "trace not writable"},
    {130, "SIGINT (a live agent ended first)"},                             {143, "SIGTERM (likewise)"},
};

// ---- kestrine status ---------------------------------------------------------------------------

const Option statusRows[] = {
    {"--address", 0, "ADDR", ValueKind::Address, "look on the bus at this D-Bus address instead of the session bus"},
    {"--json", 0, nullptr, ValueKind::None, "print one JSON object instead of text"},
    {"--verbose", 'v', nullptr, ValueKind::None, "turn on the debug output of the kestrine.* logging categories"},
    {"--help", 'h', nullptr, ValueKind::None, "show this help"},
};

// Exit codes of status; 0 also covers finding no server at all.
const HelpText::ExitStatus statusExit[] = {
    {0, "the servers were listed (none is no error)"}, {2, "bad command line"}, {3, "no bus"},
};

// ---- kestrine doctor -----------------------------------------------------------------------------

const Option doctorRows[] = {
    {"--address", 0, "ADDR", ValueKind::Address, "check the bus at this D-Bus address instead of the session bus"},
    {"--registry", 0, "FILE", ValueKind::File,
     "check the store in FILE (default: $KESTRINE_REGISTRY, else\n"
     "$KESTRINE_HOME/registry.db)"},
    {"--services", 0, "DIR", ValueKind::Folder,
     "look for the bus service file in DIR only (default: the\n"
     "user's folder, then those of $XDG_DATA_DIRS)"},
    {"--user-key", 0, "KEY", ValueKind::Text,
     "the host's user key below HKLM\\SOFTWARE\\Korvatek (default:\n"
     "every key below Users)"},
    {"--json", 0, nullptr, ValueKind::None, "print the checks as a JSON array instead of text"},
    {"--verbose", 'v', nullptr, ValueKind::None, "turn on the debug output of the kestrine.* logging categories"},
    {"--help", 'h', nullptr, ValueKind::None, "show this help"},
};

// Exit codes of doctor; warnings alone still give 0.
const HelpText::ExitStatus doctorExit[] = {
    {0, "no check failed (warnings may remain)"}, {1, "at least one check failed"}, {2, "bad command line"},
};

// ---- kestrine regserver, unregserver -------------------------------------------------------------

const Option regserverRows[] = {
    {"--registry", 0, "FILE", ValueKind::File,
     "use the store in FILE (default: $KESTRINE_REGISTRY, else\n"
     "$KESTRINE_HOME/registry.db)"},
    {"--exec", 0, "CMD", ValueKind::Command,
     "the command that starts the server (default: this\n"
     "program's absolute path followed by \"serve\")"},
    {"--services", 0, "DIR", ValueKind::Folder,
     "the bus's service folder (default:\n"
     "$XDG_DATA_HOME/dbus-1/services, else\n"
     "~/.local/share/dbus-1/services)"},
    {"--class", 0, "PROGID", ValueKind::Text,
     "register a class the host serves itself instead\n"
     "(Dravmor.Dravmor, Pellow.OleDataPort); its class id is\n"
     "made up once and kept"},
    {"--bus-name", 0, "NAME", ValueKind::BusName, "with --class: the well-known bus name that serves it"},
    {"--path", 0, "PATH", ValueKind::File,
     "with --bus-name: the program that serves it\n"
     "(recorded as LocalServer32's default; the bus name alone\n"
     "finds the server)"},
    {"--library", 0, "PATH", ValueKind::File, "with --class: the plug-in library that serves it (absolute)"},
    {"--description", 0, "TEXT", ValueKind::Text, "with --class: the class's description (default: the ProgID)"},
    {"--verbose", 'v', nullptr, ValueKind::None, "turn on the debug output of the kestrine.* logging categories"},
    {"--help", 'h', nullptr, ValueKind::None, "show this help"},
};

// Copies regserver's rows by index: 0 is --registry, 2 is --services, 8 is --verbose and 9 is
// --help. Reordering regserverRows silently changes this table. The copies are valid because
// regserverRows is defined earlier in the same file and is initialized first.
const Option unregserverRows[] = {
    regserverRows[0],
    regserverRows[2],
    {"--class", 0, "PROGID", ValueKind::Text,
     "remove a peer class's entries instead\n"
     "(when `kestrine regserver --class` wrote them)"},
    regserverRows[8],
    regserverRows[9],
};

// Exit codes of regserver. Meanings with an embedded newline continue under the meaning column
// through appendIndented.
const HelpText::ExitStatus regserverExit[] = {
    {0, "done"},
    {2, "bad command line"},
    {3, "a write-protected key; with --class, also a ProgID another\n"
        "program registered (nothing written)"},
    {4, "store damaged"},
    {5, "the service file cannot be written or removed"},
    {7, "store busy"},
    {8, "store read-only"},
    {9, "disk full"},
    {10, "store cannot be opened"},
};

// The last code is RegServerTool::EntriesLeft rather than a literal, so both its printed value and
// the width of the code column in help() follow that constant.
const HelpText::ExitStatus unregserverExit[] = {
    {0, "done"},
    {2, "bad command line"},
    {3, "a write-protected key"},
    {4, "store damaged"},
    {5, "the service file cannot be removed"},
    {7, "store busy"},
    {8, "store read-only"},
    {9, "disk full"},
    {10, "store cannot be opened"},
    {RegServerTool::EntriesLeft, "done, but keys that are not Kestrine's were left (listed); with\n"
                                 "--class, the ProgID is another program's and was left"},
};

// ---- kestrine reg --------------------------------------------------------------------------------

const Option regRows[] = {
    {"--registry", 0, "FILE", ValueKind::File,
     "use the store in FILE (default: $KESTRINE_REGISTRY, else\n"
     "$KESTRINE_HOME/registry.db)"},
    {"--help", 'h', nullptr, ValueKind::None, "this help; `kestrine reg VERB --help` for a verb"},
};

// A one-row table holding only --help. It is passed directly as the options of verbs that take
// nothing else and is copied into the other verb tables, so every verb answers --help with the
// same row.
const Option helpRow[] = {{"--help", 'h', nullptr, ValueKind::None, "show this help"}};

// Option rows of reg query, shown in its options section. Its synopsis presents --value and
// --default as alternatives.
const Option queryRows[] = {
    {"--value", 0, "NAME", ValueKind::Text, "show only the value NAME"},
    {"--default", 0, nullptr, ValueKind::None, "show only the key's default value"},
    {"--recursive", 0, nullptr, ValueKind::None, "show every key below KEY with its values"},
    helpRow[0],
};

// Option rows of reg add. The --type and --data help wraps over several lines, and optionRows
// aligns each continuation at column 19.
const Option addRows[] = {
    {"--value", 0, "NAME", ValueKind::Text, "the value to write"},
    {"--default", 0, nullptr, ValueKind::None, "write the key's default value"},
    {"--type", 0, "TYPE", ValueKind::RegType,
     "REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
     "REG_QWORD, REG_BINARY or REG_NONE"},
    {"--data", 0, "DATA", ValueKind::Text,
     "text for the text types; for REG_MULTI_SZ the items\n"
     "separated by SEP; a number (decimal or 0x hexadecimal) for\n"
     "REG_DWORD and REG_QWORD; hexadecimal digits for REG_BINARY\n"
     "and REG_NONE"},
    {"--separator", 0, "SEP", ValueKind::Text, "the item separator of REG_MULTI_SZ data (default: \\0)"},
    {"--force", 0, nullptr, ValueKind::None, "overwrite an existing value without asking"},
    helpRow[0],
};

// Option rows of reg delete. Per its help, --force is needed when the command is not run from a
// terminal.
const Option deleteRows[] = {
    {"--value", 0, "NAME", ValueKind::Text, "delete only the value NAME"},
    {"--default", 0, nullptr, ValueKind::None, "delete only the key's default value"},
    {"--all-values", 0, nullptr, ValueKind::None, "delete every value of KEY, keeping its subkeys"},
    {"--force", 0, nullptr, ValueKind::None, "do not ask first (needed when not run from a terminal)"},
    helpRow[0],
};

// Option rows of reg export.
const Option exportRows[] = {
    {"--force", 0, nullptr, ValueKind::None, "replace an existing file without asking"},
    helpRow[0],
};

// Option rows of reg protect. The help of --check states its exit codes, 0 and 1.
const Option protectRows[] = {
    {"--check", 0, nullptr, ValueKind::None, "change nothing; exit 0 when KEY is protected, 1 when it is not"},
    helpRow[0],
};

// The verbs of reg, in the field order of Command: name, synopsis, summary, description, options,
// argument kind, pattern, environment, exit status, notes and verbs. Every exitStatus is {}, so
// each verb states its codes in its notes paragraph instead. Every synopsis starts with "reg ",
// which help() strips when it lists the verbs.
const HelpText::Command regVerbs[] = {
    {"query", "reg query KEY [--value NAME | --default] [--recursive]", "show a key's values and subkeys",
     "Shows the values of KEY and the names of its subkeys, or one value.", queryRows, ValueKind::Text, nullptr, {},
     {}, "Exit 0 when shown, 1 when the key or value does not exist.", {}},
    {"add", "reg add KEY [--value NAME | --default] [--type TYPE] [--data DATA] [--separator SEP] [--force]",
     "create a key, write a value",
     "Creates KEY (and every missing key above it) and, with --value or --default,\n"
     "writes a value.",
     addRows, ValueKind::Text, nullptr, {}, {},
     "Exit 3 when the key is write-protected, 6 when the value exists and is not\n"
     "to be overwritten.",
     {}},
    {"delete", "reg delete KEY [--value NAME | --default | --all-values] [--force]", "delete a key or values",
     "Deletes KEY with everything below it, or one value, or all values of KEY.", deleteRows, ValueKind::Text,
     nullptr, {}, {},
     "Exit 1 when the key or value does not exist, 3 when a key involved is\n"
     "write-protected (nothing is deleted then), 6 when not confirmed.",
     {}},
    {"import", "reg import FILE.reg", "read a .reg file into the store",
     "Reads a registry-editor file (\"Windows Registry Editor Version 5.00\" in\n"
     "UTF-16 or UTF-8, or \"REGEDIT4\" in 8-bit text) into the store. All or nothing:\n"
     "an error names the line and leaves the store as it was.",
     helpRow, ValueKind::File, "*.reg", {}, {},
     "Exit 5 when the file cannot be read or parsed or a write-protected key\n"
     "refuses it; a failure of the store itself (busy, read-only, disk full,\n"
     "damaged) exits with the store's code and names no line.",
     {}},
    {"export", "reg export KEY FILE.reg [--force]", "write a key to a .reg file",
     "Writes KEY with everything below it to FILE.reg as \"Windows Registry Editor\n"
     "Version 5.00\" in UTF-16LE, which Windows' registry editor reads back;\n"
     "FILE \"-\" writes the same bytes to standard output.",
     exportRows, ValueKind::File, "*.reg", {}, {},
     "Exit 1 when the key does not exist, 5 when the file cannot be written, 6 when\n"
     "an existing file is not to be replaced.",
     {}},
    {"protect", "reg protect KEY [--check]", "write-protect a key",
     "Marks KEY write-protected: opening it for writing, creating or deleting keys\n"
     "directly below it, and deleting it are then refused (access denied), for\n"
     "the agent and for this tool alike, until `unprotect`.",
     protectRows, ValueKind::Text, nullptr, {}, {}, nullptr, {}},
    {"unprotect", "reg unprotect KEY", "remove a key's write protection", "Removes the write protection of KEY.",
     helpRow, ValueKind::Text, nullptr, {}, {}, nullptr, {}},
    {"check", "reg check", "check the store's integrity",
     "Runs SQLite's integrity check on the store. Prints \"ok\" and exits 0, or\n"
     "prints the problems and exits 4.",
     helpRow, ValueKind::None, nullptr, {}, {}, nullptr, {}},
    {"path", "reg path", "print the store's file", "Prints the file of the store this command would use.", helpRow,
     ValueKind::None, nullptr, {}, {}, nullptr, {}},
};

// The environment section of reg's help. It is printed only for the reg command itself, because
// its verbs carry no environment table.
const HelpText::Variable regVariables[] = {
    {"KESTRINE_REGISTRY_WAIT", "seconds a write waits for another process holding\n"
                               "the store (default 120)"},
};

// The full exit-code table of reg. Its verbs list no codes of their own, so this table is where
// every code the verbs mention is defined.
const HelpText::ExitStatus regExit[] = {
    {0, "done"},
    {1, "not found (protect --check: not protected)"},
    {2, "bad command line"},
    {3, "access denied: a write-protected key"},
    {4, "store damaged or not a store (check: problems found)"},
    {5, ".reg file error (cannot be read or parsed, or a protected key refuses it)"},
    {6, "not confirmed"},
    {7, "store busy: another process held it longer than the wait"},
    {8, "store read-only: its file or folder cannot be written (reads work)"},
    {9, "disk full"},
    {10, "store cannot be opened or read (no such folder, input/output error)"},
};

// ---- kestrine help -------------------------------------------------------------------------------

const Option helpRows[] = {
    helpRow[0],
};

// Exit codes of help; an unknown command gives 2, the same value as UsageExit.
const HelpText::ExitStatus helpExit[] = {
    {0, "help shown"},
    {2, "no such command"},
};

// The top-level commands. Their order is the order of the list in overview() and the search order
// of command(). For sim, the File kind and the "*.json" pattern describe its scenario argument for
// completion. Only reg carries verbs.
const HelpText::Command commandRows[] = {
    {"sim", "sim [SCENARIO.json] [options]", "run the agent against a simulated machine",
     "Runs the agent against a simulated measuring machine. Without a scenario file\n"
     "it runs the built-in demo: start-up, ten touches on the part, a tip\n"
     "calibration, a rectangular-pattern scan, inch units and back, and shutdown.\n"
     "\n"
     "The transcript goes to standard output as the run goes (to standard error\n"
     "when the trace goes to standard output); errors go to standard error.",
     simRows, ValueKind::File, "*.json", {}, simExit, "Scenario format: docs/scenarios.md.", {}},
    {"reg", "reg [--registry FILE] VERB ARGS...", "look at and set up the settings store",
     "Looks at and sets up the settings store. KEY starts with its hive:\n"
     "HKEY_LOCAL_MACHINE (HKLM) or HKEY_CLASSES_ROOT (HKCR), for example\n"
     "HKLM\\SOFTWARE\\Korvatek\\Orvanta (quote it for the shell).",
     regRows, ValueKind::None, nullptr, regVariables, regExit, nullptr, regVerbs},
    {"serve", "serve [options]", "serve Kestrine.Agent on a message bus",
     "Serves Kestrine.Agent on a message bus for host applications in other\n"
     "processes (docs/dbus.md). Normally started by the bus on the first\n"
     "creation (kestrine regserver installs the service file).",
     serveRows, ValueKind::None, nullptr, serveVariables, serveExit, nullptr, {}},
    {"status", "status [--address ADDR] [--json]", "show the servers on the bus and their agents' state",
     "Lists the Kestrine servers on the session bus (or the bus at --address) and\n"
     "the state of each one's live agent, as the server's diagnostics interface\n"
     "org.kestrine.Diagnostics1 tells it: where the agent is in its life, its units,\n"
     "touch mode and active tip, whether it waits for a command and which, how many\n"
     "points and scan points it has sent, and its last error notice.",
     statusRows, ValueKind::None, nullptr, {}, statusExit, "The diagnostics interface: docs/dbus.md.", {}},
    {"doctor", "doctor [--address ADDR] [--registry FILE] [--json]", "check what a host needs, and say how to fix it",
     "Checks what a host needs before it can use the agent, one line per check:\n"
     "ok, warn (the agent runs, but falls back or misses something) or FAIL\n"
     "(creating or starting the agent will not work), each with how to fix it.\n"
     "It checks the session bus and XDG_RUNTIME_DIR; that the settings store\n"
     "opens and takes writes; Kestrine.Agent's class entries and the bus\n"
     "service file, and that it names an existing program; the peer classes\n"
     "Dravmor.Dravmor and Pellow.OleDataPort; the settings the agent reads at\n"
     "start-up (start-up part and frames, the agent commands, the user's Units\n"
     "and TouchMode, the probes), one warning per missing value naming its key;\n"
     "the operator text libraries; and a running server. Nothing is written.",
     doctorRows, ValueKind::None, nullptr, {}, doctorExit, "The checks: docs/dbus.md, \"Checking a host\".", {}},
    {"regserver",
     "regserver [--registry FILE] [--exec CMD] [--services DIR]\n"
     "regserver [--registry FILE] --class PROGID --bus-name NAME [--path PATH] [--description TEXT]\n"
     "regserver [--registry FILE] --class PROGID --library PATH [--description TEXT]",
     "register the automation server, or a host's peer class",
     "Registers Kestrine's automation server: the class entries of Kestrine.Agent\n"
     "in the settings store (below HKEY_CLASSES_ROOT) and the bus service file\n"
     "org.kestrine.Kestrine1.service, so that creating Kestrine.Agent starts the\n"
     "server. Running it again replaces both.\n"
     "\n"
     "With --class, registers a class the host serves itself instead, which the\n"
     "agent creates: Dravmor.Dravmor and Pellow.OleDataPort, served on the host's\n"
     "bus name or by a plug-in library. The class id is a new random one, kept\n"
     "when the ProgID is registered again; the class key is marked RegisteredBy =\n"
     "\"kestrine regserver\". A ProgID another program registered is left alone.",
     regserverRows, ValueKind::None, nullptr, {}, regserverExit, "Layout and rules: docs/dbus.md, section 9.", {}},
    {"unregserver", "unregserver [--registry FILE] [--services DIR]\nunregserver [--registry FILE] --class PROGID",
     "remove what regserver wrote",
     "Removes what `kestrine regserver` wrote: the class entries of Kestrine.Agent\n"
     "in the settings store and the bus service file. Nothing registered is no error.\n"
     "Only Kestrine's own keys go: a class key whose ProgID is not Kestrine.Agent\n"
     "and a type library that is not Kestrine's stay, each listed with the reason.\n"
     "\n"
     "With --class, removes the entries of that peer class, when `kestrine regserver\n"
     "--class` wrote them (its class key is marked so); another program's stay.",
     unregserverRows, ValueKind::None, nullptr, {}, unregserverExit, nullptr, {}},
    {"help", "help [COMMAND [VERB]]", "show the help of a command",
     "Shows the list of commands, or the help of one command (the same text as\n"
     "`kestrine COMMAND --help`), or of one verb of `kestrine reg`.",
     helpRows, ValueKind::None, nullptr, {}, helpExit, nullptr, {}},
};

// Appends a possibly multi-line string whose first line goes wherever the text currently ends.
// Each later line is preceded by column spaces, and every line, the last included, ends in a
// newline.
void appendIndented(QString* text, const char* lines, int column)
{
    // For example, "a\nb" at column 19 becomes "a\n", then 19 spaces, then "b\n". An empty string
    // still adds one newline, because split returns one empty part.
    const QStringList parts = QString::fromUtf8(lines).split(u'\n');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // The first part is not indented, because the caller has already written the label or the
        // code that sits to its left.
        if (i > 0)
            *text += QString(column, u' ');
        *text += parts[i] + u'\n';
    }
}

} // namespace

// The array converts to a span whose length is deduced from the array, so adding a row needs no
// count to be changed.
std::span<const Option> HelpText::globalOptions()
{
    return globalRows;
}

// Returns the global variable table.
std::span<const HelpText::Variable> HelpText::environment()
{
    return globalVariables;
}

// Returns the top-level command rows, which are also the default search list of command().
std::span<const HelpText::Command> HelpText::commands()
{
    return commandRows;
}

// Compares the name exactly and case-sensitively against each row's Latin-1 name, and returns the
// first match. The pointer points into a static table, so it outlives the call.
const HelpText::Command* HelpText::command(QStringView name, const Command* parent)
{
    // With a parent, only that parent's verbs are searched. For a command without verbs, such as
    // sim, the span is empty and the result is nullptr.
    for (const Command& c : parent ? parent->verbs : commands()) {
        if (name == QLatin1StringView(c.name))
            return &c;
    }
    return nullptr;
}

// Renders each option as a label padded to the help column, followed by its help text, one or more
// lines per option.
QString HelpText::optionRows(std::span<const Option> options)
{
    // The help column, shared with appendIndented so that wrapped lines of help align with the
    // first.
    constexpr int Column = 19;
    QString text;
    for (const Option& option : options) {
        // The label text comes from OptionReader. It is indented by two spaces to match the other
        // sections.
        const QString label = QStringLiteral("  ") + OptionReader::label(option);
        // The label stays on the help's line only if at least two spaces would still separate the
        // two. A 14-character label is padded with 5 spaces, while an 18-character label goes on
        // its own line.
        if (label.size() + 2 <= Column) {
            text += label.leftJustified(Column, u' ');
        } else {
            // A long label takes its own line, and the help starts on the next line, already
            // indented to the column.
            text += label + u'\n' + QString(Column, u' ');
        }
        // Passing the same column indents the continuation lines of a hand-wrapped help string
        // under its first line.
        appendIndented(&text, option.help, Column);
    }
    return text;
}

// Builds the program name as the user typed it: "kestrine reg query" for a verb with a parent,
// "kestrine sim" without one.
QString HelpText::toolName(const Command& command, const Command* parent)
{
    return parent ? QStringLiteral("kestrine %1 %2").arg(QLatin1String(parent->name), QLatin1String(command.name))
                  : QStringLiteral("kestrine %1").arg(QLatin1String(command.name));
}

// Produces one line per form of the synopsis. The first line starts with "usage: kestrine " and
// later ones with spaces of the same width, so the forms line up. The parent is not used because a
// verb's synopsis already begins with "reg ".
QString HelpText::usageLines(const Command& command, const Command* parent)
{
    QString text;
    // The synopses of regserver and unregserver hold several forms separated by newlines. For
    // example, regserver yields one usage line and two indented lines.
    const QStringList forms = QString::fromUtf8(command.synopsis).split(u'\n');
    for (qsizetype i = 0; i < forms.size(); ++i)
        text += (i == 0 ? QStringLiteral("usage: kestrine ") : QStringLiteral("       kestrine ")) + forms[i] + u'\n';
    return text;
}

// Assembles the full help in a fixed order: usage, description, verbs, options, environment, exit
// status, notes. A section whose table is empty, or whose notes pointer is null, is left out
// together with its heading.
QString HelpText::help(const Command& command, const Command* parent)
{
    QString text = usageLines(command, parent);
    text += u'\n' + QString::fromUtf8(command.description) + u'\n';
    if (!command.verbs.empty()) {
        text += QStringLiteral("\nverbs:\n");
        for (const Command& verb : command.verbs)
            text += QStringLiteral("  %1\n").arg(QString::fromUtf8(verb.synopsis).mid(4));  // without "reg "
    }
    if (!command.options.empty())
        text += QStringLiteral("\noptions:\n") + optionRows(command.options);
    if (!command.environment.empty()) {
        text += QStringLiteral("\nenvironment:\n");
        for (const Variable& v : command.environment) {
            // Writes two spaces, the name and two spaces. The continuation lines therefore start
            // at the name's length plus 4, for example column 24 for DBUS_STARTER_ADDRESS.
            text += QStringLiteral("  %1  ").arg(QLatin1String(v.name));
            appendIndented(&text, v.help, int(qstrlen(v.name)) + 4);
        }
    }
    if (!command.exitStatus.empty()) {
        text += QStringLiteral("\nexit status:\n");
        int width = 2;  // the widest code, so that the meanings line up
        for (const ExitStatus& e : command.exitStatus)
            width = std::max<int>(width, int(QString::number(e.code).size()));
        for (const ExitStatus& e : command.exitStatus) {
            // A negative field width left-aligns the code and pads it with spaces. The two-space
            // indent, the padded code and one space put the meaning at width + 3, which is the
            // column given to appendIndented.
            text += QStringLiteral("  %1 ").arg(e.code, -width);
            appendIndented(&text, e.meaning, width + 3);
        }
    }
    // Notes are printed last, after the exit codes; the reg verbs use them to state their codes.
    if (command.notes)
        text += u'\n' + QString::fromUtf8(command.notes) + u'\n';
    return text;
}

// Builds the text of a bare `kestrine help`: a usage line, a one-line description, the command
// list and the global options, followed by a pointer to the per-command help.
QString HelpText::overview()
{
    QString text = QStringLiteral(
        "usage: kestrine [--registry FILE] [-v] COMMAND [options]\n"
        "\n"
        "Kestrine, the machine agent for coordinate measuring machines.\n"
        "\n"
        "commands:\n");
    for (const Command& c : commands())
        text += QStringLiteral("  %1%2\n").arg(QString::fromLatin1(c.name).leftJustified(13, u' '), QLatin1String(c.summary));
    text += QStringLiteral("\noptions (before the command, or after it where the command takes them):\n")
            + optionRows(globalOptions());
    text += QStringLiteral(
        "\n"
        "`kestrine help COMMAND` or `kestrine COMMAND --help` shows a command's help;\n"
        "`man kestrine` shows them all.\n");
    return text;
}

// Writes the short answer to a bad command line: one line naming the tool, the message and the
// matching help command, then the usage lines.
int HelpText::usageError(QTextStream& err, const Command& command, const QString& message, const Command* parent)
{
    // For a verb, the help command names both words, for example "kestrine help reg query",
    // because help accepts a command and a verb.
    const QString helpCommand = parent
        ? QStringLiteral("kestrine help %1 %2").arg(QLatin1String(parent->name), QLatin1String(command.name))
        : QStringLiteral("kestrine help %1").arg(QLatin1String(command.name));
    // The prefix is the top-level tool, "kestrine reg" for a verb, while the usage lines below
    // carry the verb's full synopsis.
    err << toolName(parent ? *parent : command, nullptr) << ": " << message << " (see " << helpCommand << ")\n"
        << usageLines(command, parent);
    // Flushing here makes the message reach the stream before the caller goes on to exit with the
    // returned code.
    err.flush();
    // Returns 2, the value every exit table lists as a bad command line, so callers can return
    // this result directly.
    return UsageExit;
}

} // namespace kestrine::server
