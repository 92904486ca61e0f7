/*
 * Runs a series of checks on what the agent needs, and reports each as ok, warn or FAIL with a
 * suggested command. checks() drives them in a fixed order. It connects to the bus, looks at the
 * runtime folder, then opens the settings store and tests a write to it. Only when a store is open
 * does it go on to the class entries, the service file, the peer classes and the stored settings.
 * The text check runs with or without a store, and the server check only with a live connection.
 * Whether the service file check passed decides if an absent server counts as ok. run() turns
 * options into a Setup, prints the results as text or JSON, and exits Failed only if some check
 * failed.
 */
#include "server/DoctorTool.h"

#include "activation/ClassRegistration.h"
#include "agent/AgentSettings.h"
#include "bus/BusConnection.h"
#include "peers/DataPort.h"
#include "peers/MachineData.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "server/CommandLine.h"
#include "server/HelpText.h"
#include "server/OptionReader.h"
#include "server/StatusTool.h"
#include "server/modMain.h"
#include "text/ResLibrary.h"
#include "text/modStringRes.h"
#include "util/PathMap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace kestrine::server {

using automation::BusConnection;
using automation::ClassRegistration;
using platform::RegistryKey;
using platform::RegistryStore;
using platform::Status;
using namespace platform;

namespace {

using Check = DoctorTool::Check;
using Level = DoctorTool::Level;

// Bounds on what a store may hold that the checks walk: a store is a file
// anyone may have written.
constexpr std::uint32_t MaxSubkeys = 200;
// The service file is read only up to this many bytes, so a Name= or Exec= line past this point is
// treated as absent.
constexpr qint64 MaxServiceFileBytes = 64 * 1024;

// An ok result carries no fix, so text() and json() leave the fix part out for it.
Check ok(const QString& name, const QString& detail)
{
    return {name, Level::Ok, detail, {}};
}

Check warn(const QString& name, const QString& detail, const QString& fix)
{
    return {name, Level::Warn, detail, fix};
}

Check fail(const QString& name, const QString& detail, const QString& fix)
{
    return {name, Level::Fail, detail, fix};
}

// A key path for people and for `kestrine reg`: HKLM\SOFTWARE\Korvatek\<key>.
QString settingsKey(const QString& key)
{
    // A key relative to the settings root, e.g. "Users\\Operator", becomes
    // "HKLM\\<root>\\Users\\Operator", which is the form `kestrine reg` accepts.
    return QStringLiteral("HKLM\\%1\\%2").arg(QLatin1String(AgentSettings::Root), key);
}

QString regAddHint(const QString& key, const QString& name, const QString& data)
{
    // Only the key is wrapped in single quotes, so its backslashes reach the command unchanged.
    // The value name and data go in bare, so any example data with spaces or backslashes carries
    // its own quotes, as the folder examples do.
    return QStringLiteral("kestrine reg add '%1' --value %2 --data %3").arg(settingsKey(key), name, data);
}

// ---- The store's settings -----------------------------------------------------------------

// Reads below HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek, as the agent does.
class Settings {
public:
    // Holds a reference, so the store must outlive the Settings object; textCheck builds a
    // temporary one from the store it is given.
    explicit Settings(RegistryStore& store) : m_store(store) {}

