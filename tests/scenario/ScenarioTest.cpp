/*
 * Checks how Scenario::parse and Scenario::load turn JSON into a Scenario, or into a ScenarioError
 * that gives the file, a place and a message. A place is a JSON path such as steps[1].host, a
 * "line, column" pair for syntax errors, or empty when the whole document is at fault. Helpers in
 * this file and in the support headers (scenarioOf, examplesDir) set up inputs. Other tests cover
 * how values get their automation types, how touches are placed on the part during parsing, the
 * defaults of a bare scenario, and the settings files read beside the scenario. They also cover
 * the built-in demo against its example files, the size limits of both file kinds, and the steps
 * that change settings, properties or the monitor while a run goes.
 */
#include "scenario/Scenario.h"

#include "scenario/SimDemo.h"

#include "platform/RegFile.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"

#include "support/Printers.h"
#include "support/ScenarioSupport.h"

#include "automation/SafeArray.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrine;
using namespace kestrine::automation;
using namespace kestrine::sim;
using namespace kestrine::test;

namespace {

// Parses under the file name "bad.json" and expects failure. If parsing succeeds anyway, the
// returned default error fails the caller's checks too. baseDir defaults to the current directory,
// so a case naming "none-such.reg" looks for that file there.
ScenarioError errorOf(const QByteArray& json, const QString& baseDir = QDir::currentPath())
{
    ScenarioError error;
    // Every case compares e.file with this name, so the file name travels in its own field and
    // never inside place or message.
    const std::optional<Scenario> s = Scenario::parse(json, QStringLiteral("bad.json"), baseDir, &error);
    EXPECT_FALSE(s.has_value()) << "parsed although bad: " << json.toStdString();
    return error;
}

// Wraps a comma-separated list of steps into a document; for example withSteps(R"({"wait": 5})")
// gives {"steps": [{"wait": 5}]}.
QByteArray withSteps(const char* steps)
{
    return QByteArray(R"({"steps": [)") + steps + "]}";
}

// The step's action as kind T; a step of another kind fails the test.
template <typename T>
const T& kindOf(const ScenarioStep& step)
{
    // as<T>() gives a pointer when the step holds a T. This helper throws rather than using
    // ASSERT, because gtest's ASSERT macros can only be used in functions returning void, and this
    // one returns a reference.
    if (const T* kind = step.as<T>())
        return *kind;
    throw std::runtime_error(step.path.toStdString() + " is a step of another kind: " + step.label().toStdString());
}

} // namespace

