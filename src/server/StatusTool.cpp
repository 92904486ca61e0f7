/*
 * `kestrine status`: connects to the session bus or the one given with --address, lists every bus
 * name under "org.kestrine.", and for each resolves its unique owner and reads the agent's
 * diagnostics properties from it. The bus daemon adds the owner's process id. Each server becomes
 * a JSON object with name, unique, pid and agent, printed as text by textOf or as one indented
 * JSON document. A name without an owner or without diagnostics is left out, so an empty list
 * still exits Ok. Only a failed connection gives NoBus.
 */
#include "server/StatusTool.h"

#include "agent/AgentDiagnostics.h"
#include "bus/BusConnection.h"
#include "server/CommandLine.h"
#include "server/HelpText.h"
#include "server/OptionReader.h"
#include "server/modMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>

namespace kestrine::server {

using namespace automation;

namespace {

// How long one server may take to answer; one that takes longer is listed
// as not answering.
constexpr quint64 AnswerUsec = 3'000'000;

// Calls a method of the bus daemon itself, with one string argument when name is not null. Any
// failure (building the call, appending the argument, no answer within AnswerUsec, or an error
// reply) gives an empty message, so callers need only test the result for truth.
BusMessage busCall(BusConnection& connection, const char* member, const char* name)
{
    BusMessage m;
    if (sd_bus_message_new_method_call(connection.bus(), m.out(), BusConnection::DaemonName, "/org/freedesktop/DBus",
                                       BusConnection::DaemonName, member)
        < 0)
        return {};
    if (name && sd_bus_message_append(m.get(), "s", name) < 0)
        return {};
    BusMessage reply;
    if (!connection.call(m.get(), &reply, AnswerUsec).isOk() || sd_bus_message_is_method_error(reply.get(), nullptr))
        return {};
    return reply;
}

// The daemon's ListNames reply is an array of strings; only the "org.kestrine." names are kept and
// sorted, so the listing order does not depend on the daemon. A failed call gives an empty list.
QStringList kestrineNames(BusConnection& connection)
{
    QStringList names;
    BusMessage reply = busCall(connection, "ListNames", nullptr);
    if (!reply || sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "s") <= 0)
        return names;
    const char* name = nullptr;
    while (sd_bus_message_read(reply.get(), "s", &name) > 0) {
        if (QLatin1StringView(name).startsWith(QLatin1String("org.kestrine.")))
            names << QString::fromUtf8(name);
    }
    names.sort();
    return names;
}


// Formats one server object as built in main. A missing pid reads as 0, because a missing JSON
// value converts to 0. State "none" stops after the header line. An empty ActiveTip prints as
// "none", and the error line appears only when LastErrorNumber is not 0.
QString textOf(const QJsonObject& server)
{
    const QJsonObject a = server.value(QStringLiteral("agent")).toObject();
    QString text = QStringLiteral("%1 (%2, pid %3)\n")
                       .arg(server.value(QStringLiteral("name")).toString(), server.value(QStringLiteral("unique")).toString())
                       .arg(server.value(QStringLiteral("pid")).toInteger());
    const QString state = a.value(QStringLiteral("State")).toString();
    if (state == QLatin1String("none")) {
        text += QStringLiteral("  no live agent\n");
        return text;
    }
    text += QStringLiteral("  agent: %1; units %2, touch mode %3, active tip %4\n")
                .arg(state, a.value(QStringLiteral("Units")).toString(), a.value(QStringLiteral("TouchMode")).toString(),
                     a.value(QStringLiteral("ActiveTip")).toString().isEmpty() ? QStringLiteral("none")
                                                                               : a.value(QStringLiteral("ActiveTip")).toString());
    const QString awaited = a.value(QStringLiteral("AwaitedCommand")).toString();
    text += QStringLiteral("  %1; %2\n")
                .arg(awaited.isEmpty() ? QStringLiteral("waits for no command")
                                       : QStringLiteral("waits for the completion of \"%1\"").arg(awaited),
                     a.value(QStringLiteral("Measuring")).toBool() ? QStringLiteral("a measurement is armed")
                                                                   : QStringLiteral("no measurement armed"));
    text += QStringLiteral("  %1 points measured, %2 scan points\n")
                .arg(a.value(QStringLiteral("PointsMeasured")).toInteger())
                .arg(a.value(QStringLiteral("ScanPoints")).toInteger());
    if (a.value(QStringLiteral("LastErrorNumber")).toInteger() != 0) {
        text += QStringLiteral("  last error notice: %1 (%2): %3\n")
                    .arg(a.value(QStringLiteral("LastErrorNumber")).toInteger())
                    .arg(a.value(QStringLiteral("LastErrorSource")).toString(), a.value(QStringLiteral("LastErrorText")).toString());
    }
    return text;
}

} // namespace