    bool hasKey(const QString& key) const
    {
        RegistryKey k;
        return RegistryKey::open(m_store, LocalMachineRoot, full(key), RegAccess::Read, &k) == RegOk;
    }
    // The value as text; empty when missing or empty (the agent reads both
    // alike).
    QString text(const QString& key, const QString& name) const
    {
        RegistryKey k;
        if (RegistryKey::open(m_store, LocalMachineRoot, full(key), RegAccess::Read, &k) != RegOk)
            return {};
        QByteArray data;
        // The value type is not asked for, so any type is read as raw bytes, capped at 4096, and
        // decoded as UTF-8. Any failed query reads as empty, just like a missing value.
        if (m_store.queryValue(k.handle(), name, nullptr, &data, 4096) != RegOk)
            return {};
        // Trailing NUL terminators are stripped and the text is trimmed, so "mm\0\0" reads as "mm"
        // and a value of only spaces counts as not set.
        while (data.endsWith('\0'))
            data.chop(1);
        return QString::fromUtf8(data).trimmed();
    }
    // The subkeys of `key`, at most MaxSubkeys; *more tells whether there
    // were others.
    QStringList subkeys(const QString& key, bool* more = nullptr) const
    {
        QStringList names;
        if (more)
            *more = false;
        RegistryKey k;
        if (RegistryKey::open(m_store, LocalMachineRoot, full(key), RegAccess::Read, &k) != RegOk)
            return names;
        // Subkeys are enumerated by index until enumKey fails; a failure to open the key returns
        // an empty list with *more left false.
        for (std::uint32_t i = 0;; ++i) {
            QString name;
            if (m_store.enumKey(k.handle(), i, &name, 256) != RegOk)
                break;
            // The limit test runs only after enumKey has succeeded for index MaxSubkeys. So *more
            // is true only when a 201st subkey exists; with exactly 200, index 200 fails and *more
            // stays false.
            if (i == MaxSubkeys) {
                if (more)
                    *more = true;
                break;
            }
            names << name;
        }
        return names;
    }

private:
    // Keys are always relative to the settings root; a backslash joins them, so callers pass paths
    // without a leading backslash.
    static QString full(const QString& key) { return QLatin1String(AgentSettings::Root) + u'\\' + key; }
    RegistryStore& m_store;
};

// One check per missing value of `key`, or one ok for the lot.
void checkValues(const Settings& settings, const QString& name, const QString& key,
                 const std::vector<std::pair<QString, QString>>& values,  // value name, example data
                 const QString& missingMeans, std::vector<Check>* out)
{
    // A key with some values missing yields only the warnings for those values and no ok line; ok
    // is pushed only when every value is set.
    int missing = 0;
    for (const auto& [value, example] : values) {
        if (!settings.text(key, value).isEmpty())
            continue;
        ++missing;
        out->push_back(warn(name, QStringLiteral("%1: %2 is not set (%3)").arg(settingsKey(key), value, missingMeans),
                            regAddHint(key, value, example)));
    }
    if (missing == 0) {
        QStringList names;
        for (const auto& v : values)
            names << v.first;
        // Up to three names are listed, e.g. "A, B set"; with four or more the count is given
        // instead, e.g. "all 4 values set".
        const QString set = names.size() <= 3 ? names.join(QStringLiteral(", ")) + QStringLiteral(" set")
                                              : QStringLiteral("all %1 values set").arg(names.size());
        out->push_back(ok(name, QStringLiteral("%1: %2").arg(settingsKey(key), set)));
    }
}

void checkSettings(RegistryStore& store, const QString& userKey, std::vector<Check>* out)
{
    namespace S = AgentSettings;
    const Settings settings(store);
    const QString temp = QLatin1String(S::TempFolder::Key), startUp = QLatin1String(S::StartUp::Key);
    const QString orvanta = QLatin1String(S::Orvanta::Key), install = QLatin1String(S::Install::Key);
    // Wraps the settings constants, which are NUL-terminated C strings, as QLatin1String for the
    // calls below.
    auto l = [](const char* text) { return QLatin1String(text); };

    checkValues(settings, QStringLiteral("start-up settings"), startUp,
                {{l(S::StartUp::Part), QStringLiteral("PART")}, {l(S::StartUp::RefFrames), QStringLiteral("FRAMES")}},
                QStringLiteral("nothing is loaded at start-up"), out);
    // Every agent command named in the settings header becomes a value to check, all with the
    // placeholder data COMMAND.
    std::vector<std::pair<QString, QString>> commands;
    for (const S::Orvanta::Command& c : S::Orvanta::Commands)
        commands.push_back({l(c.name), QStringLiteral("COMMAND")});
    checkValues(settings, QStringLiteral("agent commands"), orvanta, commands,
                QStringLiteral("the data port's request for it sends an empty command"), out);
    checkValues(settings, QStringLiteral("temporary folder"), temp, {{l(S::TempFolder::Directory), QStringLiteral("'C:\\'")}},
                QStringLiteral("the program information file goes to C:\\"), out);
    checkValues(settings, QStringLiteral("install directory"), install,
                {{l(S::Install::Directory), QStringLiteral("'C:\\Kestrine'")}},
                QStringLiteral("help and repository are looked for on C:\\"), out);

    // The user's settings: below the host's UserKey, which only the host
    // knows; without --user-key every key below Users is one.
    QStringList users;
    bool moreUsers = false;
    // An explicit user key is checked alone, with no enumeration, so moreUsers stays false.
    if (!userKey.isEmpty()) {
        users << userKey;
    } else {
        for (const QString& user : settings.subkeys(QStringLiteral("Users"), &moreUsers))
            users << QStringLiteral("Users\\") + user;
    }
    // Empty only without --user-key and when Users has no subkeys or cannot be opened; then one
    // warning replaces the per-user checks.
    if (users.isEmpty()) {
        out->push_back(warn(QStringLiteral("user settings"),
                            QStringLiteral("%1 holds no user (Units and TouchMode read as Inch and Non-Qualify)")
                                .arg(settingsKey(QStringLiteral("Users"))),
                            regAddHint(QStringLiteral("Users\\Operator"), l(S::User::Units), l(S::User::Metric))));
    }
    for (const QString& user : users) {
        checkValues(settings, QStringLiteral("user settings"), user,
                    {{l(S::User::Units), l(S::User::Metric)}, {l(S::User::TouchMode), l(S::User::Qualify)}},
                    QStringLiteral("reads as Inch or Non-Qualify"), out);
    }
    // Added after the checks of the first MaxSubkeys users, which still run.
    if (moreUsers)
        out->push_back(warn(QStringLiteral("user settings"), QStringLiteral("more than %1 users: the others were not checked").arg(MaxSubkeys),
                            QStringLiteral("name the host's user key with --user-key")));

    // The probes: each tip's radius and head angles.
    const QString probes = QLatin1String(S::Probe::Probes);
    bool moreProbes = false;
    const QStringList probeNames = settings.subkeys(probes, &moreProbes);
    int tips = 0, complete = 0;
    // Each tip is a key two levels below the probes key (probe, then tip), and each must hold all
    // three values.
    for (const QString& probe : probeNames) {
        bool moreTips = false;
        for (const QString& tip : settings.subkeys(probes + u'\\' + probe, &moreTips)) {
            ++tips;
            const QString key = QStringLiteral("%1\\%2\\%3").arg(probes, probe, tip);
            bool whole = true;
            for (const char* value : {S::Probe::Radius, S::Probe::IndexA, S::Probe::IndexB}) {
                if (!settings.text(key, l(value)).isEmpty())
                    continue;
                whole = false;
                out->push_back(warn(QStringLiteral("probe settings"),
                                    QStringLiteral("%1: %2 is not set (reads as 0)").arg(settingsKey(key), l(value)),
                                    regAddHint(key, l(value), QStringLiteral("NUMBER"))));
            }
            // Counts the tips that have all three values; one missing value is enough to leave a
            // tip out of the count.
            complete += whole ? 1 : 0;
        }
        // A cut-off list at either level, probes or any probe's tips, marks the walk as
        // incomplete.
        moreProbes = moreProbes || moreTips;
    }
    // If some tips are incomplete, e.g. 3 tips with 2 complete, neither branch runs and only the
    // per-value warnings report the probes.
    if (tips == 0) {
        out->push_back(warn(QStringLiteral("probe settings"),
                            QStringLiteral("%1 holds no probe with a tip (every tip's radius and angles read as 0)")
                                .arg(settingsKey(probes)),
                            regAddHint(probes + QStringLiteral("\\P1\\T1"), l(S::Probe::Radius), QStringLiteral("2.5"))));
    } else if (complete == tips) {
        out->push_back(ok(QStringLiteral("probe settings"),
                          QStringLiteral("%1: every tip has Radius, IndexA and IndexB (tips: %2, probes: %3)")
                              .arg(settingsKey(probes))
                              .arg(tips)
                              .arg(probeNames.size())));
    }
    if (moreProbes)
        out->push_back(warn(QStringLiteral("probe settings"), QStringLiteral("more than %1 probes or tips: the others were not checked").arg(MaxSubkeys),
                            QStringLiteral("remove the probes no longer in use")));
}

// ---- Class entries and the service file ---------------------------------------------------

// The first word of a service file's Exec line, as the bus splits it
// (single or double quotes, '\'' for a quote inside single ones).
QString firstWord(const QString& exec)
{
    // Outside quotes, a backslash takes the next character literally; inside quotes it is kept as
    // is. So 'it'\''s' gives it's: the quote closes, the escaped quote is added, and the quote
    // opens again.
    QString word;
    QChar quote;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'\\' && i + 1 < exec.size()) {
            word += exec[++i];
        } else if (c.isSpace()) {
            // Leading spaces are skipped, and the first space after a word ends it. An unclosed
            // quote runs to the end of the line, and a backslash as the very last character is
            // kept.
            if (!word.isEmpty())
                break;
        } else {
            word += c;
        }
    }
    return word;
}

