// kestrine doctor against a temporary store, a private bus and a service
// folder of its own: what each kind of missing or broken piece reads as
// (FAIL or warn, naming the key or file and the fix), a host that has it
// all, a running server found through its diagnostics, and the command
// line's JSON and exit status.
#include "server/DoctorTool.h"

#include "activation/ClassRegistration.h"
#include "bus/PrivateBus.h"
#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "support/TempRegistry.h"
#include "text/modStringRes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QTextStream>
#include <gtest/gtest.h>

#include <functional>

using kestrine::automation::ClassRegistration;
using kestrine::platform::PrivateBus;
using kestrine::platform::RegFile;
using kestrine::platform::Status;
using kestrine::server::DoctorTool;
using Level = DoctorTool::Level;

namespace {

// Runs the doctor's checks against a fresh Host per case, each with its own temporary store, a
// services folder inside it and the fixture's private bus, so no case sees another's state. A
// case's prepare step registers, deletes or redirects pieces. DoctorTool::checks then reads the
// Setup and returns one Check per line, and linesOf picks lines out by check name and a fragment
// of their detail. Each expected line must match exactly once, with its level and fix. Later tests
// start a real server over the same bus and drive DoctorTool::run as the command line would.
// Kestrine is the built binary, which is both launched and named in registrations.
const QString Kestrine = QStringLiteral(KESTRINE_BINARY_DIR "/bin/kestrine");

// Every setting the agent reads at start-up, for one user and one tip.
const char* const AllSettings =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Veltrano]\n"
    "\"AgentInitPart\"=\"BLOCK\"\n\"AgentInitRefFrames\"=\"FRAMES\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Veltrano\\Settings]\n\"TempDirectory\"=\"C:\\\\\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Common]\n\"InstallDirectory\"=\"C:\\\\Kestrine\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta]\n"
    "\"AgentSelectTip\"=\"A\"\n\"AgentActiveTipInfo\"=\"A\"\n\"AgentCalibrateTip\"=\"A\"\n\"AgentLocateSphere\"=\"A\"\n"
    "\"AgentSaveDatum\"=\"A\"\n\"AgentRecallDatum\"=\"A\"\n\"AgentEstablishDatum\"=\"A\"\n"
    "\"AgentRectangularPattern\"=\"A\"\n\"AgentShape\"=\"A\"\n\"AgentShapeAnalog\"=\"A\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Users\\Operator]\n\"Units\"=\"Metric\"\n\"TouchMode\"=\"Qualify\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Probes\\P1\\T1]\n\"Radius\"=\"2.5\"\n\"IndexA\"=\"45\"\n\"IndexB\"=\"90\"\n";

// One host's machine: a store (the process's for the while), a service
// folder, and where the checks look.
struct Host {
    // Calling registry.store() makes the store file exist before any check runs. The Setup points
    // the runtime folder and store at this host's temporary folder, service lookup at its services
    // folder alone, and text lookup at the build's bin folder.
    explicit Host(const QString& busAddress)
    {
        registry.store();  // the file, empty
        QDir().mkpath(services());
        setup.address = busAddress;
        setup.runtimeFolder = registry.dir();
        setup.storePath = registry.path();
        setup.serviceFolders = {services()};
        // Operator texts are looked up only here; the no-operator-texts case swaps this for the
        // services folder so that the lookup fails.
        setup.textFolders = {QStringLiteral(KESTRINE_BINARY_DIR "/bin")};
    }

    // The folder lies under the temporary registry's folder and is created by the constructor.
    QString services() const { return registry.dir() + QStringLiteral("/services"); }

