#pragma once

#include <QStringList>

class QTextStream;

namespace kestrine::server {

class OptionReader;

// `kestrine regserver` and `kestrine unregserver`: Kestrine.Agent's class
// entries in the settings store and the bus's service file that starts
// `kestrine serve`; with --class, the class entries of a host's own peer
// class instead (automation::ClassRegistration does the work).
class RegServerTool {
public:
    // `kestrine unregserver`'s exit status when it left keys in place that
    // are not Kestrine's (the other codes are RegTool's).
    static constexpr int EntriesLeft = 11;

    // With the arguments after the verb (unregister: unregserver); exit
    // codes as RegTool's (AccessDenied also for a --class ProgID another
    // program registered), and EntriesLeft.
    static int run(bool unregister, const QStringList& args, QTextStream& out, QTextStream& err);
    static int run(bool unregister, int argc, char** argv);

private:
    // --class: a host's own peer class.
    static int runPeer(bool unregister, const OptionReader& reader, QTextStream& out, QTextStream& err);
};

} // namespace kestrine::server