Check serviceFileCheck(const QStringList& folders)
{
    const QString name = QStringLiteral("Kestrine.Agent service file");
    const QString fileName = QLatin1String(ClassRegistration::ServiceFileName);
    // The first folder that holds the file decides the result, even if it fails; copies in later
    // folders are never looked at.
    for (const QString& folder : folders) {
        const QString path = QDir(folder).filePath(fileName);
        QFile file(path);
        if (!file.exists())
            continue;
        if (!file.open(QIODevice::ReadOnly))
            return fail(name, QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()),
                        QStringLiteral("kestrine regserver (it writes the file again)"));
        const QString text = QString::fromUtf8(file.read(MaxServiceFileBytes));
        QString busName, exec;
        // Lines are matched by prefix with no section handling, so a Name= or Exec= line in any
        // section counts, and the last one wins.
        for (const QString& line : text.split(u'\n')) {
            const QString t = line.trimmed();
            if (t.startsWith(QLatin1String("Name=")))
                busName = t.mid(5).trimmed();
            else if (t.startsWith(QLatin1String("Exec=")))
                exec = t.mid(5).trimmed();
        }
        // The name shown is cut to 80 characters, because the file may hold anything.
        if (busName != QLatin1String(ClassRegistration::BusName))
            return fail(name, QStringLiteral("%1 names the bus name \"%2\", not %3").arg(path, busName.left(80), QLatin1String(ClassRegistration::BusName)),
                        QStringLiteral("kestrine regserver (it writes the file again)"));
        const QString program = firstWord(exec);
        const QFileInfo info(program);
        // The program must be an absolute path to an executable regular file; a bare name that
        // PATH would find still fails.
        if (program.isEmpty() || !info.isAbsolute() || !info.isFile() || !info.isExecutable())
            return fail(name,
                        QStringLiteral("%1 starts \"%2\", which is not an executable file").arg(path, program.left(200)),
                        QStringLiteral("kestrine regserver (or --exec '/path/to/kestrine serve')"));
        return ok(name, QStringLiteral("%1 starts %2").arg(path, exec.left(200)));
    }
    return fail(name, QStringLiteral("no %1 in %2: the bus cannot start the server").arg(fileName, folders.join(QStringLiteral(", "))),
                QStringLiteral("kestrine regserver"));
}