    // Prepends the REGEDIT4 header, so callers pass only key blocks. A failed import is a fatal
    // gtest failure, which returns from this helper.
    void import(const QString& entries) const
    {
        const Status imported = RegFile::importText(*registry.store(), QStringLiteral("REGEDIT4\n\n") + entries);
        ASSERT_TRUE(imported.isOk()) << imported.toString().toStdString();
    }
    // In reg-file syntax a value written as =- deletes that value. The key is relative to the
    // SOFTWARE subkey that AllSettings writes under.
    void deleteValue(const QString& key, const QString& name) const
    {
        import(QStringLiteral("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\%1]\n\"%2\"=-\n").arg(key, name));
    }
    // What `kestrine regserver` and two `regserver --class` write, and every
    // setting.
    void registerAll() const
    {
        // The agent's command line is the binary followed by serve. The same line goes into the
        // service file, which the everything-registered case expects back as "starts ... serve".
        const auto agent = ClassRegistration::agentEntry(Kestrine + QStringLiteral(" serve"));
        ASSERT_TRUE(ClassRegistration::registerClass(*registry.store(), agent).isOk());
        ASSERT_TRUE(ClassRegistration::writeServiceFile(services(), Kestrine + QStringLiteral(" serve")).isOk());
        // Both peer classes are registered as served on the bus under one fixed name, and that
        // name reappears in the class line's detail.
        for (const char* progId : {"Dravmor.Dravmor", "Pellow.OleDataPort"}) {
            ASSERT_TRUE(ClassRegistration::registerPeerClass(*registry.store(), QLatin1String(progId),
                                                             ClassRegistration::Server::bus(QStringLiteral("com.example.Host1")), {})
                            .isOk());
        }
        import(QString::fromUtf8(AllSettings));
    }

    kestrine::test::TempRegistry registry;
    DoctorTool::Setup setup;
};

// Every test needs a private bus; where one cannot start, the test is skipped with the bus's own
// error rather than failed.
class DoctorToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.isRunning())
            GTEST_SKIP() << bus.error().toStdString();
    }

    PrivateBus bus;
};

// One expected output line. It is found by check name plus a detail fragment, then judged by its
// level and by whether its fix holds inFix.
struct Expected {
    const char* check;
    Level level;
    const char* inDetail;  // a part of the detail
    const char* inFix;     // a part of the fix; nullptr: none expected
};

// The lines of `check` whose detail holds `inDetail`.
std::vector<DoctorTool::Check> linesOf(const std::vector<DoctorTool::Check>& checks, const Expected& e)
{
    // All matches are returned, not just the first, so the caller's size check catches a duplicate
    // as well as a missing line.
    std::vector<DoctorTool::Check> found;
    for (const DoctorTool::Check& c : checks) {
        if (c.name == QLatin1String(e.check) && c.detail.contains(QLatin1String(e.inDetail)))
            found.push_back(c);
    }
    return found;
}