TEST(ScenarioTest, BadFilesNameThePlaceAndNothingElse)
{
    // name labels the case in the trace; place is compared exactly; message only has to contain
    // this fragment, so the wording around it may change.
    static const struct {
        const char* name;
        QByteArray json;
        const char* place;
        const char* message;
    } cases[] = {
        {"not JSON", "{\n  \"steps\": [\n    {\"wait\": 10}\n    {\"wait\": 20}\n  ]\n}", "line 4, column 5", "not valid JSON: missing value separator"},
        {"not an object", "[1, 2]", "", "a scenario is a JSON object"},
        {"no steps", R"({"name": "x"})", "", "no \"steps\""},
        {"misspelt top-level key", R"({"step": []})", "step", "unknown key \"step\""},
        {"timeout of the wrong type", R"({"timeout": "long", "steps": []})", "timeout", "expected a number, found text"},
        {"step without a kind", withSteps(R"({"at": 5})"), "steps[0]", "a step needs one of"},
        {"step with two kinds", withSteps(R"({"wait": 5, "note": "x"})"), "steps[0]", "a step does one thing"},
        {"unknown key in a step", withSteps(R"({"wait": 5, "timeout": 9})"), "steps[0].timeout", "unknown key"},
        {"unknown agent member", withSteps(R"({"wait": 1}, {"host": "SetUnit", "args": [true, false]})"), "steps[1].host",
         "the agent has no member \"SetUnit\""},
        {"data port calling a host member", withSteps(R"({"dataport": "SetUnits"})"), "steps[0].dataport", "Msgr"},
        {"Initialize as a step", withSteps(R"({"host": "Initialize"})"), "steps[0].host", "initializes the agent itself"},
        {"async call expecting a result", withSteps(R"({"host": "GetUnits", "async": true, "returns": "Metric"})"),
         "steps[0]", "is not waited for"},
        {"unknown wait condition", withSteps(R"({"waitFor": "readyness"})"), "steps[0].waitFor", "cannot wait for \"readyness\""},
        {"counted condition without a count", withSteps(R"({"waitFor": "results"})"), "steps[0].waitFor", "say how many"},
        {"count below zero", withSteps(R"({"waitFor": {"results": -1}})"), "steps[0].waitFor.results", "whole number from 0"},
        {"unknown feature", withSteps(R"({"touch": {"feature": "roof"}})"), "steps[0].touch.feature", "no feature \"roof\""},
        {"touch off the face", withSteps(R"({"touch": {"feature": "top", "x": 150, "y": 10}})"), "steps[0].touch",
         "not on the top face: x 150 is off the face (0 to 120)"},
        {"touch in the bore", withSteps(R"({"touch": {"feature": "top", "x": 80, "y": 40}})"), "steps[0].touch", "falls into the bore"},
        {"parameter of another feature", withSteps(R"({"touch": {"feature": "bore", "x": 10}})"), "steps[0].touch.x",
         "placed by \"angle\" and \"z\""},
        {"at with two numbers", withSteps(R"({"touch": {"at": [1, 2]}})"), "steps[0].touch.at", "three numbers"},
        {"event data not an array", withSteps(R"({"event": 6, "data": 4})"), "steps[0].data", "host event data is an array"},
        {"unknown typed value", withSteps(R"({"event": 6, "data": [{"i8": 4}]})"), "steps[0].data[0].i8", "unknown type \"i8\""},
        {"i2 out of range", withSteps(R"({"host": "MeasurePoint", "args": [{"i2": 40000}]})"), "steps[0].args[0].i2",
         "from -32768 to 32767"},
        {"complete with a word", withSteps(R"({"complete": "all"})"), "steps[0].complete", "\"next\" or a number"},
        {"machine step with nothing", withSteps(R"({"machine": {}})"), "steps[0].machine", "say what changes"},
        {"machine value unknown", withSteps(R"({"machine": {"values": {"S9": 1}}})"), "steps[0].machine.values.S9",
         "no value \"S9\""},
        {"fault on an unknown object", R"({"faults": [{"object": "table", "member": "X"}], "steps": []})", "faults[0].object",
         "\"host\", \"machine\" or \"dataport\""},
        {"fault on an unknown member", R"({"faults": [{"object": "dataport", "member": "SendResult"}], "steps": []})",
         "faults[0].member", "no member \"SendResult\""},
        {"operator answer unknown", R"({"operator": {"answers": ["OK", "Maybe"]}, "steps": []})", "operator.answers[1]",
         "expected a button"},
        {"completions mode unknown", R"({"controller": {"completions": "sometimes"}, "steps": []})",
         "controller.completions", "\"auto\" or \"manual\""},
        {"answer without a command", R"({"controller": {"answers": [{"status": -22}]}, "steps": []})",
         "controller.answers[0]", "needs the \"command\""},
        {"answer setting an unknown value", R"({"controller": {"answers": [{"command": "GT", "set": {"S10": 1}}]}, "steps": []})",
         "controller.answers[0].set.S10", "no value \"S10\""},
        {"bore outside the block", R"({"part": {"bore": {"center": [200, 40]}}, "steps": []})", "part",
         "inside the block's top face"},
        {"back-off too far", R"({"probe": {"backoff": 80}, "steps": []})", "probe.backoff", "at most 50 mm"},
        {"settings base unknown", R"({"settings": {"base": "factory"}, "steps": []})", "settings.base", "\"demo\" or \"none\""},
        {"settings line refused",
         R"({"settings": {"lines": ["[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta]", "\"AgentShape\"=dword:zz"]}, "steps": []})",
         "settings.lines[1]", "dword"},
        {"settings text refused", R"({"settings": {"text": "REGEDIT4\n\n[HKEY_CURRENT_USER\\X]\n"}, "steps": []})",
         "settings.text", "line 3"},
        {"settings lines and text", R"({"settings": {"lines": [], "text": ""}, "steps": []})", "settings", "not both"},
        // Steps that change things while the run goes.
        {"settings step refused", withSteps(R"({"wait": 1}, {"settings": "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"A\"=dword:zz"})"),
         "steps[1].settings", "line 2"},
        {"settings step of the wrong type", withSteps(R"({"settings": 5})"), "steps[0].settings", "expected an object"},
        {"settings step with file and lines", withSteps(R"({"settings": {"file": "a.reg", "lines": []}})"),
         "steps[0].settings", "{\"file\": \"name.reg\"}"},
        {"settings step file missing", withSteps(R"({"settings": {"file": "none-such.reg"}})"), "steps[0].settings.file",
         "cannot read the settings file none-such.reg"},
        {"settings step line refused", withSteps(R"({"settings": {"lines": ["[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]", "nonsense"]}})"),
         "steps[0].settings.lines", "line 2"},
        {"settings step with a timeout", withSteps(R"({"settings": "", "timeout": 5})"), "steps[0].timeout", "unknown key"},
        {"host property unknown", withSteps(R"({"wait": 1}, {"hostProperty": {"name": "Colour", "value": 1}})"),
         "steps[1].hostProperty.name", "no property \"Colour\""},
        {"host property without a value", withSteps(R"({"hostProperty": {"name": "Language"}})"), "steps[0].hostProperty",
         "say which property"},
        {"host property with an extra key", withSteps(R"({"hostProperty": {"name": "Language", "value": 1, "v": 2}})"),
         "steps[0].hostProperty.v", "unknown key"},
        {"host property with a bad typed value", withSteps(R"({"hostProperty": {"name": "Language", "value": {"i2": 1e6}}})"),
         "steps[0].hostProperty.value.i2", "whole number"},
        {"monitor member unknown", withSteps(R"({"wait": 1}, {"wait": 1}, {"monitor": "ProcessEvents"})"), "steps[2].monitor",
         "no member \"ProcessEvents\""},
        {"monitor member not text", withSteps(R"({"monitor": 16})"), "steps[0].monitor", "expected text"},
        {"monitor property with arguments", withSteps(R"({"monitor": "ProbeFile", "args": [1]})"), "steps[0].args",
         "is a property"},
        {"monitor call async", withSteps(R"({"monitor": "ProcessEvent", "args": [6, [0, "P1"]], "async": true})"),
         "steps[0].async", "unknown key"},
        {"monitor argument of an unknown type", withSteps(R"({"monitor": "ProcessEvent", "args": [{"u8": 1}, []]})"),
         "steps[0].args[0].u8", "unknown type"},
        {"second agent with arguments", withSteps(R"({"host": "CreateSecondAgent", "args": [1]})"), "steps[0].args",
         "no \"args\""},
        {"second agent async", withSteps(R"({"host": "CreateSecondAgent", "async": true})"), "steps[0]",
         "takes only \"returns\""},
        {"second agent from the data port", withSteps(R"({"dataport": "CreateSecondAgent"})"), "steps[0].dataport",
         "no member \"CreateSecondAgent\""},
    };
    // SCOPED_TRACE adds the case name to every failure, since all cases share the same three
    // checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScenarioError e = errorOf(c.json);
        EXPECT_EQ(e.file, "bad.json");
        // The full error text is printed on failure, so a wrong place still shows what the parser
        // did report.
        EXPECT_EQ(e.place, QLatin1String(c.place)) << e.toString().toStdString();
        EXPECT_TRUE(e.message.contains(QLatin1String(c.message))) << e.toString().toStdString();
    }
}