Check agentClassCheck(RegistryStore& store)
{
    const QString name = QStringLiteral("Kestrine.Agent class");
    const QString progId = QLatin1String(ClassRegistration::AgentProgId);
    QString classId;
    ClassRegistration::Server server;
    // A missing entry or a failing lookup is a FAIL here, because the agent cannot be created
    // without its class.
    const Status found = ClassRegistration::lookUp(store, progId, &classId, &server);
    if (found.isNotFound())
        return fail(name, QStringLiteral("%1 is not registered in %2").arg(progId, store.path()), QStringLiteral("kestrine regserver"));
    if (!found.isOk())
        return fail(name, found.toString(), QStringLiteral("kestrine regserver (it replaces the entries)"));
    // An entry served by a library has an empty bus name, so the message shows the library path
    // instead.
    if (server.busName != QLatin1String(ClassRegistration::BusName))
        return fail(name,
                    QStringLiteral("%1 is registered for %2, not for Kestrine's server %3")
                        .arg(progId, server.busName.isEmpty() ? server.libraryPath : server.busName,
                             QLatin1String(ClassRegistration::BusName)),
                    QStringLiteral("kestrine regserver (it replaces the entries)"));
    // Class ids are compared without regard to case, and a different id is only a warning once the
    // bus name is right.
    if (classId.compare(QLatin1String(ClassRegistration::AgentClassId), Qt::CaseInsensitive) != 0)
        return warn(name, QStringLiteral("%1 is registered with the class id %2, not Kestrine's %3").arg(progId, classId, QLatin1String(ClassRegistration::AgentClassId)),
                    QStringLiteral("kestrine regserver (it replaces the entries)"));
    return ok(name, QStringLiteral("%1 %2, served by %3").arg(progId, classId, server.busName));
}