TEST_F(DoctorToolTest, EachMissingOrBrokenPieceIsNamedWithItsFix)
{
    // A case builds its broken state in prepare and lists only the lines worth checking; failed is
    // what anyFailed must report, since any FAIL line means exit status 1.
    static const struct {
        const char* name;
        std::function<void(Host&)> prepare;
        std::vector<Expected> expected;
        bool failed;  // a check FAILs: exit status 1
    } cases[] = {
        {"an empty store",
         [](Host&) {},
         {{"settings store", Level::Ok, "opens and takes writes", nullptr},
          {"Kestrine.Agent class", Level::Fail, "not registered", "kestrine regserver"},
          {"Kestrine.Agent service file", Level::Fail, "no org.kestrine.Kestrine1.service", "kestrine regserver"},
          {"Dravmor.Dravmor class", Level::Warn, "not registered", "kestrine regserver --class Dravmor.Dravmor --bus-name"},
          {"Pellow.OleDataPort class", Level::Warn, "not registered", "kestrine regserver --class Pellow.OleDataPort"},
          {"start-up settings", Level::Warn, "HKLM\\SOFTWARE\\Korvatek\\Veltrano: AgentInitPart is not set",
           "kestrine reg add 'HKLM\\SOFTWARE\\Korvatek\\Veltrano' --value AgentInitPart"},
          {"agent commands", Level::Warn, "HKLM\\SOFTWARE\\Korvatek\\Orvanta: AgentShapeAnalog is not set", "--value AgentShapeAnalog"},
          {"user settings", Level::Warn, "HKLM\\SOFTWARE\\Korvatek\\Users holds no user", "Users\\Operator"},
          {"probe settings", Level::Warn, "holds no probe", "Probes\\P1\\T1"},
          {"operator texts", Level::Ok, "ENU70000.DLL found", nullptr},
          {"server", Level::Warn, "none runs", "kestrine regserver"}},
         true},
        {"everything registered and set",
         [](Host& t) { t.registerAll(); },
         {{"Kestrine.Agent class", Level::Ok, "{58E0CA8C-F236-4019-BE26-E3A68787F4FE}, served by org.kestrine.Kestrine1", nullptr},
          {"Kestrine.Agent service file", Level::Ok, "starts " KESTRINE_BINARY_DIR "/bin/kestrine serve", nullptr},
          {"Dravmor.Dravmor class", Level::Ok, "served on the bus by com.example.Host1", nullptr},
          {"agent commands", Level::Ok, "all 10 values set", nullptr},
          {"probe settings", Level::Ok, "every tip has Radius, IndexA and IndexB", nullptr},
          {"server", Level::Ok, "the bus starts one", nullptr}},
         false},
        {"a tip without its head angle",
         [](Host& t) {
             t.registerAll();
             // Only one of a tip's three values is removed, so the probe line warns and names that
             // value. No check fails, so failed stays false.
             t.deleteValue(QStringLiteral("Probes\\P1\\T1"), QStringLiteral("IndexB"));
         },
         {{"probe settings", Level::Warn, "HKLM\\SOFTWARE\\Korvatek\\Probes\\P1\\T1: IndexB is not set",
           "kestrine reg add 'HKLM\\SOFTWARE\\Korvatek\\Probes\\P1\\T1' --value IndexB"}},
         false},
        {"a user without a touch mode",
         [](Host& t) {
             t.registerAll();
             // A user missing one value gives only a warning, so the run still counts as not
             // failed.
             t.deleteValue(QStringLiteral("Users\\Operator"), QStringLiteral("TouchMode"));
         },
         {{"user settings", Level::Warn, "HKLM\\SOFTWARE\\Korvatek\\Users\\Operator: TouchMode is not set", "--value TouchMode"}},
         false},
        {"a service file naming a program that is not there",
         [](Host& t) {
             t.registerAll();
             // The good service file is overwritten with one naming a path that does not exist.
             // Both the service file line and the server line, which now cannot be started, report
             // it.
             ASSERT_TRUE(ClassRegistration::writeServiceFile(t.services(), QStringLiteral("/nonexistent/kestrine serve")).isOk());
         },
         {{"Kestrine.Agent service file", Level::Fail, "starts \"/nonexistent/kestrine\", which is not an executable file",
           "kestrine regserver"},
          {"server", Level::Warn, "cannot start one", "kestrine regserver"}},
         true},
        {"Kestrine.Agent registered for another bus name",
         [](Host& t) {
             t.registerAll();
             // Overrides only BusName under the agent class's LocalServer32 key and keeps the rest
             // of registerAll's entries, so the class check sees a mismatched bus name and fails.
             t.import(QStringLiteral("[HKEY_CLASSES_ROOT\\CLSID\\{58E0CA8C-F236-4019-BE26-E3A68787F4FE}\\LocalServer32]\n"
                                     "\"BusName\"=\"com.example.Other1\"\n"));
         },
         {{"Kestrine.Agent class", Level::Fail, "registered for com.example.Other1", "kestrine regserver"}},
         true},
        {"a peer served by a library that is not there",
         [](Host& t) {
             t.registerAll();
             // Re-registering the peer as a library server replaces its bus registration. A
             // missing library only warns, and the fix points to the --library option.
             ASSERT_TRUE(ClassRegistration::registerPeerClass(*t.registry.store(), QStringLiteral("Pellow.OleDataPort"),
                                                              ClassRegistration::Server::library(QStringLiteral("/nonexistent/libport.so")), {})
                             .isOk());
         },
         {{"Pellow.OleDataPort class", Level::Warn, "/nonexistent/libport.so, which is not a readable file", "--library"}},
         false},
        {"a peer's entries that lead nowhere",
         [](Host& t) {
             t.registerAll();
             // In reg-file syntax a key name starting with - deletes that key. Here that is the
             // ProgID's Clsid subkey, leaving the ProgID pointing at no class.
             t.import(QStringLiteral("[-HKEY_CLASSES_ROOT\\Dravmor.Dravmor\\Clsid]\n"));
         },
         {{"Dravmor.Dravmor class", Level::Warn, "names no class (Clsid)", "kestrine regserver --class Dravmor.Dravmor"}},
         false},
        {"no store file",
         [](Host& t) { t.setup.storePath = t.registry.dir() + QStringLiteral("/none.db"); },
         {{"settings store", Level::Fail, "none.db does not exist", "kestrine regserver"},
          {"operator texts", Level::Ok, "ENU70000.DLL found", nullptr}},
         true},
        {"no operator texts",
         [](Host& t) {
             t.registerAll();
             // The services folder holds no texts file, so the text lookup finds nothing and the
             // texts check fails.
             t.setup.textFolders = {t.services()};
         },
         {{"operator texts", Level::Fail, "ENU70000.DLL not found in", "share/kestrine/Bin"}},
         true},
        {"a bus that is not there",
         [](Host& t) {
             t.registerAll();
             // Points at a socket path in the temporary folder where nothing listens, so reaching
             // the bus fails.
             t.setup.address = QStringLiteral("unix:path=") + t.registry.dir() + QStringLiteral("/no-bus");
         },
         {{"session bus", Level::Fail, "cannot reach unix:path=", "check the address"}},
         true},
        {"no XDG_RUNTIME_DIR, the bus named outright",
         [](Host& t) {
             t.registerAll();
             // An empty runtime folder reads as an unset XDG_RUNTIME_DIR. With the bus address
             // given outright, this only warns.
             t.setup.runtimeFolder.clear();
         },
         {{"runtime folder", Level::Warn, "XDG_RUNTIME_DIR is not set", "XDG_RUNTIME_DIR=/run/user/"}},
         false},
    };
    // Each case gets its own Host, and so its own store and services folder. The SCOPED_TRACE
    // calls put the case name and then the expected line into any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(bus.address());
        c.prepare(host);
        const std::vector<DoctorTool::Check> checks = DoctorTool::checks(host.setup);
        for (const Expected& e : c.expected) {
            SCOPED_TRACE(std::string(e.check) + ": " + e.inDetail);
            const std::vector<DoctorTool::Check> lines = linesOf(checks, e);
            // Zero matches mean the line is absent, and two or more mean the detail fragment is
            // ambiguous. On failure the whole report is printed for context.
            ASSERT_EQ(lines.size(), 1u) << DoctorTool::text(checks).toStdString();
            EXPECT_EQ(lines[0].level, e.level) << DoctorTool::text(checks).toStdString();
            // A null inFix means the line must carry no fix at all.
            if (e.inFix)
                EXPECT_TRUE(lines[0].fix.contains(QLatin1String(e.inFix))) << lines[0].fix.toStdString();
            else
                EXPECT_TRUE(lines[0].fix.isEmpty()) << lines[0].fix.toStdString();
        }
        EXPECT_EQ(DoctorTool::anyFailed(checks), c.failed) << DoctorTool::text(checks).toStdString();
        // This check runs for every case, including the one that points storePath at none.db, so
        // it shows that checking never creates the store it reports missing.
        EXPECT_FALSE(QFile::exists(host.registry.dir() + QStringLiteral("/none.db"))) << "the doctor makes no store";
    }
}

