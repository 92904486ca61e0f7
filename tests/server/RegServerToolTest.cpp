// kestrine regserver / unregserver: the class layout that GetClassID and
// RemoveProgID read, the bus service file, idempotence, only Kestrine's own
// keys removed, and refusals that leave the store as it was; with --class, a
// host's peer class with a class id of its own.
#include "server/RegServerTool.h"

#include "activation/ClassRegistration.h"
#include "support/ClassEntries.h"

#include "platform/RegFile.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "registry/RegEntry.h"
#include "server/RegTool.h"
#include "support/TempRegistry.h"

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <gtest/gtest.h>

using kestrine::RegEntry;
using kestrine::automation::ClassRegistration;
using kestrine::server::RegServerTool;
using kestrine::server::RegTool;
using namespace kestrine::platform;

namespace {

// Each test runs RegServerTool::run in process against a throwaway store from TempRegistry,
// captures its exit code and both output streams, and then reads the store through ClassEntries
// and RegEntry rather than through the tool. The fixture's run puts --registry and --services in
// front of the test's own arguments, so every write goes to the temporary store and a services
// folder beside it. runClass leaves --services out because the --class form refuses it.
// Table-driven tests call clearClasses or take a fresh snapshot when a row needs a known starting
// state. AgentClassKey is the agent's class key path below the classes root.
const QString AgentClassKey = QStringLiteral("CLSID\\") + QLatin1StringView(ClassRegistration::AgentClassId);

// Exit status of one tool run, with the text it wrote to standard output and standard error.
struct Result {
    int code;
    QString out;
    QString err;
};

// The fixture owns one TempRegistry per test, so each test starts with its own store and services
// folder.
class RegServerToolTest : public ::testing::Test {
protected:
    // `kestrine regserver|unregserver --registry <store> --services <dir> ARGS`.
    Result run(bool unregister, QStringList args = {})
    {
        // The test's arguments come after the fixed options, so a test can still add more options.
        // The service file is written into the temporary folder and never into the default one.
        args = QStringList{QStringLiteral("--registry"), registry.path(), QStringLiteral("--services"), services()} + args;
        return runRaw(unregister, args);
    }
    // Runs the tool with exactly the arguments given. Output goes into in-memory strings, and both
    // streams are flushed before returning because QTextStream buffers and the strings would
    // otherwise miss the end of the output.
    static Result runRaw(bool unregister, const QStringList& args)
    {
        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        const int code = RegServerTool::run(unregister, args, outStream, errStream);
        outStream.flush();
        errStream.flush();
        return {code, out, err};
    }
    // A fixed absolute --exec lets tests compare the LocalServer32 command and the service file's
    // Exec line byte for byte.
    Result regserver() { return run(false, {QStringLiteral("--exec"), QStringLiteral("/opt/kestrine/bin/kestrine serve")}); }
    // `kestrine regserver|unregserver --registry <store> ARGS` (--class takes no --services).
    Result runClass(bool unregister, const QStringList& args)
    {
        // --registry comes first. Any --services is supplied by the case itself, which
        // BadClassCommandLinesChangeNothing relies on to check that the option is refused.
        return runRaw(unregister, QStringList{QStringLiteral("--registry"), registry.path()} + args);
    }

    // The services folder is kept inside the temporary registry folder, so it is removed together
    // with it.
    QString services() const { return registry.dir() + QStringLiteral("/services"); }
    // The file name is the bus name followed by .service; the same name appears in the file's
    // Name= line, as TheServiceFileStartsTheServerByItsBusName checks.
    QString serviceFile() const { return services() + QStringLiteral("/org.kestrine.Kestrine1.service"); }

    // A new ClassEntries is built from the current store on every call, so every helper below sees
    // the store as it is at that moment.
    kestrine::test::ClassEntries classes() const { return kestrine::test::ClassEntries(*registry.store()); }
    QString text(const QString& path, const QString& name = {}) const { return classes().text(path, name); }
    // A byte image of the whole classes root, compared before and after a step to show the step
    // left the store exactly as it was.
    QByteArray classesRoot() const { return classes().exported(); }
    // Adds another program's class, so removal tests can show that those keys survive.
    void registerNeighbour() const { classes().registerNeighbour(); }
    bool exists(const QString& path) const { return classes().exists(path); }
    // Every key below the classes root goes.
    void clearClasses()
    {
        // Index 0 is always enumerated because each deleteTree moves the remaining keys down; the
        // loop ends once enumKey returns anything other than RegOk.
        auto store = registry.store();
        QString name;
        // ASSERT_EQ returns from this void function on failure, so a key that cannot be deleted
        // cannot keep the loop spinning forever.
        while (store->enumKey(ClassesRoot, 0, &name) == RegOk)
            ASSERT_EQ(store->deleteTree(ClassesRoot, name), RegOk) << name.toStdString();
    }