// Every outcome here is at most a warning, because the host may serve the peer class in its own
// process.
Check peerClassCheck(RegistryStore& store, const QString& progId)
{
    const QString name = progId + QStringLiteral(" class");
    const QString fix = QStringLiteral("kestrine regserver --class %1 --bus-name <the host's bus name>").arg(progId);
    QString classId;
    ClassRegistration::Server server;
    const Status found = ClassRegistration::lookUp(store, progId, &classId, &server);
    if (found.isNotFound())
        return warn(name, QStringLiteral("%1 is not registered: the agent cannot create it unless the host serves it in its own process")
                              .arg(progId),
                    fix);
    if (!found.isOk())
        return warn(name, found.toString(), fix);
    // Entries with a library are checked for a readable file. Entries served on the bus are
    // reported without checking that the bus name resolves.
    if (!server.libraryPath.isEmpty()) {
        const QFileInfo library(server.libraryPath);
        if (!library.isFile() || !library.isReadable())
            return warn(name, QStringLiteral("%1 is served by the library %2, which is not a readable file").arg(progId, server.libraryPath),
                        QStringLiteral("kestrine regserver --class %1 --library <its absolute path>").arg(progId));
        return ok(name, QStringLiteral("%1 %2, served by the library %3").arg(progId, classId, server.libraryPath));
    }
    return ok(name, QStringLiteral("%1 %2, served on the bus by %3").arg(progId, classId, server.busName));
}

// ---- Operator texts -------------------------------------------------------------------------

Check textCheck(RegistryStore* store, const QStringList& textFolders)
{
    const QString name = QStringLiteral("operator texts");
    const QString fileName = modStringRes::ResLibraryFileName(70000, QStringLiteral("ENU")).mid(1);
    QStringList folders;
    for (const QString& folder : textFolders)
        folders << QDir::cleanPath(folder);
    // The install directory's Bin, as the agent finds it (empty text: C:).
    if (store) {
        // The install directory is read the same way as any setting, so a missing value and an
        // empty one both yield "\\Bin".
        const QString install = Settings(*store).text(QLatin1String(AgentSettings::Install::Key),
                                                      QLatin1String(AgentSettings::Install::Directory));
        const QString bin = PathMap::toNative(install + QStringLiteral("\\Bin"));
        // A folder is added only when PathMap gives a non-empty native path.
        if (!bin.isEmpty())
            folders << QDir::cleanPath(bin);
    }
    // The given text folders are searched before the install Bin. A file that exists but does not
    // load fails at once, without trying later folders.
    for (const QString& folder : folders) {
        const QString path = QDir(folder).filePath(fileName);
        if (!QFile::exists(path))
            continue;
        if (!ResLibrary::load(path))
            return fail(name, QStringLiteral("%1 is there but cannot be read as a text library").arg(path),
                        QStringLiteral("install kestrine again (the file is damaged)"));
        // The count covers every file in that folder matching the pattern, the English library
        // included.
        const int languages =
            int(QDir(folder).entryList({QStringLiteral("???70000.DLL")}, QDir::Files).size());
        return ok(name, QStringLiteral("%1 found in %2 (%3 languages)").arg(fileName, folder).arg(languages));
    }
    return fail(name,
                QStringLiteral("%1 not found in %2: the operator would read \"%3\" instead of every text")
                    .arg(fileName, folders.join(QStringLiteral(", ")), modStringRes::ResourceFileNotFound.toString()),
                QStringLiteral("install kestrine's text libraries (share/kestrine/Bin), or set %1 InstallDirectory to a "
                               "folder whose Bin holds them")
                    .arg(settingsKey(QLatin1String(AgentSettings::Install::Key))));
}