// A settings file named in a scenario is read relative to the base directory passed to parse, here
// the temporary folder. Its REG text is checked while the scenario is parsed, not when the run
// starts.
TEST(ScenarioTest, SettingsFilesAreReadBesideTheScenarioAndChecked)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each file is closed when f goes out of scope at the end of the lambda, before any scenario
    // reads it.
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("good.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta]\n"
                      "\"AgentCalibrateTip\"=\"CAL\"\n");
    write("bad.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek]\n\"A\"=oops\n");

    const Scenario good = scenarioOf(R"({"settings": {"file": "good.reg"}, "steps": []})", dir.path());
    // With the default base, the demo settings stay first and the file's text is appended as a
    // second entry, so it is applied after them.
    ASSERT_EQ(good.settings.size(), 2u) << "the demo settings, then the file";
    EXPECT_TRUE(good.demoSettings);
    EXPECT_TRUE(good.settings[1].text.contains("\"AgentCalibrateTip\"=\"CAL\""));
    // The entry's place names the file, so errors while applying it can point back to it.
    EXPECT_EQ(good.settings[1].place, "settings file good.reg");

    // base "none" drops the demo settings and leaves only the file, so there is one entry and
    // demoSettings is false.
    const Scenario none = scenarioOf(R"({"settings": {"base": "none", "file": "good.reg"}, "steps": []})", dir.path());
    EXPECT_EQ(none.settings.size(), 1u);
    EXPECT_FALSE(none.demoSettings);

    ScenarioError e = errorOf(R"({"settings": {"file": "bad.reg"}, "steps": []})", dir.path());
    EXPECT_EQ(e.place, "settings.file");
    // An error inside a settings file is placed on the key that named it. The message starts with
    // the file name and the line within that file.
    EXPECT_TRUE(e.message.startsWith("bad.reg, line 4:")) << e.toString().toStdString();

    e = errorOf(R"({"settings": {"file": "missing.reg"}, "steps": []})", dir.path());
    EXPECT_EQ(e.place, "settings.file");
    EXPECT_TRUE(e.message.contains("cannot read the settings file")) << e.toString().toStdString();
}