// A host with everything in place reads ok on every line.
TEST_F(DoctorToolTest, AHostWithEverythingInPlaceIsOkThroughout)
{
    Host host(bus.address());
    host.registerAll();
    const std::vector<DoctorTool::Check> checks = DoctorTool::checks(host.setup);
    for (const DoctorTool::Check& c : checks)
        EXPECT_EQ(c.level, Level::Ok) << DoctorTool::text({c}).toStdString();
    // Reopens the store from its path after all the checks, to confirm they left it writable.
    EXPECT_FALSE(kestrine::platform::RegistryStore::open(host.registry.path())->isReadOnly());
}

// A server on the bus is found through its diagnostics interface.
TEST_F(DoctorToolTest, ARunningServerIsFoundThroughItsDiagnostics)
{
    // The server gets the same bus and store as the Host, so the doctor's server check finds it by
    // its bus name.
    Host host(bus.address());
    host.registerAll();
    QProcess server;
    server.setProgram(Kestrine);
    server.setArguments({QStringLiteral("serve"), QStringLiteral("--address"), bus.address(), QStringLiteral("--registry"),
                         host.registry.path(), QStringLiteral("--grace"), QStringLiteral("600000")});
    // The server's stderr is passed through to the test's output.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    // A started process is not yet on the bus, which is why the server line is polled below.
    ASSERT_TRUE(server.waitForStarted(10000));
    // Reruns every check and returns the server line, or a default Check if no such line appears.
    auto serverLine = [&] {
        for (const DoctorTool::Check& c : DoctorTool::checks(host.setup)) {
            if (c.name == QLatin1String("server"))
                return c;
        }
        return DoctorTool::Check{};
    };
    DoctorTool::Check line;
    // Polls for up to 15 seconds. It stops early if the process exits, so a crashed server fails
    // the expectations below instead of using up the timeout.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        line = serverLine();
        return line.detail.contains(QLatin1String("runs as")) || server.state() != QProcess::Running;
    }, 15000));
    EXPECT_EQ(line.level, Level::Ok);
    // The server is reported by its well-known name together with its unique bus name, which
    // starts with a colon.
    EXPECT_TRUE(line.detail.contains(QLatin1String("org.kestrine.Kestrine1 runs as :"))) << line.detail.toStdString();
    EXPECT_TRUE(line.detail.contains(QLatin1String("agent: none"))) << line.detail.toStdString();
    // Kills the server so it does not outlive the test.
    server.kill();
    server.waitForFinished(10000);
}