// ---- Bus and server -------------------------------------------------------------------------

Check serverCheck(BusConnection& connection, bool canBeStarted)
{
    const QString name = QStringLiteral("server");
    const QByteArray busName = ClassRegistration::BusName;
    QByteArray owner;
    // A failed lookup and an empty owner both mean no server is running.
    if (!connection.ownerOf(busName, false, &owner).isOk() || owner.isEmpty()) {
        // canBeStarted comes from the service file check, so a missing server is fine only when
        // the bus could start one.
        if (canBeStarted)
            return ok(name, QStringLiteral("none runs on the bus; the bus starts one on the first creation"));
        return warn(name, QStringLiteral("none runs on the bus, and the bus cannot start one (no service file)"),
                    QStringLiteral("kestrine regserver, or start kestrine serve yourself"));
    }
    // An empty object is taken to mean the owner gave no usable diagnostics answer.
    const QJsonObject state = StatusTool::diagnostics(connection, owner);
    if (state.isEmpty())
        return warn(name,
                    QStringLiteral("%1 is owned by %2, which does not answer org.kestrine.Diagnostics1")
                        .arg(QLatin1String(busName), QString::fromUtf8(owner)),
                    QStringLiteral("end that process (an older kestrine or another program holds the name)"));
    return ok(name, QStringLiteral("%1 runs as %2; agent: %3")
                        .arg(QLatin1String(busName), QString::fromUtf8(owner), state.value(QStringLiteral("State")).toString()));
}

const char* levelWord(Level level)
{
    switch (level) {
    case Level::Ok: return "ok";
    case Level::Warn: return "warn";
    case Level::Fail: return "FAIL";
    }
    // Reached only for a value outside the enum, which is then shown as a failure.
    return "FAIL";
}

} // namespace

DoctorTool::Setup DoctorTool::Setup::fromEnvironment()
{
    Setup setup;
    setup.sessionBusAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    setup.runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    setup.storePath = RegistryStore::defaultPath();
    // The session bus looks in the user's folder, then in each of
    // XDG_DATA_DIRS.
    setup.serviceFolders << ClassRegistration::defaultServiceFolder();
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // When XDG_DATA_DIRS is unset, these are the defaults of the XDG base directory specification.
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts)) {
        // Relative entries are skipped; only absolute folders get a dbus-1/services subfolder.
        if (dir.startsWith(u'/'))
            setup.serviceFolders << dir + QStringLiteral("/dbus-1/services");
    }
    // The program folder is searched before the data folder.
    setup.textFolders << modStringRes::ResProgramFolder() << modStringRes::ResDataFolder();
    return setup;
}