// When the scenario file itself cannot be read, e.file holds the path exactly as given to load.
TEST(ScenarioTest, LoadNamesAFileThatCannotBeRead)
{
    ScenarioError e;
    EXPECT_FALSE(Scenario::load(QStringLiteral("/nonexistent/scenario.json"), &e));
    EXPECT_EQ(e.file, "/nonexistent/scenario.json");
    EXPECT_TRUE(e.message.startsWith("cannot read the file")) << e.toString().toStdString();
}

TEST(ScenarioTest, ValuesKeepTheirAutomationTypes)
{
    const Scenario s = scenarioOf(withSteps(R"(
        {"host": "InternalSendCommand", "args": ["ZZ", {"missing": true}], "returns": true},
        {"host": "MeasurePoint", "args": [{"bool": true}]},
        {"host": "CommandComplete", "args": [7, 2.5, {"i2": 3}, {"r8": 4}, null, {"empty": true}]},
        {"event": 16, "data": [2, 1.5, 70000, "x"]})"));
    ASSERT_EQ(s.steps.size(), 4u);
    EXPECT_EQ(kindOf<CallStep>(s.steps[0]).args, (std::vector<Variant>{Variant("ZZ"), Variant::missing()}));
    // "returns" becomes the expected result that the call is checked against.
    EXPECT_EQ(kindOf<CallStep>(s.steps[0]).expected.result, Variant(true));
    EXPECT_EQ(kindOf<CallStep>(s.steps[1]).args, (std::vector<Variant>{Variant(true)}));
    // In host event data the same whole numbers are typed differently. Data 2 fits 16 bits and
    // becomes std::int16_t, while 70000 does not and stays qint32. The whole list is wrapped in
    // one SafeArray.
    EXPECT_EQ(kindOf<CallStep>(s.steps[2]).args, (std::vector<Variant>{Variant(qint32(7)), Variant(2.5), Variant(std::int16_t(3)),
                                                                       Variant(4.0), Variant::null(), Variant()}));
    // Host event data: whole numbers are 16-bit where they fit.
    EXPECT_EQ(kindOf<EventStep>(s.steps[3]).data, Variant(SafeArray::of({Variant(std::int16_t(2)), Variant(1.5),
                                                                         Variant(qint32(70000)), Variant("x")})));
}

// Touches are resolved to points on the described part when the scenario is parsed. For the block
// with corner [10,0,0] and size [100,60,30], the top face lies at z 10 + 30? No: at z 0 + 30 = 30.
// The bore has centre [60,30] and radius 10, so angle 180 gives x 60 − 10 = 50, y 30, at the given
// z of 5. The point [50,-20,10] lies in front of the block and lands on its front face at y 0.
TEST(ScenarioTest, TouchesArePlacedOnThePartAtParseTime)
{
    const Scenario s = scenarioOf(R"({
        "part": {"block": {"corner": [10, 0, 0], "size": [100, 60, 30]}, "bore": {"center": [60, 30], "diameter": 20}},
        "probe": {"backoff": 1},
        "steps": [
            {"touch": "top"},
            {"touch": {"feature": "bore", "angle": 180, "z": 5, "backoff": 0.5}},
            {"touch": {"at": [50, -20, 10]}},
            {"touches": 4}
        ]})");
    ASSERT_EQ(s.steps.size(), 4u);
    ASSERT_EQ(kindOf<TouchStep>(s.steps[0]).touches.size(), 1u);
    EXPECT_EQ(kindOf<TouchStep>(s.steps[0]).touches[0].point.z, 30.0);
    EXPECT_EQ(kindOf<TouchStep>(s.steps[1]).touches[0].point, (Vec3{50, 30, 5}));
    // A step's own backoff overrides the probe's, which stays at 1 from the "probe" section.
    EXPECT_EQ(kindOf<TouchStep>(s.steps[1]).backoff, 0.5);
    EXPECT_EQ(kindOf<TouchStep>(s.steps[2]).touches[0].point, (Vec3{50, 0, 10}));
    EXPECT_EQ(kindOf<TouchStep>(s.steps[2]).touches[0].feature, "front face");
    // {"touches": 4} expands into four touches within one step.
    EXPECT_EQ(kindOf<TouchStep>(s.steps[3]).touches.size(), 4u);
    EXPECT_EQ(s.probe.backoff(), 1.0);
}

