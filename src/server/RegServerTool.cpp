/*
 * Carries out `kestrine regserver` and `kestrine unregserver`. run() reads the arguments against
 * the command's own option table, answers --help and refuses stray arguments. With --class it
 * hands the reader to runPeer(), which writes or removes a host's peer class entries. Otherwise it
 * registers or unregisters the agent itself: its class entries in the settings store, then the bus
 * service file. Both paths open the store named by --registry or the default one. Both map
 * failures to RegTool's exit codes, and they use EntriesLeft when unregistering left keys in
 * place.
 */
#include "server/RegServerTool.h"

#include "activation/ClassRegistration.h"
#include "platform/RegistryStore.h"
#include "server/CommandLine.h"
#include "server/HelpText.h"
#include "server/OptionReader.h"
#include "server/RegTool.h"

#include <QDir>
#include <QTextStream>

namespace kestrine::server {

using automation::ClassRegistration;
using platform::RegistryStore;
using platform::RegStatus;
using namespace platform;

namespace {

// Invalid-parameter and bad-path statuses both count as usage mistakes. Every status not listed
// here gives StoreUnavailable.
int exitCodeOf(RegStatus status)
{
    switch (status) {
    case RegOk: return RegTool::Success;
    case RegAccessDenied: return RegTool::AccessDenied;
    case RegInvalidParameter:
    case RegBadPathname: return RegTool::Usage;
    case RegCorrupt: return RegTool::StoreFailed;
    case RegStoreBusy: return RegTool::StoreBusy;
    case RegStoreReadOnly: return RegTool::StoreReadOnly;
    case RegDiskFull: return RegTool::DiskFull;
    default: return RegTool::StoreUnavailable;
    }
}

// Without --registry, value() gives the empty text and the shared default store is used. Otherwise
// the named file is opened.
std::shared_ptr<RegistryStore> openStore(const QString& path)
{
    return path.isEmpty() ? RegistryStore::instance() : RegistryStore::open(path);
}

} // namespace

// Called from run() only when --class was given, with every option already read. The --class value
// is the ProgID to register or remove.
int RegServerTool::runPeer(bool unregister, const OptionReader& reader, QTextStream& out, QTextStream& err)
{
    const HelpText::Command& self = *HelpText::command(unregister ? u"unregserver" : u"regserver");
    const QString tool = HelpText::toolName(self);
    // usage() reports through HelpText with the command's usage text. fail() prints one line
    // prefixed by the tool name and passes the exit code through.
    auto usage = [&](const QString& message) { return HelpText::usageError(err, self, message); };
    auto fail = [&](int code, const QString& message) {
        err << tool << ": " << message << "\n";
        err.flush();
        return code;
    };

    // The agent's own options do not go with a peer class.
    for (const char* agentOnly : {"--exec", "--services"}) {
        if (reader.has(agentOnly))
            return usage(QStringLiteral("%1 does not go with --class").arg(QLatin1String(agentOnly)));
    }
    const QString progId = reader.value("--class");
    ClassRegistration::Server server;
    if (!unregister) {
        // Registering needs exactly one kind of server. bus == library holds both when neither
        // option is given and when both are.
        const bool bus = reader.has("--bus-name"), library = reader.has("--library");
        if (bus == library)
            return usage(QStringLiteral("--class needs either --bus-name NAME or --library PATH"));
        if (library && reader.has("--path"))
            return usage(QStringLiteral("--path goes with --bus-name, not with --library"));
        const QString path = reader.value("--path");
        // Only a given --path is checked. When it is omitted, the empty path goes to Server::bus
        // as it is.
        if (reader.has("--path") && (!path.startsWith(u'/') || ClassRegistration::hasControlCharacters(path)))
            return usage(QStringLiteral("--path needs an absolute path, on one line"));
        server = bus ? ClassRegistration::Server::bus(reader.value("--bus-name"), path)
                     : ClassRegistration::Server::library(reader.value("--library"));
    }

    // The store is opened only after every option check, so a usage mistake never touches it.
    const std::shared_ptr<RegistryStore> store = openStore(reader.value("--registry"));
    if (!store->isOpen())
        return fail(exitCodeOf(store->status()), store->error());

    if (unregister) {
        bool removed = false;
        QString classId;
        QStringList entriesLeft;
        // The out-parameters report whether the class was removed, its class ID, and the entries
        // that were left in place.
        const Status result = ClassRegistration::unregisterPeerClass(*store, progId, &removed, &classId, &entriesLeft);
        // An invalid argument is shown as a usage error, with its usage text, rather than as a
        // store failure.
        if (result.isInvalidArgument())
            return usage(result.message());
        if (!result.isOk())
            return fail(exitCodeOf(result.code()), result.toString());
        // Nothing removed and nothing left means the class was not registered. If entries were
        // left but nothing removed, stdout gets no line and only the left entries are reported on
        // stderr.
        if (removed)
            out << "removed " << progId << " " << classId << " (" << store->path() << ")\n";
        else if (entriesLeft.isEmpty())
            out << "not registered: " << progId << " (" << store->path() << ")\n";
        out.flush();
        for (const QString& left : entriesLeft)
            err << tool << ": left " << left << "\n";
        err.flush();
        // Left entries make the exit EntriesLeft even though the call itself succeeded.
        return entriesLeft.isEmpty() ? int(RegTool::Success) : EntriesLeft;
    }

    // Another program's ProgID answers accessDenied, as a write-protected
    // key does: the message tells which.
    QString classId;
    // classId receives the ID of the registered class for the confirmation line.
    const Status result =
        ClassRegistration::registerPeerClass(*store, progId, server, reader.value("--description"), &classId);
    if (result.isInvalidArgument())
        return usage(result.message());
    if (!result.isOk())
        return fail(exitCodeOf(result.code()), result.toString());
    out << "registered " << progId << " " << classId << " (" << store->path() << ")\n";
    out.flush();
    return RegTool::Success;
}

// Reads only the command's own table, so another command's options are unknown here. The checks
// run in order: read errors, then --help, then stray arguments. --help is therefore honoured only
// when the whole line reads.
int RegServerTool::run(bool unregister, const QStringList& args, QTextStream& out, QTextStream& err)
{
    const HelpText::Command& self = *HelpText::command(unregister ? u"unregserver" : u"regserver");
    const QString tool = HelpText::toolName(self);
    auto usage = [&](const QString& message) { return HelpText::usageError(err, self, message); };
    auto fail = [&](int code, const QString& message) {
        err << tool << ": " << message << "\n";
        err.flush();
        return code;
    };

    OptionReader reader({self.options});
    if (!reader.read(args))
        return usage(reader.errorText());
    if (reader.has("--help")) {
        out << HelpText::help(self);
        out.flush();
        return RegTool::Success;
    }
    if (!reader.arguments().isEmpty())
        return usage(QStringLiteral("unexpected argument %1").arg(reader.arguments()[0]));
    // --verbose is applied before any registration work, so it also covers the --class path.
    if (reader.has("--verbose"))
        CommandLine::setVerboseLogging(true);
    if (reader.has("--class"))
        return runPeer(unregister, reader, out, err);
    // Without --class, the options that only describe a peer class are refused.
    for (const char* peerOnly : {"--bus-name", "--library", "--path", "--description"}) {
        if (reader.has(peerOnly))
            return usage(QStringLiteral("%1 goes with --class").arg(QLatin1String(peerOnly)));
    }
    const QString storePath = reader.value("--registry");
    QString services = reader.value("--services");
    QString command = reader.value("--exec");
    // A given --exec must start with an absolute path, either bare or just inside a single or
    // double quote, as in "/usr/bin/kestrine serve" or "'/opt/k x/kestrine' serve". Without
    // --exec, the default command is used.
    const bool hasExec = reader.has("--exec");
    if (hasExec) {
        // The bus runs the command without a shell or a search path.
        const QString first = command.trimmed();
        // The trimmed copy serves only the start check; the control-character check looks at the
        // whole value as given.
        if (ClassRegistration::hasControlCharacters(command)
            || !(first.startsWith(u'/') || first.startsWith(QLatin1String("'/")) || first.startsWith(QLatin1String("\"/"))))
            return usage(QStringLiteral("--exec needs a command starting with an absolute path, on one line"));
    } else {
        command = ClassRegistration::defaultCommand();
    }
    // No --services (value() gives the empty text) selects the default service folder.
    if (services.isEmpty())
        services = ClassRegistration::defaultServiceFolder();

    const std::shared_ptr<RegistryStore> store = openStore(storePath);
    if (!store->isOpen())
        return fail(exitCodeOf(store->status()), store->error());

    // The agent always registers under its fixed ProgID, whatever the options.
    const QString progId = QString::fromLatin1(ClassRegistration::AgentProgId);
    if (unregister) {
        // Read before unregistering, since the entries are gone afterwards. It chooses between the
        // "removed" and "not registered" lines.
        const bool wasRegistered = ClassRegistration::isRegistered(*store, progId);
        QStringList entriesLeft;
        // The entry is built from the same command that registration would use, with --exec or the
        // default.
        const Status result =
            ClassRegistration::unregisterClass(*store, ClassRegistration::agentEntry(command), &entriesLeft);
        if (!result.isOk())
            return fail(exitCodeOf(result.code()), result.message());
        out << (wasRegistered ? "removed " : "not registered: ") << progId << " (" << store->path() << ")\n";
        out.flush();
        for (const QString& left : entriesLeft)
            err << tool << ": left " << left << "\n";
        err.flush();
        // The service file is removed even when class entries were left. A failure there exits
        // with FileFailed after the class part has been done.
        bool removed = false;
        if (const Status file = ClassRegistration::removeServiceFile(services, &removed); !file.isOk())
            return fail(RegTool::FileFailed, file.message());
        if (removed)
            out << "removed " << QDir(services).filePath(QLatin1StringView(ClassRegistration::ServiceFileName)) << "\n";
        out.flush();
        // Left entries decide the exit even when the service file went without trouble.
        return entriesLeft.isEmpty() ? int(RegTool::Success) : EntriesLeft;
    }

    // Class entries are written first and the service file second. If the file fails, the message
    // says that the entries stay written, and the exit is FileFailed.
    const Status result = ClassRegistration::registerClass(*store, ClassRegistration::agentEntry(command));
    if (!result.isOk())
        return fail(exitCodeOf(result.code()), result.message());
    out << "registered " << progId << " " << ClassRegistration::AgentClassId << " (" << store->path() << ")\n";
    if (const Status file = ClassRegistration::writeServiceFile(services, command); !file.isOk())
        return fail(RegTool::FileFailed, file.message() + QStringLiteral(" (the class entries are written)"));
    out << "wrote " << QDir(services).filePath(QLatin1StringView(ClassRegistration::ServiceFileName)) << "\n";
    out.flush();
    return RegTool::Success;
}

// Converts each argv word with the local 8-bit encoding, binds stdout and stderr to text streams
// and defers to the stream overload.
int RegServerTool::run(bool unregister, int argc, char** argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    QTextStream out(stdout);
    QTextStream err(stderr);
    return run(unregister, args, out, err);
}

} // namespace kestrine::server