std::vector<DoctorTool::Check> DoctorTool::checks(const Setup& setup)
{
    std::vector<Check> out;

    // The bus: the one named, else the session bus.
    const QString busName = QStringLiteral("session bus");
    std::unique_ptr<BusConnection> connection;
    // An empty address connects to the session bus.
    const Status connected = BusConnection::connectTo(setup.address, &connection);
    // Used only in messages: the explicit address wins, then the environment's, then a note that
    // none was set.
    const QString where = !setup.address.isEmpty()            ? setup.address
                          : !setup.sessionBusAddress.isEmpty() ? setup.sessionBusAddress
                                                               : QStringLiteral("the session bus (DBUS_SESSION_BUS_ADDRESS unset)");
    if (connected.isOk()) {
        out.push_back(ok(busName, QStringLiteral("reachable at %1").arg(where)));
    } else {
        // Dropping a failed connection keeps serverCheck from running on it.
        connection.reset();
        out.push_back(fail(busName, QStringLiteral("cannot reach %1: %2").arg(where, connected.message()),
                           setup.address.isEmpty() ? QStringLiteral("log in to a desktop or a systemd user session, or run "
                                                                    "under dbus-run-session; or give --address")
                                                   : QStringLiteral("check the address, and that its bus runs")));
    }

    // XDG_RUNTIME_DIR: where the session bus and the user's services live.
    // Without it only a bus named outright can be reached.
    const QString runtime = QStringLiteral("runtime folder");
    const QString runtimeFix = QStringLiteral("log in through systemd-logind (pam_systemd), or export XDG_RUNTIME_DIR=/run/user/$(id -u)");
    if (setup.runtimeFolder.isEmpty()) {
        // A missing runtime folder is only a warning when an address names the bus some other way;
        // otherwise the session bus cannot be found at all.
        const bool named = !setup.address.isEmpty() || !setup.sessionBusAddress.isEmpty();
        out.push_back(named ? warn(runtime, QStringLiteral("XDG_RUNTIME_DIR is not set"), runtimeFix)
                            : fail(runtime, QStringLiteral("XDG_RUNTIME_DIR is not set, and nothing else names the session bus"), runtimeFix));
    } else if (!QFileInfo(setup.runtimeFolder).isDir()) {
        out.push_back(fail(runtime, QStringLiteral("XDG_RUNTIME_DIR=%1 is not a folder").arg(setup.runtimeFolder), runtimeFix));
    } else {
        out.push_back(ok(runtime, QStringLiteral("XDG_RUNTIME_DIR=%1").arg(setup.runtimeFolder)));
    }

    // The settings store: there, opened, writable. A store that is not
    // there is not made here.
    const QString storeName = QStringLiteral("settings store");
    std::shared_ptr<RegistryStore> store;
    // The file's existence is tested before opening it, so the doctor never creates a store.
    if (!QFileInfo::exists(setup.storePath)) {
        out.push_back(fail(storeName, QStringLiteral("%1 does not exist").arg(setup.storePath),
                           QStringLiteral("kestrine regserver (it creates the store and registers Kestrine.Agent), then "
                                          "kestrine reg import SETTINGS.reg")));
    } else {
        store = RegistryStore::open(setup.storePath);
        // A store that fails to open is dropped, so every check that needs it is skipped. A
        // read-only store is kept, so the class and settings checks still read it.
        if (!store->isOpen()) {
            out.push_back(fail(storeName, store->error(),
                               QStringLiteral("kestrine reg check names what is wrong; move the file away to start afresh")));
            store.reset();
        } else if (store->isReadOnly()) {
            out.push_back(fail(storeName, QStringLiteral("%1 opens for reading only: %2").arg(setup.storePath, store->error()),
                               QStringLiteral("make the file and its folder writable for this user, or free disk space")));
        } else {
            // A write that is rolled back: the store takes writes now.
            RegistryStore::Transaction transaction(*store);
            RegistryKey key;
            // The transaction's own status is checked first, so a store held by another process
            // shows up as RegStoreBusy before any key is created.
            RegStatus status = transaction.status();
            if (status == RegOk)
                status = RegistryKey::create(*store, LocalMachineRoot, QStringLiteral("SOFTWARE\\Kestrine doctor"),
                                             RegAccess::Read | RegAccess::Write, &key);
            if (status == RegOk)
                out.push_back(ok(storeName, QStringLiteral("%1 opens and takes writes").arg(setup.storePath)));
            else
                out.push_back(fail(storeName, QStringLiteral("%1 refuses a write: %2").arg(setup.storePath, store->statusOf(status).toString()),
                                   status == RegStoreBusy ? QStringLiteral("another process holds the store: end it, or try again")
                                                          : QStringLiteral("make the file and its folder writable for this user")));
        }
    }

    bool serviceFileOk = false;
    if (store) {
        out.push_back(agentClassCheck(*store));
        const Check serviceFile = serviceFileCheck(setup.serviceFolders);
        // Only a fully ok service file lets serverCheck accept a server that is not running.
        serviceFileOk = serviceFile.level == Level::Ok;
        out.push_back(serviceFile);
        for (const char* progId : {peers::MachineData::ProgId, peers::DataPort::ProgId})
            out.push_back(peerClassCheck(*store, QLatin1String(progId)));
        checkSettings(*store, setup.userKey, &out);
    }
    // Runs even without a store, with only the given text folders searched.
    out.push_back(textCheck(store.get(), setup.textFolders));
    if (connection)
        out.push_back(serverCheck(*connection, serviceFileOk));
    return out;
}