// A scenario with only steps gets a runnable demo setup. That means the demo settings, an online
// and ready machine, probe P1 with tip T1, controller completions on auto, no operator answers and
// a 5000 ms timeout per step.
TEST(ScenarioTest, DefaultsMakeARunnableDemoMachine)
{
    const Scenario s = scenarioOf(R"({"steps": [{"wait": 1}]})");
    EXPECT_EQ(s.name, "test");
    EXPECT_TRUE(s.demoSettings);
    ASSERT_EQ(s.settings.size(), 1u);
    EXPECT_EQ(s.settings[0].text, SimDemo::settingsText());
    EXPECT_TRUE(s.machine.online);
    EXPECT_TRUE(s.machine.ready);
    EXPECT_TRUE(s.announceProbe);
    EXPECT_EQ(s.probe.name(), "P1");
    EXPECT_EQ(s.probe.activeTip(), "T1");
    EXPECT_TRUE(s.controller.autoComplete);
    EXPECT_TRUE(s.operatorAnswers.isEmpty());
    EXPECT_EQ(s.steps[0].timeoutMs, 5000);
}

// Checks that the built-in demo parses and that every example file loads. The minimum of four
// files keeps the loop from passing with nothing in it when examplesDir points at the wrong
// folder.
TEST(ScenarioTest, TheDemoAndEveryExampleParse)
{
    const Scenario demo = Scenario::demo();
    EXPECT_EQ(demo.name, "Built-in demo");
    EXPECT_FALSE(demo.steps.empty());

    const QStringList files = QDir(examplesDir()).entryList({QStringLiteral("*.json")}, QDir::Files);
    ASSERT_GE(files.size(), 4) << examplesDir().toStdString();
    for (const QString& f : files) {
        SCOPED_TRACE(f.toStdString());
        ScenarioError e;
        EXPECT_TRUE(Scenario::load(QDir(examplesDir()).filePath(f), &e)) << e.toString().toStdString();
    }
}

