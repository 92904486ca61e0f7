/*
 * Fills a Scenario from a JSON tree, with one method per top-level section. Each method rejects
 * keys it does not know and values out of range. Every check ends through fail() on the reader at
 * fault, so the place reported is that value's path and nothing after it is read. Settings texts
 * are imported into a scratch registry store as they are read, so bad settings text stops the
 * parse instead of a run. Steps are read last, with the Scenario filled so far.
 */
#include "scenario/ScenarioParser.h"

#include "scenario/JsonReader.h"
#include "scenario/SimDemo.h"

#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "platform/RunFolder.h"

#include <QDir>

namespace kestrine::sim {

using automation::Variant;
using IntegerKind = JsonReader::IntegerKind;

namespace {

// The host context properties a scenario may set, with the keys used.
const char* const HostProperties[][2] = {
    {"language", "Language"},
    {"commonDataProcess", "CommonDataProcess"},
    {"commonDataHandle", "CommonDataHandle"},
    {"lastErrorStatus", "LastErrorStatus"},
    {"userKey", "UserKey"},
    {"machineKey", "MachineKey"},
};

} // namespace

void ScenarioParser::parse(const JsonReader& root)
{
    root.allowKeys({"name", "description", "timeout", "settings", "host", "machine", "probe", "part",
                    "controller", "dataport", "operator", "faults", "steps"});
    if (root.has("name"))
        m_s.name = root["name"].text();
    if (root.has("description"))
        m_s.description = root["description"].text();
    if (root.has("timeout"))
        m_s.timeoutMs = root["timeout"].integer(1, 3600 * 1000);
    // Settings are read even when the key is absent, through an empty object named "settings", so
    // the demo base is still added by default.
    settings(root.has("settings") ? root["settings"] : JsonReader(QJsonObject(), QStringLiteral("settings")));
    if (root.has("host"))
        host(root["host"]);
    if (root.has("machine"))
        MachineSetup::read(root["machine"], m_s.machine, nullptr);
    if (root.has("probe"))
        probe(root["probe"]);
    if (root.has("part"))
        part(root["part"]);
    if (root.has("controller"))
        controller(root["controller"]);
    // The data port's Initialize result may be any JSON value; integers in it are read as Long.
    if (root.has("dataport")) {
        const JsonReader d = root["dataport"];
        d.allowKeys({"initialize"});
        if (d.has("initialize"))
            m_s.dataPortInitializeResult = d["initialize"].variant(IntegerKind::Long);
    }
    if (root.has("operator"))
        operatorAnswers(root["operator"]);
    if (root.has("faults")) {
        const JsonReader f = root["faults"];
        for (qsizetype i = 0; i < f.size(); ++i)
            m_s.faults.push_back(InjectedFault::read(f.at(i)));
    }
    // fail() does not return here, so root["steps"] below is read only when the key exists.
    if (!root.has("steps"))
        root.fail(QStringLiteral("no \"steps\": a scenario needs at least one step"));
    const JsonReader steps = root["steps"];
    // Each step is read with the scenario filled so far and the base folder, which is why steps
    // come after every other section.
    for (qsizetype i = 0; i < steps.size(); ++i)
        m_s.steps.push_back(ScenarioStep::read(steps.at(i), m_s, m_baseDir));
}

// ---- Settings ------------------------------------------------------------------

void ScenarioParser::settings(const JsonReader& r)
{
    r.allowKeys({"base", "file", "lines", "text"});
    // The base defaults to "demo"; "none" starts from an empty store, and any other word is
    // refused.
    QString base = QStringLiteral("demo");
    if (r.has("base")) {
        base = r["base"].text();
        if (base != QLatin1String("demo") && base != QLatin1String("none"))
            r["base"].fail(QStringLiteral("expected \"demo\" or \"none\""));
    }
    m_s.demoSettings = base == QLatin1String("demo");
    // The demo text is the first entry, so a run imports it before the file, the lines and the
    // text, in that order.
    if (m_s.demoSettings)
        m_s.settings.push_back({SimDemo::settingsText(), QStringLiteral("the built-in demo settings")});

    // The check uses its own scratch folder and store, not the run's. Only the texts pushed into
    // m_s.settings reach the run.
    platform::RunFolder scratch(QStringLiteral("sim"));
    if (!scratch.isValid())
        r.fail(QStringLiteral("no temporary folder to check the settings in"));
    const auto store = platform::RegistryStore::open(scratch.filePath(QStringLiteral("check.db")));
    if (!store->isOpen())
        r.fail(QStringLiteral("cannot check the settings: %1").arg(store->error()));
    if (m_s.demoSettings)
        platform::RegFile::importText(*store, SimDemo::settingsText());

    if (r.has("file")) {
        const JsonReader f = r["file"];
        const QString name = f.text();
        const QString path = QDir(m_baseDir).absoluteFilePath(name);
        // Read and decoded once, as `kestrine reg import` reads a file;
        // the text checked here is the text the run imports.
        QByteArray bytes;
        const platform::Status read = platform::RegFile::readFile(path, &bytes);
        if (!read.isOk())
            f.fail(QStringLiteral("cannot read the settings file %1: %2").arg(name, read.message()));
        QString text;
        platform::Status status = platform::RegFile::decode(bytes, &text);
        if (status.isOk())
            status = platform::RegFile::importText(*store, text);
        if (!status.isOk())
            f.fail(QStringLiteral("%1%2: %3")
                       .arg(name, status.line() > 0 ? QStringLiteral(", line %1").arg(status.line()) : QString(),
                            status.message()));
        m_s.settings.push_back({text, QStringLiteral("settings file %1").arg(name)});
    }
    // A file may be combined with either "lines" or "text", but "lines" and "text" exclude each
    // other.
    if (r.has("lines") && r.has("text"))
        r.fail(QStringLiteral("give the settings text as \"lines\" or as \"text\", not both"));
    if (r.has("lines")) {
        const JsonReader l = r["lines"];
        QStringList lines;
        for (qsizetype i = 0; i < l.size(); ++i)
            lines << l.at(i).text();
        // Without a header of their own, the lines get one: the file's
        // line n is then lines[n - 2].
        const bool header = !lines.isEmpty()
            && (lines[0].startsWith(QLatin1String("Windows Registry Editor")) || lines[0] == QLatin1String("REGEDIT4"));
        const QString text = (header ? QString() : QStringLiteral("Windows Registry Editor Version 5.00\n"))
            + lines.join(u'\n') + u'\n';
        const platform::Status status = platform::RegFile::importText(*store, text);
        if (!status.isOk()) {
            const int index = status.line() - (header ? 1 : 2);
            if (index >= 0 && index < lines.size())
                l.at(index).fail(status.message());
            l.fail(status.toString());
        }
        m_s.settings.push_back({text, QStringLiteral("settings.lines")});
    }
    if (r.has("text")) {
        const JsonReader t = r["text"];
        const platform::Status status = platform::RegFile::importText(*store, t.text());
        if (!status.isOk())
            t.fail(status.toString());
        // The text is imported exactly as given, with no header added.
        m_s.settings.push_back({t.text(), QStringLiteral("settings.text")});
    }
}

// ---- Host, probe, part -----------------------------------------------------------

void ScenarioParser::host(const JsonReader& r)
{
    r.allowKeys({"language", "commonDataProcess", "commonDataHandle", "lastErrorStatus", "userKey", "machineKey",
                 "machineProperties"});
    // Only the six known keys are copied, each read as a variant with integers as Long.
    for (const auto& p : HostProperties) {
        if (r.has(p[0]))
            m_s.hostProperties.insert(QString::fromLatin1(p[1]), r[p[0]].variant(IntegerKind::Long));
    }
    if (r.has("machineProperties")) {
        const JsonReader m = r["machineProperties"];
        const QJsonObject o = m.object();
        // Machine properties accept any member name. Each value gets a reader whose path is the
        // object's path plus the member name, so a bad value is reported at that member.
        for (auto it = o.begin(); it != o.end(); ++it)
            m_s.machineProperties.insert(it.key(), JsonReader(it.value(), m.path() + u'.' + it.key()).variant(IntegerKind::Long));
    }
}

void ScenarioParser::probe(const JsonReader& r)
{
    r.allowKeys({"name", "activeTip", "tips", "backoff", "analog", "announce"});
    SimProbe& p = m_s.probe;
    if (r.has("name"))
        p.setName(r["name"].text());
    if (r.has("tips")) {
        // Given tips replace the probe's tips entirely. Each tip needs a name, and its a and b
        // default to 0.
        p.clearTips();
        const JsonReader tips = r["tips"];
        for (qsizetype i = 0; i < tips.size(); ++i) {
            const JsonReader t = tips.at(i);
            t.allowKeys({"name", "a", "b"});
            if (!t.has("name"))
                t.fail(QStringLiteral("a tip needs a \"name\""));
            p.setTip({t["name"].text(), t.has("a") ? t["a"].number() : 0, t.has("b") ? t["b"].number() : 0});
        }
        // The first listed tip becomes active; "activeTip", applied after, overrides that choice.
        if (!p.tips().empty())
            p.setActiveTip(p.tips().front().name);
    }
    if (r.has("activeTip"))
        p.setActiveTip(r["activeTip"].text());
    if (r.has("backoff")) {
        const double b = r["backoff"].number();
        // The test rejects 0, negative values and anything above 50; exactly 50 passes.
        if (!(b > 0 && b <= 50))
            r["backoff"].fail(QStringLiteral("the back-off distance must be more than 0 and at most 50 mm"));
        p.setBackoff(b);
    }
    if (r.has("analog"))
        p.setAnalog(r["analog"].boolean());
    if (r.has("announce"))
        m_s.announceProbe = r["announce"].boolean();
}

void ScenarioParser::part(const JsonReader& r)
{
    r.allowKeys({"block", "bore", "sphere"});
    VirtualPart::Geometry& g = m_s.part;
    // Only given members overwrite the geometry, so unset ones keep their defaults.
    if (r.has("block")) {
        const JsonReader b = r["block"];
        b.allowKeys({"corner", "size"});
        if (b.has("corner"))
            g.blockCorner = b["corner"].vec3();
        if (b.has("size"))
            g.blockSize = b["size"].vec3();
    }
    if (r.has("bore")) {
        const JsonReader b = r["bore"];
        b.allowKeys({"center", "diameter"});
        if (b.has("center")) {
            const JsonReader c = b["center"];
            // The bore centre is exactly two numbers, x and y of its axis, not a vec3 like the
            // block and sphere.
            if (c.size() != 2)
                c.fail(QStringLiteral("expected two numbers [x, y]: the bore's axis"));
            g.boreX = c.at(0).number();
            g.boreY = c.at(1).number();
        }
        if (b.has("diameter"))
            g.boreDiameter = b["diameter"].number();
    }
    if (r.has("sphere")) {
        const JsonReader s = r["sphere"];
        s.allowKeys({"center", "diameter"});
        if (s.has("center"))
            g.sphereCenter = s["center"].vec3();
        if (s.has("diameter"))
            g.sphereDiameter = s["diameter"].number();
    }
    // The whole geometry, defaults included, is checked once at the end. A failure is reported on
    // "part" itself, not on one member.
    const platform::Status checked = VirtualPart::check(g);
    const QString why = checked.isOk() ? QString() : checked.message();
    if (!why.isEmpty())
        r.fail(why);
}

// ---- Controller --------------------------------------------------------------------

void ScenarioParser::controller(const JsonReader& r)
{
    r.allowKeys({"completions", "timeScale", "travelSpeed", "scan", "answers"});
    Scenario::Controller& c = m_s.controller;
    if (r.has("completions")) {
        const QString mode = r["completions"].text();
        if (mode != QLatin1String("auto") && mode != QLatin1String("manual"))
            r["completions"].fail(QStringLiteral("expected \"auto\" or \"manual\""));
        c.autoComplete = mode == QLatin1String("auto");
    }
    // A value is stored before it is checked. fail() then leaves parse() returning no Scenario, so
    // the stored value is never used.
    if (r.has("timeScale")) {
        c.timeScale = r["timeScale"].number();
        if (c.timeScale < 0 || c.timeScale > 100)
            r["timeScale"].fail(QStringLiteral("expected a number from 0 to 100"));
    }
    if (r.has("travelSpeed")) {
        c.travelSpeed = r["travelSpeed"].number();
        if (!(c.travelSpeed > 0))
            r["travelSpeed"].fail(QStringLiteral("expected a speed above 0 (mm/s)"));
    }
    // Each given scan field replaces its default in c.scan; fields left out keep theirs.
    if (r.has("scan")) {
        const JsonReader s = r["scan"];
        s.allowKeys({"columns", "rows", "shapePoints", "shapeZ", "batch", "interval"});
        if (s.has("columns"))
            c.scan.columns = s["columns"].integer(1, 1000);
        if (s.has("rows"))
            c.scan.rows = s["rows"].integer(1, 1000);
        if (s.has("shapePoints"))
            c.scan.shapePoints = s["shapePoints"].integer(1, 100000);
        if (s.has("shapeZ"))
            c.scan.shapeZ = s["shapeZ"].number();
        if (s.has("batch"))
            c.scan.batchSize = s["batch"].integer(1, 100000);
        if (s.has("interval"))
            c.scan.batchIntervalMs = s["interval"].integer(0, 10000);
    }
    if (r.has("answers")) {
        // Answer rules keep the order they have in the file.
        const JsonReader a = r["answers"];
        for (qsizetype i = 0; i < a.size(); ++i)
            c.rules.push_back(rule(a.at(i)));
    }
}

SimController::Rule ScenarioParser::rule(const JsonReader& r)
{
    r.allowKeys({"command", "delay", "hold", "status", "statusText", "set", "results", "events", "times"});
    SimController::Rule rule;
    // The command is required. A lone "*" is refused along with the empty text, since it has no
    // prefix before the wildcard.
    if (!r.has("command"))
        r.fail(QStringLiteral("an answer needs the \"command\" it answers (exact text, or a prefix and \"*\")"));
    rule.pattern = r["command"].text();
    if (rule.pattern.isEmpty() || rule.pattern == QLatin1String("*"))
        r["command"].fail(QStringLiteral("the command must not be empty"));
    if (r.has("delay"))
        rule.delayMs = r["delay"].integer(0, 600000);
    if (r.has("hold"))
        rule.hold = r["hold"].boolean();
    if (r.has("times"))
        rule.times = r["times"].integer(1, 1000000);
    // "status" and "statusText" become the result values "S0" (a 16-bit integer) and "S0D". "set"
    // is then read into the same table.
    if (r.has("status"))
        rule.values.insert(QStringLiteral("S0"), Variant(std::int16_t(r["status"].integer(-32768, 32767))));
    if (r.has("statusText"))
        rule.values.insert(QStringLiteral("S0D"), Variant(r["statusText"].text()));
    if (r.has("set"))
        MachineSetup::readValues(r["set"], rule.values);
    if (r.has("results")) {
        const JsonReader res = r["results"];
        for (qsizetype i = 0; i < res.size(); ++i) {
            const JsonReader item = res.at(i);
            // Each result is a triple. For example, [2, 1, 0.5] gives s(2, 1) the value 0.5; both
            // indices must lie in the 16-bit range.
            if (item.size() != 3)
                item.fail(QStringLiteral("expected [i, j, value]: the value of s(i, j)"));
            rule.results.push_back({{item.at(0).integer(-32768, 32767), item.at(1).integer(-32768, 32767)}, item.at(2).number()});
        }
    }
    if (r.has("events")) {
        const JsonReader ev = r["events"];
        for (qsizetype i = 0; i < ev.size(); ++i) {
            const JsonReader e = ev.at(i);
            e.allowKeys({"event", "data"});
            // Each event's number must fit 16 bits; its data is read by eventData().
            rule.events.push_back({std::int16_t(e["event"].integer(-32768, 32767)), e["data"].eventData()});
        }
    }
    return rule;
}

// ---- Operator ------------------------------------------------------------------------

void ScenarioParser::operatorAnswers(const JsonReader& r)
{
    r.allowKeys({"answers"});
    const JsonReader a = r["answers"];
    // Button captions with their codes; matching ignores case, so "yes" and "YES" both give 6.
    static const struct {
        const char* caption;
        int code;
    } captions[] = {{"OK", 1}, {"Cancel", 2}, {"Abort", 3}, {"Retry", 4}, {"Ignore", 5}, {"Yes", 6}, {"No", 7}};
    for (qsizetype i = 0; i < a.size(); ++i) {
        const JsonReader item = a.at(i);
        // A number is taken as the code itself, 0 to 7, without matching a caption.
        if (item.isNumber()) {
            m_s.operatorAnswers << item.integer(0, 7);
            continue;
        }
        const QString caption = item.text();
        int code = -1;
        for (const auto& c : captions) {
            if (caption.compare(QLatin1StringView(c.caption), Qt::CaseInsensitive) == 0)
                code = c.code;
        }
        // code stays -1 when no caption matched, e.g. "Maybe", and that item is refused.
        if (code < 0)
            item.fail(QStringLiteral("expected a button: OK, Cancel, Abort, Retry, Ignore, Yes, No, or its code 0 to 7"));
        m_s.operatorAnswers << code;
    }
}

} // namespace kestrine::sim