// Reads every property of the diagnostics interface with one Properties.GetAll call to the agent's
// object at owner. The reply is an array of {sv} entries, and only string, boolean and 32-bit
// integer values are kept. Any failure before the array is entered gives an empty object, which
// main reads as "no agent to list".
QJsonObject StatusTool::diagnostics(BusConnection& connection, const QByteArray& owner)
{
    BusMessage m;
    const QByteArray interface = "org.kestrine.Diagnostics1";
    if (sd_bus_message_new_method_call(connection.bus(), m.out(), owner.constData(), AgentDiagnostics::Path,
                                       "org.freedesktop.DBus.Properties", "GetAll")
            < 0
        || sd_bus_message_append(m.get(), "s", interface.constData()) < 0)
        return {};
    BusMessage reply;
    if (!connection.call(m.get(), &reply, AnswerUsec).isOk() || sd_bus_message_is_method_error(reply.get(), nullptr)
        || sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "{sv}") <= 0)
        return {};
    QJsonObject state;
    while (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        // A malformed entry ends the walk, but the properties read before it are kept.
        if (sd_bus_message_read(reply.get(), "s", &key) <= 0 || sd_bus_message_peek_type(reply.get(), &type, &contents) <= 0)
            break;
        // The variant is entered with the signature just peeked. The !contents[1] tests accept
        // only one-letter signatures, so for example an "as" value is skipped rather than read as
        // a string.
        if (contents && sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_VARIANT, contents) > 0) {
            if (contents[0] == 's' && !contents[1]) {
                const char* s = nullptr;
                sd_bus_message_read(reply.get(), "s", &s);
                state.insert(QString::fromUtf8(key), QString::fromUtf8(s));
            } else if (contents[0] == 'b' && !contents[1]) {
                int b = 0;
                sd_bus_message_read(reply.get(), "b", &b);
                state.insert(QString::fromUtf8(key), b != 0);
            } else if (contents[0] == 'i' && !contents[1]) {
                std::int32_t i = 0;
                sd_bus_message_read(reply.get(), "i", &i);
                state.insert(QString::fromUtf8(key), i);
            } else {
                sd_bus_message_skip(reply.get(), contents);
            }
            sd_bus_message_exit_container(reply.get());
        }
        // Leaves the dict entry whether or not its variant could be entered, so that the next loop
        // turn starts at the next entry.
        sd_bus_message_exit_container(reply.get());
    }
    return state;
}

int StatusTool::main(int argc, char** argv)
{
    const std::unique_ptr<QApplication> app = modMain::CreateApplication(argc, argv);
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const HelpText::Command& self = *HelpText::command(u"status");
    QTextStream out(stdout);
    QTextStream err(stderr);
    OptionReader reader({self.options});
    if (!reader.read(args))
        return HelpText::usageError(err, self, reader.errorText());
    if (reader.has("--help")) {
        out << HelpText::help(self);
        return Ok;
    }
    if (!reader.arguments().isEmpty())
        return HelpText::usageError(err, self, QStringLiteral("unexpected argument %1").arg(reader.arguments()[0]));
    if (reader.has("--verbose"))
        CommandLine::setVerboseLogging(true);
    const QString address = reader.value("--address");
    const bool json = reader.has("--json");

    std::unique_ptr<BusConnection> connection;
    if (const platform::Status up = BusConnection::connectTo(address, &connection); !up.isOk()) {
        err << "kestrine status: " << up.message() << "\n";
        return NoBus;
    }
    QJsonArray servers;
    for (const QString& name : kestrineNames(*connection)) {
        QByteArray owner;
        // The owner's unique name, not the well-known name, addresses both the diagnostics call
        // and the pid query below. A name whose owner cannot be resolved is skipped.
        if (!connection->ownerOf(name.toUtf8(), false, &owner).isOk() || owner.isEmpty())
            continue;
        const QJsonObject state = StatusTool::diagnostics(*connection, owner);
        if (state.isEmpty())
            continue;
        QJsonObject server{{QStringLiteral("name"), name}, {QStringLiteral("unique"), QString::fromUtf8(owner)}};
        // The pid is optional: if the daemon cannot give it, the key is left out, and the text
        // form then shows pid 0.
        if (BusMessage pid = busCall(*connection, "GetConnectionUnixProcessID", owner.constData())) {
            std::uint32_t value = 0;
            if (sd_bus_message_read(pid.get(), "u", &value) > 0)
                server.insert(QStringLiteral("pid"), qint64(value));
        }
        server.insert(QStringLiteral("agent"), state);
        servers.append(server);
    }
    // In the text form this names the bus in the "no Kestrine server" line. The JSON form writes
    // "session" in its place.
    const QString bus = address.isEmpty() ? QStringLiteral("the session bus") : address;
    if (json) {
        const QJsonObject all{{QStringLiteral("bus"), address.isEmpty() ? QStringLiteral("session") : address},
                              {QStringLiteral("servers"), servers}};
        // The JSON document is written even when no server was found, with an empty "servers"
        // array, so a script always gets the same shape.
        out << QJsonDocument(all).toJson(QJsonDocument::Indented);
        return Ok;
    }
    if (servers.isEmpty())
        out << "no Kestrine server on " << bus << "\n";
    for (const QJsonValue& server : servers)
        out << textOf(server.toObject());
    return Ok;
}

} // namespace kestrine::server