// The command line: --json prints the checks as an array, the exit status
// tells whether one failed, and a bad option is a usage error.
TEST_F(DoctorToolTest, TheCommandPrintsJsonAndExitsOneWhenACheckFailed)
{
    Host host(bus.address());
    // The options passed to run name no text folder, so this scope points the text lookup at the
    // build's bin folder and clears it on exit.
    struct ProgramFolderScope {
        QString previous = kestrine::modStringRes::ResProgramFolder();
        ProgramFolderScope() { kestrine::modStringRes::SetResProgramFolder(QStringLiteral(KESTRINE_BINARY_DIR "/bin")); }
        ~ProgramFolderScope() { kestrine::modStringRes::SetResProgramFolder(QString()); }
    } programFolder;
    // Every run gets the host's bus, store and services folder, with extra options appended after
    // them. Output and errors are collected into the given strings.
    auto run = [&](const QStringList& extra, QString* out, QString* err) {
        QTextStream o(out), e(err);
        return DoctorTool::run(QStringList{QStringLiteral("--address"), bus.address(), QStringLiteral("--registry"),
                                           host.registry.path(), QStringLiteral("--services"), host.services()}
                                   + extra,
                               o, e);
    };
    QString out, err;
    // Nothing is registered yet, so the agent class fails and run returns Failed. With --json the
    // output is a JSON array, parsed below.
    EXPECT_EQ(run({QStringLiteral("--json")}, &out, &err), DoctorTool::Failed) << err.toStdString();
    const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8());
    ASSERT_TRUE(doc.isArray()) << out.toStdString();
    bool agentFailed = false;
    // Every entry must carry check and detail. The agent class entry must read fail, with the bare
    // registration command as its whole fix.
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        EXPECT_TRUE(o.contains(QStringLiteral("check")) && o.contains(QStringLiteral("detail")));
        if (o.value(QStringLiteral("check")).toString() == QLatin1String("Kestrine.Agent class")) {
            agentFailed = o.value(QStringLiteral("status")).toString() == QLatin1String("fail")
                          && o.value(QStringLiteral("fix")).toString() == QLatin1String("kestrine regserver");
        }
    }
    EXPECT_TRUE(agentFailed) << out.toStdString();

    // Registering into the same store makes the next run, with no extra options, healthy. Plain
    // text output then begins with the session bus line.
    host.registerAll();
    out.clear();
    EXPECT_EQ(run({}, &out, &err), DoctorTool::Healthy) << out.toStdString();
    EXPECT_TRUE(out.startsWith(QLatin1String("ok    session bus: reachable at "))) << out.toStdString();
    EXPECT_FALSE(out.contains(QLatin1String("FAIL"))) << out.toStdString();

    err.clear();
    // An unknown option returns BadCommandLine, and the error stream names the option.
    EXPECT_EQ(run({QStringLiteral("--no-such-option")}, &out, &err), DoctorTool::BadCommandLine);
    EXPECT_TRUE(err.contains(QLatin1String("--no-such-option"))) << err.toStdString();
}

} // namespace