    kestrine::test::TempRegistry registry;
};

TEST_F(RegServerToolTest, RegserverWritesTheClassLayout)
{
    const Result r = regserver();
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The type library is registered under its version key "1.0", and the last two table rows read
    // it.
    const QString typeLib = QStringLiteral("TypeLib\\") + QLatin1StringView(ClassRegistration::TypeLibId) + QStringLiteral("\\1.0");
    static const struct {
        const char* key;  // below the class key when it starts with "+"
        const char* value;
        const char* expected;
    } cases[] = {
        {"Kestrine.Agent\\Clsid", "", ClassRegistration::AgentClassId},
        {"+", "", "Agent"},
        {"+\\ProgID", "", "Kestrine.Agent"},
        {"+\\TypeLib", "", ClassRegistration::TypeLibId},
        {"+\\LocalServer32", "", "/opt/kestrine/bin/kestrine serve"},
        {"+\\LocalServer32", "BusName", "org.kestrine.Kestrine1"},
        {"+\\InprocServer32", "", "<none>"},
        {"=", "", "Kestrine"},
        {"=", "BusInterface", "org.kestrine.Automation1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        QString key = QString::fromLatin1(c.key);
        // For example, "+\\ProgID" becomes the agent's class key followed by "\\ProgID", and "+"
        // alone becomes the class key itself.
        if (key.startsWith(u'+'))
            key = AgentClassKey + key.mid(1);
        else if (key == u"=")
            key = typeLib;
        EXPECT_EQ(text(key, QString::fromLatin1(c.value)), QString::fromLatin1(c.expected));
    }
    // Besides its Clsid subkey, the ProgID key must carry a default value of its own.
    EXPECT_NE(text(QStringLiteral("Kestrine.Agent")), QStringLiteral("<none>"));
    // GetClassID has to resolve the ProgID through the layout just written, which ties the tool's
    // output to the reader that uses it.
    EXPECT_EQ(RegEntry(registry.store()).GetClassID(QStringLiteral("Kestrine.Agent")),
              QLatin1StringView(ClassRegistration::AgentClassId));
}

TEST_F(RegServerToolTest, RemoveProgIDTakesAwayExactlyWhatRegserverWrote)
{
    // The neighbour is registered before the snapshot, so the final equality also proves that
    // RemoveProgID leaves another program's keys alone.
    registerNeighbour();
    const QByteArray before = classesRoot();
    ASSERT_EQ(regserver().code, 0);
    // Without this check, a regserver that wrote nothing would make the equality below hold
    // trivially.
    EXPECT_NE(classesRoot(), before);
    RegEntry(registry.store()).RemoveProgID(QStringLiteral("Kestrine.Agent"));
    EXPECT_EQ(classesRoot(), before);
}

TEST_F(RegServerToolTest, RegserverAgainChangesNothingButTheCommand)
{
    ASSERT_EQ(regserver().code, 0);
    const QByteArray once = classesRoot();
    ASSERT_EQ(regserver().code, 0);
    // A second identical registration leaves the classes root byte for byte the same, so nothing
    // is duplicated or reordered.
    EXPECT_EQ(classesRoot(), once);
    // The --exec=value form is accepted as well as the two-argument form, and the new command
    // replaces the old one in LocalServer32.
    ASSERT_EQ(run(false, {QStringLiteral("--exec=/usr/bin/kestrine serve")}).code, 0);
    EXPECT_EQ(text(AgentClassKey + QStringLiteral("\\LocalServer32")), QStringLiteral("/usr/bin/kestrine serve"));
}

TEST_F(RegServerToolTest, TheServiceFileStartsTheServerByItsBusName)
{
    ASSERT_EQ(regserver().code, 0);
    // Reads the file again on each call. A missing file yields "<unreadable>", so the comparison
    // fails with a visible value.
    auto contents = [this] {
        QFile file(serviceFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    };
    // The exact bytes: a section header, the bus name and the --exec command, each on its own line
    // ending in a newline.
    EXPECT_EQ(contents(), QByteArray("[D-BUS Service]\nName=org.kestrine.Kestrine1\nExec=/opt/kestrine/bin/kestrine serve\n"));

    // Without --exec: this program's absolute path, then "serve".
    ASSERT_EQ(run(false).code, 0);
    const QByteArray text = contents();
    // Takes everything after "Exec=" (5 characters) to the end of the file and trims the trailing
    // newline.
    const QByteArray exec = text.mid(text.indexOf("Exec=") + 5).trimmed();
    // The path depends on where the test binary runs from, so only its shape is checked: absolute,
    // with " serve" appended.
    EXPECT_TRUE(exec.startsWith('/')) << exec.constData();
    EXPECT_TRUE(exec.endsWith(" serve")) << exec.constData();
}

TEST_F(RegServerToolTest, TheDefaultServiceFolderFollowsXdgDataHome)
{
    // The previous value is saved here and written back at the end, so later tests see the
    // environment they started with.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/data/home");
    // An absolute XDG_DATA_HOME gets "/dbus-1/services" appended.
    EXPECT_EQ(ClassRegistration::defaultServiceFolder(), QStringLiteral("/data/home/dbus-1/services"));
    // A relative value is ignored and the home directory's .local/share is used instead, following
    // the XDG base directory rule that relative paths are invalid.
    qputenv("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(ClassRegistration::defaultServiceFolder(), QDir::homePath() + QStringLiteral("/.local/share/dbus-1/services"));
    qputenv("XDG_DATA_HOME", saved);
}

TEST_F(RegServerToolTest, UnregserverRemovesBothAndMayRunAgain)
{
    registerNeighbour();
    const QByteArray before = classesRoot();
    ASSERT_EQ(regserver().code, 0);
    // Unregistering removes the classes it wrote and the service file, and names the ProgID on
    // standard output.
    const Result r = run(true);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("removed Kestrine.Agent"))) << r.out.toStdString();
    // The snapshot was taken with the neighbour in place, so equality also shows that the
    // neighbour is untouched.
    EXPECT_EQ(classesRoot(), before);
    EXPECT_FALSE(QFile::exists(serviceFile()));

    // A second unregserver still exits with 0 and says "not registered".
    const Result again = run(true);
    EXPECT_EQ(again.code, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(QStringLiteral("not registered"))) << again.out.toStdString();
}

TEST_F(RegServerToolTest, UnregserverRemovesOnlyKestrinesOwnKeysAndSaysWhatItLeft)
{
    // Each row changes the store after regserver (a .reg body), then runs
    // unregserver: what goes, what stays, the exit status and the keys it
    // reports as left. Another program's class (Other.Thing {AAAAAAAA-...},
    // type library {ABABABAB-...}) is there throughout.
    const QString own = AgentClassKey;
    // The type library key without a version, so exists checks that the whole key is gone and not
    // only its "1.0" subkey.
    const QString ownTypeLib = QStringLiteral("TypeLib\\") + QLatin1StringView(ClassRegistration::TypeLibId);
    // Rows whose body starts a section with "[-" delete that key, as .reg files do. The Clsid
    // value is matched case-insensitively: a lower-case identifier naming the agent's class counts
    // as the agent's own. A Clsid value that is a path is not followed, so the neighbour's TypeLib
    // subkey it points into stays and no row reports it.
    static const struct {
        const char* name;
        const char* change;
        // 0 when everything found belonged to the agent. EntriesLeft when the tool kept something
        // it reached through the agent's keys and reported it.
        int code;
        std::vector<const char*> stays;  // besides the other program's keys; "=" is our class key
        const char* left;                // in the report ("" none)
    } cases[] = {
        {"own entries", "", 0, {}, ""},
        {"Clsid naming another program's class",
         "[HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid]\n@=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\"\n",
         RegServerTool::EntriesLeft, {}, "CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}: named by HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid, but it is the class of Other.Thing"},
        {"Clsid naming a class without a ProgID (a stale entry)",
         "[HKEY_CLASSES_ROOT\\CLSID\\{DCD43354-0128-4737-8B9B-286D8C8BE825}\\TypeLib]\n"
         "@=\"{11111111-2222-3333-4444-555555555555}\"\n"
         "[HKEY_CLASSES_ROOT\\TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0]\n@=\"Dravmor type library\"\n"
         "[HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid]\n@=\"{dcd43354-0128-4737-8b9b-286d8c8be825}\"\n",
         RegServerTool::EntriesLeft,
         {"CLSID\\{DCD43354-0128-4737-8B9B-286D8C8BE825}\\TypeLib", "TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0"},
         "CLSID\\{dcd43354-0128-4737-8b9b-286d8c8be825}: named by HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid, but it names no ProgID"},
        {"our class key naming another program's type library",
         "[HKEY_CLASSES_ROOT\\CLSID\\{58E0CA8C-F236-4019-BE26-E3A68787F4FE}\\TypeLib]\n"
         "@=\"{ABABABAB-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\"\n",
         RegServerTool::EntriesLeft, {}, "TypeLib\\{ABABABAB-BBBB-CCCC-DDDD-EEEEEEEEEEEE}: named by a class key of Kestrine.Agent"},
        {"Clsid naming a path, not a class identifier",
         "[HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid]\n@=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\\\TypeLib\"\n", 0, {}, ""},
        {"Clsid in other case naming our class",
         "[HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid]\n@=\"{58e0ca8c-f236-4019-be26-e3a68787f4fe}\"\n", 0, {}, ""},
        {"no Clsid and no type library",
         "[-HKEY_CLASSES_ROOT\\Kestrine.Agent\\Clsid]\n[-HKEY_CLASSES_ROOT\\TypeLib\\{69BF3E98-EEB2-4D62-AE07-DBC587DF6618}]\n", 0, {}, ""},
        {"only the ProgID",
         "[-HKEY_CLASSES_ROOT\\CLSID\\{58E0CA8C-F236-4019-BE26-E3A68787F4FE}]\n"
         "[-HKEY_CLASSES_ROOT\\TypeLib\\{69BF3E98-EEB2-4D62-AE07-DBC587DF6618}]\n", 0, {}, ""},
        {"our class key without its ProgID", "[-HKEY_CLASSES_ROOT\\CLSID\\{58E0CA8C-F236-4019-BE26-E3A68787F4FE}\\ProgID]\n",
         RegServerTool::EntriesLeft, {"="},
         "CLSID\\{58E0CA8C-F236-4019-BE26-E3A68787F4FE}: the class identifier of Kestrine.Agent, but it names no ProgID"},
    };
    // The keys registerNeighbour writes; the loop below checks that each one still exists after
    // every row.
    const std::vector<QString> neighbour = {QStringLiteral("Other.Thing"), QStringLiteral("CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"),
                                            QStringLiteral("CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\TypeLib"),
                                            QStringLiteral("TypeLib\\{ABABABAB-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty classes root, the neighbour and a fresh registration, so
        // no row depends on the one before it.
        clearClasses();
        registerNeighbour();
        ASSERT_EQ(regserver().code, 0);
        // The rows are bare sections, so the REGEDIT4 header is added in front. An empty body
        // imports nothing and leaves the plain registration.
        const Status changed =
            RegFile::importText(*registry.store(), QStringLiteral("REGEDIT4\n\n") + QString::fromUtf8(c.change));
        ASSERT_TRUE(changed.isOk()) << changed.toString().toStdString();

        const Result r = run(true);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        // Every row removes the ProgID and the service file, even the rows that also keep and
        // report other keys.
        EXPECT_TRUE(r.out.contains(QStringLiteral("removed Kestrine.Agent"))) << r.out.toStdString();
        EXPECT_FALSE(QFile::exists(serviceFile()));
        // An empty left string means no report is expected, and then the word "left" must not
        // appear anywhere on standard error.
        if (*c.left) {
            EXPECT_TRUE(r.err.contains(QStringLiteral("left HKEY_CLASSES_ROOT\\") + QString::fromUtf8(c.left)))
                << r.err.toStdString();
        } else {
            EXPECT_FALSE(r.err.contains(QStringLiteral("left"))) << r.err.toStdString();
        }
        // "=" stands for the agent's class key and marks that this row expects it to stay.
        std::vector<QString> stays = neighbour;
        bool ownStays = false;
        for (const char* key : c.stays) {
            ownStays = ownStays || QLatin1StringView(key) == u"=";
            stays.push_back(QLatin1StringView(key) == u"=" ? own : QString::fromUtf8(key));
        }
        for (const QString& key : stays)
            EXPECT_TRUE(exists(key)) << key.toStdString() << " was removed";
        // The ProgID and the agent's type library go in every row; the class key goes unless the
        // row keeps it.
        EXPECT_FALSE(exists(QStringLiteral("Kestrine.Agent")));
        EXPECT_FALSE(exists(ownTypeLib));
        EXPECT_EQ(exists(own), ownStays);
        // The neighbour's ProgID must still name its own class, so no row may rewrite another
        // program's value.
        EXPECT_EQ(text(QStringLiteral("Other.Thing\\Clsid")), QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));
    }
}

TEST_F(RegServerToolTest, BadCommandLinesChangeNothing)
{
    // Every case is a command-line error. A newline inside --exec is refused, because the service
    // file holds one Name= or Exec= entry per line.
    static const struct {
        const char* name;
        bool unregister;
        std::vector<const char*> args;
    } cases[] = {
        {"unknown option", false, {"--force"}},
        {"relative --exec", false, {"--exec", "kestrine serve"}},
        {"--exec on two lines", false, {"--exec", "/bin/kestrine serve\nExec=/bin/sh"}},
        {"--exec without a value", false, {"--exec"}},
        {"empty --exec", false, {"--exec="}},
        {"--exec for unregserver", true, {"--exec", "/bin/kestrine serve"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args;
        for (const char* a : c.args)
            args.append(QString::fromUtf8(a));
        const Result r = run(c.unregister, args);
        // Each case exits with Usage and writes a message, and neither the ProgID nor the service
        // file exists afterwards, which shows that validation happens before any write.
        EXPECT_EQ(r.code, RegTool::Usage);
        EXPECT_FALSE(r.err.isEmpty());
        EXPECT_EQ(text(QStringLiteral("Kestrine.Agent\\Clsid")), QStringLiteral("<none>"));
        EXPECT_FALSE(QFile::exists(serviceFile()));
    }
}

TEST_F(RegServerToolTest, FailuresGiveTheToolsExitCodes)
{
    // A write-protected classes key refuses the registration as a whole.
    {
        RegistryKey classes;
        // The CLSID key is created first so that there is a key to protect. The block scope closes
        // the handle before protection is switched on.
        ASSERT_EQ(RegistryKey::create(*registry.store(), ClassesRoot, QStringLiteral("CLSID"), RegAccess::Read, &classes), RegOk);
    }
    ASSERT_EQ(registry.store()->setProtected(ClassesRoot, QStringLiteral("CLSID"), true), RegOk);
    Result r = regserver();
    EXPECT_EQ(r.code, RegTool::AccessDenied) << r.err.toStdString();
    // The ProgID lies outside CLSID, so its absence shows that the refused registration wrote no
    // part of the layout.
    EXPECT_EQ(text(QStringLiteral("Kestrine.Agent\\Clsid")), QStringLiteral("<none>")) << "nothing half written";
    // Protection is lifted so that the next step can register again.
    ASSERT_EQ(registry.store()->setProtected(ClassesRoot, QStringLiteral("CLSID"), false), RegOk);

    // A protected ProgID key cannot be removed: unregserver says so.
    ASSERT_EQ(regserver().code, 0);
    // The registration now exists, but its ProgID key cannot be deleted, so unregserver has to
    // report AccessDenied.
    ASSERT_EQ(registry.store()->setProtected(ClassesRoot, QStringLiteral("Kestrine.Agent"), true), RegOk);
    r = run(true);
    EXPECT_EQ(r.code, RegTool::AccessDenied) << r.err.toStdString();
    ASSERT_EQ(registry.store()->setProtected(ClassesRoot, QStringLiteral("Kestrine.Agent"), false), RegOk);

    // A service folder that cannot be made.
    QFile blocker(registry.dir() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    r = runRaw(false, {QStringLiteral("--registry"), registry.path(), QStringLiteral("--services"),
                       registry.dir() + QStringLiteral("/file/services"), QStringLiteral("--exec"), QStringLiteral("/k serve")});
    EXPECT_EQ(r.code, RegTool::FileFailed) << r.err.toStdString();

    // A store in a folder that does not exist.
    r = runRaw(false, {QStringLiteral("--registry"), registry.dir() + QStringLiteral("/no/such/registry.db"),
                       QStringLiteral("--services"), services()});
    EXPECT_EQ(r.code, RegTool::StoreUnavailable) << r.err.toStdString();
}

// `--class`: a host's own peer class, by the same command.
TEST_F(RegServerToolTest, ClassRegistersAPeerWithAClassIdItKeeps)
{
    registerNeighbour();
    const QByteArray before = classesRoot();
    // Registers in the --class form, without --services.
    auto reg = [this](const QStringList& args) { return runClass(false, args); };
    const QStringList busPeer = {QStringLiteral("--class"), QStringLiteral("Dravmor.Dravmor"), QStringLiteral("--bus-name"),
                                 QStringLiteral("com.example.Host1"), QStringLiteral("--path"), QStringLiteral("/opt/host/bin/host"),
                                 QStringLiteral("--description"), QStringLiteral("Machine data")};
    const Result first = reg(busPeer);
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    // The tool generates the class id, so it is read back here and used for every later check.
    const QString classId = text(QStringLiteral("Dravmor.Dravmor\\Clsid"));
    // The message gives the ProgID and the class id, followed by more detail in parentheses.
    EXPECT_TRUE(first.out.startsWith(QStringLiteral("registered Dravmor.Dravmor %1 (").arg(classId))) << first.out.toStdString();
    const QString classKey = QStringLiteral("CLSID\\") + classId;
    // Paths are relative to the generated class key, and an empty key means the class key itself.
    // A peer class gets no TypeLib entry.
    static const struct {
        const char* key;  // below the class key
        const char* value;
        const char* expected;
    } cases[] = {
        {"", "", "Machine data"},
        {"", "RegisteredBy", "kestrine regserver"},
        {"\\ProgID", "", "Dravmor.Dravmor"},
        {"\\LocalServer32", "BusName", "com.example.Host1"},
        {"\\LocalServer32", "", "/opt/host/bin/host"},
        {"\\TypeLib", "", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        EXPECT_EQ(text(classKey + QLatin1String(c.key), QLatin1String(c.value)), QLatin1String(c.expected));
    }
    EXPECT_EQ(RegEntry(registry.store()).GetClassID(QStringLiteral("Dravmor.Dravmor")), classId);
    EXPECT_FALSE(QFile::exists(serviceFile())) << "a peer class writes no service file of Kestrine's";

    // Again, as a plug-in library: the class id stays.
    const Result again = reg({QStringLiteral("--class"), QStringLiteral("Dravmor.Dravmor"), QStringLiteral("--library"),
                              QStringLiteral("/opt/host/lib/libpeers.so")});
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    EXPECT_EQ(text(QStringLiteral("Dravmor.Dravmor\\Clsid")), classId);
    EXPECT_EQ(text(classKey + QStringLiteral("\\InprocServer32")), QStringLiteral("/opt/host/lib/libpeers.so"));

    // Removal reports the same id and restores the classes root byte for byte, neighbour included.
    const Result removed = runClass(true, {QStringLiteral("--class"), QStringLiteral("Dravmor.Dravmor")});
    EXPECT_EQ(removed.code, 0) << removed.err.toStdString();
    EXPECT_TRUE(removed.out.startsWith(QStringLiteral("removed Dravmor.Dravmor %1").arg(classId))) << removed.out.toStdString();
    EXPECT_EQ(classesRoot(), before);
    // Removing a class that is not there is not an error: the status is 0 and the message says
    // "not registered".
    const Result none = runClass(true, {QStringLiteral("--class"), QStringLiteral("Dravmor.Dravmor")});
    EXPECT_EQ(none.code, 0) << none.err.toStdString();
    EXPECT_TRUE(none.out.startsWith(QStringLiteral("not registered: Dravmor.Dravmor"))) << none.out.toStdString();
}

TEST_F(RegServerToolTest, ClassLeavesAnotherProgramsRegistration)
{
    // A ProgID and a class key written without the tool, standing for another program's
    // registration of the same ProgID.
    const Status imported = RegFile::importText(
        *registry.store(), QStringLiteral("REGEDIT4\n\n[HKEY_CLASSES_ROOT\\Dravmor.Dravmor\\Clsid]\n"
                                          "@=\"{DCD43354-0128-4737-8B9B-286D8C8BE825}\"\n"
                                          "[HKEY_CLASSES_ROOT\\CLSID\\{DCD43354-0128-4737-8B9B-286D8C8BE825}\\ProgID]\n"
                                          "@=\"Dravmor.Dravmor\"\n"));
    ASSERT_TRUE(imported.isOk()) << imported.toString().toStdString();
    const QByteArray before = classesRoot();
    const Result refused = runClass(false, {QStringLiteral("--class"), QStringLiteral("Dravmor.Dravmor"),
                                       QStringLiteral("--bus-name"), QStringLiteral("com.example.Host1")});
    // Registering over it is refused with AccessDenied rather than taking over its class id.
    EXPECT_EQ(refused.code, RegTool::AccessDenied);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("registered by another program"))) << refused.err.toStdString();
    // Unregistering also refuses: the status is EntriesLeft, the message names the ProgID key that
    // was left, and the store stays as imported.
    const Result left = runClass(true, {QStringLiteral("--class"), QStringLiteral("Dravmor.Dravmor")});
    EXPECT_EQ(left.code, RegServerTool::EntriesLeft);
    EXPECT_TRUE(left.err.contains(QStringLiteral("left HKEY_CLASSES_ROOT\\Dravmor.Dravmor: "))) << left.err.toStdString();
    EXPECT_EQ(classesRoot(), before);
}

TEST_F(RegServerToolTest, BadClassCommandLinesChangeNothing)
{
    // why is a fragment that the error message must contain, so each row also checks which rule
    // refused it.
    static const struct {
        const char* name;
        bool unregister;
        std::vector<const char*> args;
        const char* why;  // in the message
    } cases[] = {
        {"--class alone", false, {"--class", "Dravmor.Dravmor"}, "either --bus-name"},
        {"both servers", false, {"--class", "Dravmor.Dravmor", "--bus-name", "com.example.Host1", "--library", "/l.so"}, "either --bus-name"},
        {"--path with --library", false, {"--class", "Dravmor.Dravmor", "--library", "/l.so", "--path", "/bin/host"}, "--path goes with --bus-name"},
        {"relative --path", false, {"--class", "Dravmor.Dravmor", "--bus-name", "com.example.Host1", "--path", "host"}, "--path needs an absolute path"},
        {"relative --library", false, {"--class", "Dravmor.Dravmor", "--library", "libpeers.so"}, "is not absolute"},
        {"not a bus name", false, {"--class", "Dravmor.Dravmor", "--bus-name", "host"}, "not a well-known bus name"},
        {"not a ProgID", false, {"--class", "CLSID", "--bus-name", "com.example.Host1"}, "is not a ProgID"},
        {"Kestrine's own class", false, {"--class", "Kestrine.Agent", "--bus-name", "com.example.Host1"}, "Kestrine's own class"},
        {"--exec with --class", false, {"--class", "Dravmor.Dravmor", "--bus-name", "com.example.Host1", "--exec", "/k serve"}, "--exec does not go with --class"},
        {"--services with --class", false, {"--class", "Dravmor.Dravmor", "--bus-name", "com.example.Host1", "--services", "/s"}, "--services does not go with --class"},
        {"--bus-name without --class", false, {"--bus-name", "com.example.Host1"}, "--bus-name goes with --class"},
        {"--bus-name for unregserver", true, {"--class", "Dravmor.Dravmor", "--bus-name", "com.example.Host1"}, "unknown option --bus-name"},
        {"unregserver of Kestrine's own class", true, {"--class", "Kestrine.Agent"}, "Kestrine's own class"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args;
        for (const char* a : c.args)
            args.append(QString::fromUtf8(a));
        // The snapshot is taken per row, because each row's store must come out unchanged.
        const QByteArray before = classesRoot();
        const Result r = runClass(c.unregister, args);
        // Every refusal, including an unknown option and the tool's own class, exits with Usage
        // and leaves no service file.
        EXPECT_EQ(r.code, RegTool::Usage) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.why))) << r.err.toStdString();
        EXPECT_EQ(classesRoot(), before);
        EXPECT_FALSE(QFile::exists(serviceFile()));
    }
}

} // namespace