QString DoctorTool::text(const std::vector<Check>& checks)
{
    QString text;
    for (const Check& c : checks) {
        // Pads the level to five characters, so "ok", "warn" and "FAIL" all line up before the
        // name.
        text += QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(levelWord(c.level)).leftJustified(5), c.name, c.detail);
        if (!c.fix.isEmpty())
            text += QStringLiteral("; fix: ") + c.fix;
        text += u'\n';
    }
    return text;
}

QByteArray DoctorTool::json(const std::vector<Check>& checks)
{
    QJsonArray all;
    for (const Check& c : checks) {
        QJsonObject o{{QStringLiteral("check"), c.name},
                      {QStringLiteral("status"), QString::fromLatin1(levelWord(c.level)).toLower()},
                      {QStringLiteral("detail"), c.detail}};
        if (!c.fix.isEmpty())
            o.insert(QStringLiteral("fix"), c.fix);
        all.append(o);
    }
    return QJsonDocument(all).toJson(QJsonDocument::Indented);
}

bool DoctorTool::anyFailed(const std::vector<Check>& checks)
{
    // Warnings never change the exit code; only a FAIL does.
    return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.level == Level::Fail; });
}

int DoctorTool::run(const QStringList& args, QTextStream& out, QTextStream& err)
{
    const HelpText::Command& self = *HelpText::command(u"doctor");
    OptionReader reader({self.options});
    if (!reader.read(args))
        return HelpText::usageError(err, self, reader.errorText());
    if (reader.has("--help")) {
        out << HelpText::help(self);
        out.flush();
        return Healthy;
    }
    if (!reader.arguments().isEmpty())
        return HelpText::usageError(err, self, QStringLiteral("unexpected argument %1").arg(reader.arguments()[0]));
    if (reader.has("--verbose"))
        CommandLine::setVerboseLogging(true);

    Setup setup = Setup::fromEnvironment();
    // An absent --address reads as empty, which means the session bus.
    setup.address = reader.value("--address");
    if (reader.has("--registry"))
        setup.storePath = reader.value("--registry");
    // --services replaces the whole search list with one folder.
    if (reader.has("--services"))
        setup.serviceFolders = QStringList{reader.value("--services")};
    setup.userKey = reader.value("--user-key");
    // The user key must be relative to the settings root. "Users\\Operator" passes, while
    // "\\Users\\X" or a path with an empty segment, such as "Users\\\\X", is refused.
    if (setup.userKey.startsWith(u'\\') || setup.userKey.contains(QLatin1String("\\\\")))
        return HelpText::usageError(err, self, QStringLiteral("--user-key needs a key path below HKLM\\SOFTWARE\\Korvatek"));

    const std::vector<Check> found = checks(setup);
    // Exactly one form is printed: JSON when --json is given, the text lines otherwise.
    out << (reader.has("--json") ? QString::fromUtf8(json(found)) : text(found));
    out.flush();
    return anyFailed(found) ? Failed : Healthy;
}

int DoctorTool::main(int argc, char** argv)
{
    // The application gives a process without a runtime folder one of its
    // own; the doctor judges the environment the user has.
    const bool runtimeGiven = !qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR");
    const std::unique_ptr<QApplication> app = modMain::CreateApplication(argc, argv);
    // Removes only a runtime folder the application set itself; a value the user had is left
    // alone.
    if (!runtimeGiven)
        qunsetenv("XDG_RUNTIME_DIR");
    QStringList args;
    // Starts at index 2 to skip the program name and the "doctor" command word.
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return run(args, out, err);
}

} // namespace kestrine::server
