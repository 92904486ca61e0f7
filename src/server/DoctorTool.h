#pragma once

#include <QString>
#include <QStringList>

#include <vector>

class QTextStream;

namespace kestrine::server {

// `kestrine doctor`: checks what a host needs before it can use Kestrine's
// agent, and says for each thing what is wrong and how to put it right. A
// check is "ok", "warn" (the agent runs, but falls back or misses something
// a host is likely to want) or "FAIL" (creating or starting the agent will
// not work). The checks, in order:
//
//   session bus        reachable at --address, else the session bus
//   runtime folder     XDG_RUNTIME_DIR set and a folder
//   settings store     the store file exists, opens and takes writes
//   Kestrine.Agent     its class entries, and the bus service file that
//                      names an existing executable
//   peer classes       Dravmor.Dravmor and Pellow.OleDataPort registered
//   settings           the keys the agent reads (AgentSettings.h), one
//                      warning per missing value, naming its key
//   operator texts     the English text library found where the agent
//                      looks for it
//   server             a kestrine serve on the bus, answering its
//                      diagnostics interface
//
// Checks that need a bus or a store are left out when there is none; the
// failure of the bus or the store says so. Nothing is written: the store's
// write test is rolled back.
class DoctorTool {
public:
    enum ExitCode { Healthy = 0, Failed = 1, BadCommandLine = 2 };
    enum class Level { Ok, Warn, Fail };

    struct Check {
        QString name;    // what is checked: "settings store", "Kestrine.Agent class"
        Level level = Level::Ok;
        QString detail;  // what was found
        QString fix;     // how to put it right; empty for ok
    };

    // Where the checks look. fromEnvironment() fills it as the command
    // does; a test sets its own.
    struct Setup {
        QString address;             // empty: the session bus
        QString sessionBusAddress;   // $DBUS_SESSION_BUS_ADDRESS
        QString runtimeFolder;       // $XDG_RUNTIME_DIR
        QString storePath;           // the settings store's file
        QStringList serviceFolders;  // the bus's service folders, searched in order
        QStringList textFolders;     // searched for the operator texts before the install directory's Bin
        QString userKey;             // below SOFTWARE\Korvatek; empty: every key below Users
        static Setup fromEnvironment();
    };

    static std::vector<Check> checks(const Setup& setup);
    // "ok    name: detail", "FAIL  name: detail; fix: ...", one line each.
    static QString text(const std::vector<Check>& checks);
    // A JSON array of {"check", "status" ("ok", "warn", "fail"), "detail",
    // "fix" (not for ok)}.
    static QByteArray json(const std::vector<Check>& checks);
    static bool anyFailed(const std::vector<Check>& checks);

    // With the arguments after "doctor"; Healthy when no check failed.
    static int run(const QStringList& args, QTextStream& out, QTextStream& err);
    static int main(int argc, char** argv);
};

} // namespace kestrine::server