// Compares the bytes of the example files with the strings built into SimDemo. The JSON is
// compared as raw bytes, and the REG file after UTF-8 decoding.
TEST(ScenarioTest, TheBuiltInDemoIsTheExampleFile)
{
    // The compiled-in copies must not drift from the files people read.
    QFile json(QDir(examplesDir()).filePath("demo.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(json.readAll(), SimDemo::scenarioJson());
    QFile reg(QDir(examplesDir()).filePath("demo-settings.reg"));
    ASSERT_TRUE(reg.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(reg.readAll()), SimDemo::settingsText());
}

// The fixture folder holds cp.json and its cp1252.reg settings file. Loading must decode the
// Windows-1252 text so that é and ü come out as the right characters.
TEST(ScenarioTest, ASettingsFileIsCheckedAndRunAsTheImportReadsIt)
{
    // A REGEDIT4 file in Windows-1252, as a measurement room's PC writes it.
    const QString folder = QStringLiteral(KESTRINE_SOURCE_DIR "/tests/fixtures/scenarios/cp1252-settings");
    ScenarioError error;
    const std::optional<Scenario> s = Scenario::load(folder + "/cp.json", &error);
    ASSERT_TRUE(s.has_value()) << error.toString().toStdString();
    ASSERT_EQ(s->settings.size(), 2u);
    EXPECT_TRUE(s->settings[1].text.contains(QStringLiteral("Caf\u00e9 M\u00fcller"))) << s->settings[1].text.toStdString();

    // The text the run imports stores what `kestrine reg import` stores.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two separate stores in the temporary folder: one is filled from the text the run would
    // import, the other straight from the file by RegFile::importFile.
    auto fromRun = platform::RegistryStore::open(dir.filePath("run.db"));
    auto fromImport = platform::RegistryStore::open(dir.filePath("import.db"));
    ASSERT_TRUE(platform::RegFile::importText(*fromRun, s->settings[1].text).isOk());
    ASSERT_TRUE(platform::RegFile::importFile(*fromImport, folder + "/cp1252.reg").isOk());
    // Returns empty data when the key cannot be opened, so a missing key fails the comparison
    // instead of reading an invalid handle.
    auto nameValue = [](platform::RegistryStore& store) {
        platform::RegistryKey key;
        QByteArray data;
        if (platform::RegistryKey::open(store, platform::LocalMachineRoot, "SOFTWARE\\Test", platform::RegAccess::Read, &key)
            == platform::RegOk)
            store.queryValue(key.handle(), "Name", nullptr, &data);
        return data;
    };
    // The stored string is UTF-8 with a terminating zero. "Café Müller" is 13 bytes in UTF-8, plus
    // the zero makes 14, hence the explicit length.
    EXPECT_EQ(nameValue(*fromRun), QByteArray("Caf\xC3\xA9 M\xC3\xBCller\0", 14));
    EXPECT_EQ(nameValue(*fromImport), nameValue(*fromRun));
}

// The file is only one byte over RegFile::MaxFileSize. The resize pads it, so only its size can
// cause it to be refused, and the refusal is placed on settings.file.
TEST(ScenarioTest, ASettingsFileAboveTheSizeLimitIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile big(dir.filePath("big.reg"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write("REGEDIT4\n;");
    ASSERT_TRUE(big.resize(platform::RegFile::MaxFileSize + 1));
    big.close();
    const ScenarioError e = errorOf(R"({"settings": {"file": "big.reg"}, "steps": []})", dir.path());
    EXPECT_EQ(e.place, "settings.file");
    EXPECT_TRUE(e.message.contains("larger than 64 MiB")) << e.toString().toStdString();
}

// A scenario one byte over MaxFileBytes is refused with an empty place, because the fault lies
// with the whole file. The inner scopes close the file before each load.
TEST(ScenarioTest, AScenarioFileAboveTheSizeLimitIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("big.json");
    {
        QFile big(path);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.write(R"({"steps": [{"wait": 1}]})");
        ASSERT_TRUE(big.resize(Scenario::MaxFileBytes + 1));  // sparse: no 16 MiB written
    }
    ScenarioError e;
    EXPECT_FALSE(Scenario::load(path, &e).has_value());
    EXPECT_EQ(e.file, path);
    EXPECT_EQ(e.place, "");
    EXPECT_TRUE(e.message.contains("larger than 16 MiB")) << e.toString().toStdString();

    // At the limit it is read (and then judged as JSON).
    {
        QFile big(path);
        ASSERT_TRUE(big.open(QIODevice::ReadWrite));
        // Exactly at the limit, the file is read. The zero bytes that the resize added after the
        // JSON object make the document invalid JSON, which shows the size check let it through.
        ASSERT_TRUE(big.resize(Scenario::MaxFileBytes));
    }
    EXPECT_FALSE(Scenario::load(path, &e).has_value());
    EXPECT_TRUE(e.message.contains("not valid JSON")) << e.toString().toStdString();
}

// Covers steps that act during the run. Each of the three settings forms (inline text, a file
// beside the scenario, a list of lines) becomes complete REG text with a header and a trailing
// newline. Member names are matched whatever their case and stored in the member's own spelling.
// Values are typed as the receiving side expects.
TEST(ScenarioTest, StepsThatChangeThingsWhileTheRunGoes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        QFile reg(dir.filePath("inch.reg"));
        ASSERT_TRUE(reg.open(QIODevice::WriteOnly));
        reg.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"Units\"=\"Inch\"\n");
    }
    ScenarioError error;
    const std::optional<Scenario> s = Scenario::parse(R"({"steps": [
        {"settings": "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"Units\"=\"Inch\""},
        {"settings": {"file": "inch.reg"}},
        {"settings": {"lines": ["[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]", "\"Units\"=\"Metric\""]}},
        {"hostProperty": {"name": "language", "value": 1031}},
        {"monitor": "ProcessEvent", "args": [99, [1, "x"]]},
        {"monitor": "lastTipCalibrated", "returns": ""},
        {"host": "createSecondAgent", "returns": 0}
    ]})", QStringLiteral("ok.json"), dir.path(), &error);
    ASSERT_TRUE(s) << error.toString().toStdString();
    ASSERT_EQ(s->steps.size(), 7u);
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        const SettingsStep& settings = kindOf<SettingsStep>(s->steps[i]);
        // The inline text in step 0 has no header, so parsing must add one; either header form is
        // accepted here.
        EXPECT_TRUE(settings.text.startsWith("Windows Registry Editor Version 5.00\n") || settings.text.startsWith("REGEDIT4"));
        EXPECT_TRUE(settings.text.endsWith('\n'));
    }
    // The place of a file-based settings step keeps both the JSON path and the file name.
    EXPECT_EQ(kindOf<SettingsStep>(s->steps[1]).place, "steps[1].settings.file (inch.reg)");
    const HostPropertyStep& property = kindOf<HostPropertyStep>(s->steps[3]);
    EXPECT_EQ(property.name, "Language") << "the property's own spelling";
    EXPECT_EQ(property.value, Variant(qint32(1031)));
    const MonitorStep& event = kindOf<MonitorStep>(s->steps[4]);
    ASSERT_EQ(event.args.size(), 2u);
    // The event number 99 would be a qint32 as a call argument, but here it becomes std::int16_t.
    EXPECT_EQ(event.args[0], Variant(std::int16_t(99))) << "event numbers are 16-bit, as the host sends them";
    EXPECT_FALSE(event.property);
    // LastTipCalibrated is a property, so it is read rather than called, and it takes no args.
    EXPECT_TRUE(kindOf<MonitorStep>(s->steps[5]).property);
    EXPECT_EQ(kindOf<MonitorStep>(s->steps[5]).member, "LastTipCalibrated");
    // A "returns" of 0 on createSecondAgent is expected as a 16-bit integer.
    EXPECT_EQ(kindOf<SecondAgentStep>(s->steps[6]).expected.result, std::optional<Variant>(Variant(std::int16_t(0))));
}
