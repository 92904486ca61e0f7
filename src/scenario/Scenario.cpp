// Reading scenario files.
//
// The file is parsed with Qt's JSON reader, then walked by a Reader that
// knows the JSON path of the value it stands on; every check that fails
// throws a ParseFailure with that path, which parse() turns into a
// ScenarioError. Nothing outside this file sees the exception.
//
// Settings texts are checked by importing them, in order, into a scratch
// store in a temporary folder: a text that the registry-editor import
// refuses is a fault of the file, reported with its line.
#include "scenario/Scenario.h"

#include "automation/SafeArray.h"
#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "platform/RunFolder.h"
#include "scenario/SimDemo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace kestrine::sim {

using automation::SafeArray;
using automation::Variant;

QString ScenarioError::toString() const
{
    QStringList parts;
    if (!file.isEmpty())
        parts << file;
    if (!place.isEmpty())
        parts << place;
    parts << message;
    return parts.join(QStringLiteral(": "));
}

namespace {

struct ParseFailure {
    QString place;
    QString message;
};

// The members of the agent's automation interface, which host steps may
// call; data port steps call the Msgr... ones.
const char* const AgentMembers[] = {
    "Name", "Initialize", "Terminate", "CommandComplete", "PostDisable", "PostEnable", "MsgrAgentAbort",
    "MsgrAgentComplete", "MsgrAgentStart", "MsgrCommandAbort", "MsgrCommandAbortCurrent", "MsgrSelectTip",
    "MsgrActiveTipInfo", "MsgrCalibrateTip", "MsgrLocateSphere", "MsgrXYZDisplay", "MsgrSaveDatum",
    "MsgrRecallDatum", "MsgrEstablishDatum", "MsgrClearMPError", "MsgrRectangularPattern", "MsgrShape",
    "MsgrQualify", "MsgrNonQualify", "MsgrAbortShape", "MsgrAbortRectangularPattern", "MeasurePoint",
    "InternalSendCommand", "SendTipInfo", "SendPointData", "PointCloudEnd", "PointCloudStart", "PointCloudReset",
    "PointCloudAbort", "InitMachine", "GetUnits", "SetUnits", "GetQualify", "SetQualify", "GetActiveTip",
    "DCCAvailable", "ShowTop", "Loopback", "GetAgentCommand", "GetRepositoryPath", "GetHelpPath",
};

// The members of the simulated peers, which faults may name.
const char* const HostMembers[] = {
    "Language", "CommonDataProcess", "CommonDataHandle", "LastErrorStatus", "UserKey", "MachineKey",
    "ProgramInformationFile", "CommandPost", "CommandAbortCurrent", "CommandPostPriority", "MachineProperty",
    "AgentStart", "AgentComplete", "AgentAbort", "AgentShowTop", "MonitorAttach", "MonitorDetach",
    "MonitorEventPost", "MonitorMessagePost",
};
const char* const MachineMembers[] = {"Initialize", "MpOnLine", "S0", "S0D", "S7", "S8", "s1", "s"};
const char* const DataPortMembers[] = {
    "Initialize", "Terminate", "SendCMMReady", "SendMeasurementResult", "OnKeyDownRCURETURN", "SendTipInfo",
    "SendDatumInfo", "WorkingPlane", "PostEnable", "PostDisable", "TerminateRectangularPattern", "TerminateShape",
    "ResetRectangularPatternScanning", "ResetShapeScanning", "AbortRectangularPattern", "AbortShape",
};
// The monitor's members, which monitor steps may call: methods, then the
// properties a step reads.
const char* const MonitorMethods[] = {"ProcessEvent", "ProcessMessage", "SignalError", "Initialize", "Terminate"};
const char* const MonitorProperties[] = {"ProbeFile", "LastTipCalibrated"};
// The host context properties a step may change while the run goes.
const char* const HostPropertyNames[] = {
    "Language", "CommonDataProcess", "CommonDataHandle", "LastErrorStatus", "UserKey", "MachineKey",
    "ProgramInformationFile",
};
// What a host step names to create a second agent, which is not a member of
// the agent.
const char* const SecondAgentStep = "CreateSecondAgent";
// The machine values a scenario may set; "s1" differs from "S1" only in
// case, and values are matched without regard to it.
const char* const MachineValues[] = {"MpOnLine", "S0", "S0D", "S7", "S8", "s1"};
// The host context properties a scenario may set, with the keys used.
const char* const HostProperties[][2] = {
    {"language", "Language"},
    {"commonDataProcess", "CommonDataProcess"},
    {"commonDataHandle", "CommonDataHandle"},
    {"lastErrorStatus", "LastErrorStatus"},
    {"userKey", "UserKey"},
    {"machineKey", "MachineKey"},
};

template <std::size_t N>
std::optional<QString> findName(const char* const (&names)[N], const QString& name, bool exactCase = false)
{
    for (const char* n : names) {
        if (name.compare(QLatin1StringView(n), exactCase ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(n);
    }
    return std::nullopt;
}

template <std::size_t N>
QString nameList(const char* const (&names)[N])
{
    QStringList all;
    for (const char* n : names)
        all << QString::fromLatin1(n);
    return all.join(QStringLiteral(", "));
}

// How a JSON integer becomes a variant where the file gives no type.
enum class IntegerKind { Long, Integer };

// A JSON value and where it stands in the file.
class Reader {
public:
    Reader(QJsonValue value, QString path) : m_value(std::move(value)), m_path(std::move(path)) {}

    const QString& path() const { return m_path; }
    const QJsonValue& value() const { return m_value; }
    [[noreturn]] void fail(const QString& message) const { throw ParseFailure{m_path, message}; }

    bool isObject() const { return m_value.isObject(); }
    bool isArray() const { return m_value.isArray(); }
    bool isString() const { return m_value.isString(); }
    bool isNumber() const { return m_value.isDouble(); }
    bool isBool() const { return m_value.isBool(); }

    QJsonObject object() const
    {
        if (!m_value.isObject())
            fail(QStringLiteral("expected an object {...}, found %1").arg(kind()));
        return m_value.toObject();
    }
    QJsonArray array() const
    {
        if (!m_value.isArray())
            fail(QStringLiteral("expected an array [...], found %1").arg(kind()));
        return m_value.toArray();
    }
    bool has(const char* key) const { return m_value.isObject() && m_value.toObject().contains(QLatin1StringView(key)); }
    Reader operator[](const char* key) const
    {
        return Reader(object().value(QLatin1StringView(key)), child(QString::fromLatin1(key)));
    }
    Reader at(qsizetype i) const
    {
        return Reader(array().at(i), m_path + QStringLiteral("[%1]").arg(i));
    }
    qsizetype size() const { return array().size(); }

    // Refuses keys the object may not have: a misspelt key is an error, not
    // a setting silently ignored. "comment" is allowed everywhere.
    void allowKeys(std::initializer_list<const char*> keys) const
    {
        const QJsonObject o = object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == QLatin1String("comment"))
                continue;
            bool known = false;
            QStringList names;
            for (const char* k : keys) {
                names << QString::fromLatin1(k);
                known = known || it.key() == QLatin1StringView(k);
            }
            if (!known)
                Reader(it.value(), child(it.key()))
                    .fail(QStringLiteral("unknown key \"%1\" (expected %2)").arg(it.key(), names.join(QStringLiteral(", "))));
        }
    }

    QString text() const
    {
        if (!m_value.isString())
            fail(QStringLiteral("expected text, found %1").arg(kind()));
        return m_value.toString();
    }
    bool boolean() const
    {
        if (!m_value.isBool())
            fail(QStringLiteral("expected true or false, found %1").arg(kind()));
        return m_value.toBool();
    }
    double number() const
    {
        if (!m_value.isDouble())
            fail(QStringLiteral("expected a number, found %1").arg(kind()));
        return m_value.toDouble();
    }
    int integer(long long low, long long high) const
    {
        const double d = number();
        if (d != std::floor(d) || d < double(low) || d > double(high))
            fail(QStringLiteral("expected a whole number from %1 to %2, found %3").arg(low).arg(high).arg(d));
        return int(d);
    }
    Vec3 vec3() const
    {
        if (size() != 3)
            fail(QStringLiteral("expected three numbers [x, y, z]"));
        return {(*this).at(0).number(), (*this).at(1).number(), (*this).at(2).number()};
    }

    QString kind() const
    {
        switch (m_value.type()) {
        case QJsonValue::Null: return QStringLiteral("null");
        case QJsonValue::Bool: return QStringLiteral("a truth value");
        case QJsonValue::Double: return QStringLiteral("a number");
        case QJsonValue::String: return QStringLiteral("text");
        case QJsonValue::Array: return QStringLiteral("an array");
        case QJsonValue::Object: return QStringLiteral("an object");
        case QJsonValue::Undefined: return QStringLiteral("nothing");
        }
        return QStringLiteral("something else");
    }

private:
    QString child(const QString& key) const { return m_path.isEmpty() ? key : m_path + u'.' + key; }

    QJsonValue m_value;
    QString m_path;
};

// A value as a variant: true/false a truth value, a whole number a 32-bit
// (or, for host event data, 16-bit) integer, any other number a double,
// text text, null Null, an array a zero-based array, and an object with one
// key the typed value of the trace format ({"i2": 5}, {"r8": 1}, ...).
Variant typedValue(const Reader& r, IntegerKind integers)
{
    const QJsonValue& v = r.value();
    switch (v.type()) {
    case QJsonValue::Bool: return Variant(v.toBool());
    case QJsonValue::String: return Variant(v.toString());
    case QJsonValue::Null: return Variant::null();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (d == std::floor(d)) {
            if (integers == IntegerKind::Integer && d >= -32768 && d <= 32767)
                return Variant(std::int16_t(d));
            if (d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max())
                return Variant(std::int32_t(d));
        }
        return Variant(d);
    }
    case QJsonValue::Array: {
        const qsizetype n = r.size();
        SafeArray a = SafeArray::oneDim(0, std::int32_t(n) - 1);
        for (qsizetype i = 0; i < n; ++i)
            a.at(std::int32_t(i)) = typedValue(r.at(i), integers);
        return Variant(std::move(a));
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        if (o.size() != 1)
            r.fail(QStringLiteral("a typed value has exactly one key: bool, i2, i4, r8, str, null, empty or missing"));
        const QString type = o.begin().key();
        const Reader inner(o.begin().value(), r.path() + u'.' + type);
        if (type == QLatin1String("bool"))
            return Variant(inner.boolean());
        if (type == QLatin1String("i2"))
            return Variant(std::int16_t(inner.integer(-32768, 32767)));
        if (type == QLatin1String("i4"))
            return Variant(std::int32_t(inner.integer(std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max())));
        if (type == QLatin1String("r8"))
            return Variant(inner.number());
        if (type == QLatin1String("str"))
            return Variant(inner.text());
        if (type == QLatin1String("null"))
            return Variant::null();
        if (type == QLatin1String("empty"))
            return Variant();
        if (type == QLatin1String("missing"))
            return Variant::missing();
        inner.fail(QStringLiteral("unknown type \"%1\" (expected bool, i2, i4, r8, str, null, empty or missing)").arg(type));
    }
    case QJsonValue::Undefined:
        break;
    }
    r.fail(QStringLiteral("expected a value"));
}

// "line L, column C" of a byte offset.
QString lineAndColumn(const QByteArray& text, int offset)
{
    int line = 1, column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text.at(i) == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text.at(i)) & 0xC0) != 0x80) {
            ++column;  // count characters, not the continuation bytes of UTF-8
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

class Parser {
public:
    Parser(Scenario& s, QString baseDir) : m_s(s), m_baseDir(std::move(baseDir)) {}

    void parse(const Reader& root)
    {
        root.allowKeys({"name", "description", "timeout", "settings", "host", "machine", "probe", "part",
                        "controller", "dataport", "operator", "faults", "steps"});
        if (root.has("name"))
            m_s.name = root["name"].text();
        if (root.has("description"))
            m_s.description = root["description"].text();
        if (root.has("timeout"))
            m_s.timeoutMs = root["timeout"].integer(1, 3600 * 1000);
        settings(root.has("settings") ? root["settings"] : Reader(QJsonObject(), QStringLiteral("settings")));
        if (root.has("host"))
            host(root["host"]);
        if (root.has("machine"))
            machine(root["machine"], m_s.machine, nullptr);
        if (root.has("probe"))
            probe(root["probe"]);
        if (root.has("part"))
            part(root["part"]);
        if (root.has("controller"))
            controller(root["controller"]);
        if (root.has("dataport")) {
            const Reader d = root["dataport"];
            d.allowKeys({"initialize"});
            if (d.has("initialize"))
                m_s.dataPortInitializeResult = typedValue(d["initialize"], IntegerKind::Long);
        }
        if (root.has("operator"))
            operatorAnswers(root["operator"]);
        if (root.has("faults")) {
            const Reader f = root["faults"];
            for (qsizetype i = 0; i < f.size(); ++i)
                m_s.faults.push_back(fault(f.at(i)));
        }
        if (!root.has("steps"))
            root.fail(QStringLiteral("no \"steps\": a scenario needs at least one step"));
        const Reader steps = root["steps"];
        for (qsizetype i = 0; i < steps.size(); ++i)
            m_s.steps.push_back(step(steps.at(i)));
    }

private:
    // ---- Settings --------------------------------------------------------------

    void settings(const Reader& r)
    {
        r.allowKeys({"base", "file", "lines", "text"});
        QString base = QStringLiteral("demo");
        if (r.has("base")) {
            base = r["base"].text();
            if (base != QLatin1String("demo") && base != QLatin1String("none"))
                r["base"].fail(QStringLiteral("expected \"demo\" or \"none\""));
        }
        m_s.demoSettings = base == QLatin1String("demo");
        if (m_s.demoSettings)
            m_s.settings.push_back({SimDemo::settingsText(), QStringLiteral("the built-in demo settings")});

        platform::RunFolder scratch(QStringLiteral("sim"));
        if (!scratch.isValid())
            r.fail(QStringLiteral("no temporary folder to check the settings in"));
        const auto store = platform::RegistryStore::open(scratch.filePath(QStringLiteral("check.db")));
        if (!store->isOpen())
            r.fail(QStringLiteral("cannot check the settings: %1").arg(store->error()));
        if (m_s.demoSettings)
            platform::RegFile::importText(*store, SimDemo::settingsText());

        if (r.has("file")) {
            const Reader f = r["file"];
            const QString name = f.text();
            const QString path = QDir(m_baseDir).absoluteFilePath(name);
            // Read and decoded once, as `kestrine reg import` reads a file;
            // the text checked here is the text the run imports.
            QByteArray bytes;
            const platform::RegFileStatus read = platform::RegFile::readFile(path, &bytes);
            if (!read.isOk())
                f.fail(QStringLiteral("cannot read the settings file %1: %2").arg(name, read.message()));
            QString text;
            platform::RegFileStatus status = platform::RegFile::decode(bytes, &text);
            if (status.isOk())
                status = platform::RegFile::importText(*store, text);
            if (!status.isOk())
                f.fail(QStringLiteral("%1%2: %3")
                           .arg(name, status.line() > 0 ? QStringLiteral(", line %1").arg(status.line()) : QString(),
                                status.message()));
            m_s.settings.push_back({text, QStringLiteral("settings file %1").arg(name)});
        }
        if (r.has("lines") && r.has("text"))
            r.fail(QStringLiteral("give the settings text as \"lines\" or as \"text\", not both"));
        if (r.has("lines")) {
            const Reader l = r["lines"];
            QStringList lines;
            for (qsizetype i = 0; i < l.size(); ++i)
                lines << l.at(i).text();
            // Without a header of their own, the lines get one: the file's
            // line n is then lines[n - 2].
            const bool header = !lines.isEmpty()
                && (lines[0].startsWith(QLatin1String("Windows Registry Editor")) || lines[0] == QLatin1String("REGEDIT4"));
            const QString text = (header ? QString() : QStringLiteral("Windows Registry Editor Version 5.00\n"))
                + lines.join(u'\n') + u'\n';
            const platform::RegFileStatus status = platform::RegFile::importText(*store, text);
            if (!status.isOk()) {
                const int index = status.line() - (header ? 1 : 2);
                if (index >= 0 && index < lines.size())
                    l.at(index).fail(status.message());
                l.fail(status.toString());
            }
            m_s.settings.push_back({text, QStringLiteral("settings.lines")});
        }
        if (r.has("text")) {
            const Reader t = r["text"];
            const platform::RegFileStatus status = platform::RegFile::importText(*store, t.text());
            if (!status.isOk())
                t.fail(status.toString());
            m_s.settings.push_back({t.text(), QStringLiteral("settings.text")});
        }
    }

    // ---- Host, machine, probe, part ------------------------------------------

    void host(const Reader& r)
    {
        r.allowKeys({"language", "commonDataProcess", "commonDataHandle", "lastErrorStatus", "userKey", "machineKey",
                     "machineProperties"});
        for (const auto& p : HostProperties) {
            if (r.has(p[0]))
                m_s.hostProperties.insert(QString::fromLatin1(p[1]), typedValue(r[p[0]], IntegerKind::Long));
        }
        if (r.has("machineProperties")) {
            const Reader m = r["machineProperties"];
            const QJsonObject o = m.object();
            for (auto it = o.begin(); it != o.end(); ++it)
                m_s.machineProperties.insert(it.key(), typedValue(Reader(it.value(), m.path() + u'.' + it.key()), IntegerKind::Long));
        }
    }

    // Reads a machine section; `fields` (for steps) receives the names of
    // the fields given.
    void machine(const Reader& r, Scenario::Machine& m, QStringList* fields)
    {
        if (fields)
            r.allowKeys({"online", "ready", "units", "values"});
        else
            r.allowKeys({"initialize", "online", "warmUp", "ready", "units", "values"});
        auto note = [&](const char* f) {
            if (fields)
                *fields << QString::fromLatin1(f);
        };
        if (r.has("initialize"))
            m.initializeResult = typedValue(r["initialize"], IntegerKind::Long);
        if (r.has("online")) {
            m.online = r["online"].boolean();
            note("online");
        }
        if (r.has("warmUp"))
            m.warmUpMs = r["warmUp"].integer(0, 60000);
        if (r.has("ready")) {
            const Reader ready = r["ready"];
            if (ready.isArray()) {
                for (qsizetype i = 0; i < ready.size(); ++i)
                    m.readyStatuses << ready.at(i).text();
                m.ready = true;
            } else {
                m.ready = ready.boolean();
            }
            note("ready");
        }
        if (r.has("units")) {
            const QString units = r["units"].text();
            if (units != QLatin1String("metric") && units != QLatin1String("inch"))
                r["units"].fail(QStringLiteral("expected \"metric\" or \"inch\""));
            m.metric = units == QLatin1String("metric");
            note("units");
        }
        if (r.has("values")) {
            machineValues(r["values"], m.values);
            note("values");
        }
    }

    // Machine data object values by name; whole numbers are 16-bit, as the
    // machine's statuses are.
    void machineValues(const Reader& v, QHash<QString, Variant>& into)
    {
        const QJsonObject o = v.object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            const Reader value(it.value(), v.path() + u'.' + it.key());
            const std::optional<QString> name = findName(MachineValues, it.key());
            if (!name)
                value.fail(QStringLiteral("the machine data object has no value \"%1\" (expected %2)")
                               .arg(it.key(), nameList(MachineValues)));
            into.insert(*name, typedValue(value, IntegerKind::Integer));
        }
    }

    void probe(const Reader& r)
    {
        r.allowKeys({"name", "activeTip", "tips", "backoff", "analog", "announce"});
        SimProbe& p = m_s.probe;
        if (r.has("name"))
            p.setName(r["name"].text());
        if (r.has("tips")) {
            p.clearTips();
            const Reader tips = r["tips"];
            for (qsizetype i = 0; i < tips.size(); ++i) {
                const Reader t = tips.at(i);
                t.allowKeys({"name", "a", "b"});
                if (!t.has("name"))
                    t.fail(QStringLiteral("a tip needs a \"name\""));
                p.setTip({t["name"].text(), t.has("a") ? t["a"].number() : 0, t.has("b") ? t["b"].number() : 0});
            }
            if (!p.tips().empty())
                p.setActiveTip(p.tips().front().name);
        }
        if (r.has("activeTip"))
            p.setActiveTip(r["activeTip"].text());
        if (r.has("backoff")) {
            const double b = r["backoff"].number();
            if (!(b > 0 && b <= 50))
                r["backoff"].fail(QStringLiteral("the back-off distance must be more than 0 and at most 50 mm"));
            p.setBackoff(b);
        }
        if (r.has("analog"))
            p.setAnalog(r["analog"].boolean());
        if (r.has("announce"))
            m_s.announceProbe = r["announce"].boolean();
    }

    void part(const Reader& r)
    {
        r.allowKeys({"block", "bore", "sphere"});
        VirtualPart::Geometry& g = m_s.part;
        if (r.has("block")) {
            const Reader b = r["block"];
            b.allowKeys({"corner", "size"});
            if (b.has("corner"))
                g.blockCorner = b["corner"].vec3();
            if (b.has("size"))
                g.blockSize = b["size"].vec3();
        }
        if (r.has("bore")) {
            const Reader b = r["bore"];
            b.allowKeys({"center", "diameter"});
            if (b.has("center")) {
                const Reader c = b["center"];
                if (c.size() != 2)
                    c.fail(QStringLiteral("expected two numbers [x, y]: the bore's axis"));
                g.boreX = c.at(0).number();
                g.boreY = c.at(1).number();
            }
            if (b.has("diameter"))
                g.boreDiameter = b["diameter"].number();
        }
        if (r.has("sphere")) {
            const Reader s = r["sphere"];
            s.allowKeys({"center", "diameter"});
            if (s.has("center"))
                g.sphereCenter = s["center"].vec3();
            if (s.has("diameter"))
                g.sphereDiameter = s["diameter"].number();
        }
        const QString why = VirtualPart::check(g);
        if (!why.isEmpty())
            r.fail(why);
    }

    // ---- Controller --------------------------------------------------------------

    void controller(const Reader& r)
    {
        r.allowKeys({"completions", "timeScale", "travelSpeed", "scan", "answers"});
        Scenario::Controller& c = m_s.controller;
        if (r.has("completions")) {
            const QString mode = r["completions"].text();
            if (mode != QLatin1String("auto") && mode != QLatin1String("manual"))
                r["completions"].fail(QStringLiteral("expected \"auto\" or \"manual\""));
            c.autoComplete = mode == QLatin1String("auto");
        }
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
        if (r.has("scan")) {
            const Reader s = r["scan"];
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
            const Reader a = r["answers"];
            for (qsizetype i = 0; i < a.size(); ++i)
                c.rules.push_back(rule(a.at(i)));
        }
    }

    SimController::Rule rule(const Reader& r)
    {
        r.allowKeys({"command", "delay", "hold", "status", "statusText", "set", "results", "events", "times"});
        SimController::Rule rule;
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
        if (r.has("status"))
            rule.values.insert(QStringLiteral("S0"), Variant(std::int16_t(r["status"].integer(-32768, 32767))));
        if (r.has("statusText"))
            rule.values.insert(QStringLiteral("S0D"), Variant(r["statusText"].text()));
        if (r.has("set"))
            machineValues(r["set"], rule.values);
        if (r.has("results")) {
            const Reader res = r["results"];
            for (qsizetype i = 0; i < res.size(); ++i) {
                const Reader item = res.at(i);
                if (item.size() != 3)
                    item.fail(QStringLiteral("expected [i, j, value]: the value of s(i, j)"));
                rule.results.push_back({{item.at(0).integer(-32768, 32767), item.at(1).integer(-32768, 32767)}, item.at(2).number()});
            }
        }
        if (r.has("events")) {
            const Reader ev = r["events"];
            for (qsizetype i = 0; i < ev.size(); ++i) {
                const Reader e = ev.at(i);
                e.allowKeys({"event", "data"});
                rule.events.push_back({std::int16_t(e["event"].integer(-32768, 32767)), eventData(e["data"])});
            }
        }
        return rule;
    }

    Variant eventData(const Reader& r)
    {
        if (!r.isArray())
            r.fail(QStringLiteral("host event data is an array, such as [4, \"T1\"]"));
        return typedValue(r, IntegerKind::Integer);
    }

    // ---- Operator and faults -------------------------------------------------------

    void operatorAnswers(const Reader& r)
    {
        r.allowKeys({"answers"});
        const Reader a = r["answers"];
        static const struct {
            const char* caption;
            int code;
        } captions[] = {{"OK", 1}, {"Cancel", 2}, {"Abort", 3}, {"Retry", 4}, {"Ignore", 5}, {"Yes", 6}, {"No", 7}};
        for (qsizetype i = 0; i < a.size(); ++i) {
            const Reader item = a.at(i);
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
            if (code < 0)
                item.fail(QStringLiteral("expected a button: OK, Cancel, Abort, Retry, Ignore, Yes, No, or its code 0 to 7"));
            m_s.operatorAnswers << code;
        }
    }

    Scenario::Fault fault(const Reader& r)
    {
        r.allowKeys({"object", "member", "number", "source", "description", "times"});
        Scenario::Fault f;
        const QString object = r["object"].text();
        std::optional<QString> member;
        const QString name = r["member"].text();
        if (object == QLatin1String("host")) {
            f.object = Scenario::Fault::Object::Host;
            member = findName(HostMembers, name);
            if (!member)
                r["member"].fail(QStringLiteral("the host context has no member \"%1\" (expected %2)").arg(name, nameList(HostMembers)));
        } else if (object == QLatin1String("machine")) {
            f.object = Scenario::Fault::Object::Machine;
            // "s" and "s1" differ only by a letter, and "S0" and "s" do not
            // clash: the case of the machine's names counts here.
            member = findName(MachineMembers, name, true);
            if (!member)
                member = findName(MachineMembers, name);
            if (!member)
                r["member"].fail(QStringLiteral("the machine data object has no member \"%1\" (expected %2)").arg(name, nameList(MachineMembers)));
        } else if (object == QLatin1String("dataport")) {
            f.object = Scenario::Fault::Object::DataPort;
            member = findName(DataPortMembers, name);
            if (!member)
                r["member"].fail(QStringLiteral("the data port has no member \"%1\" (expected %2)").arg(name, nameList(DataPortMembers)));
        } else {
            r["object"].fail(QStringLiteral("expected \"host\", \"machine\" or \"dataport\""));
        }
        f.member = *member;
        f.number = r.has("number") ? r["number"].integer(std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max())
                                   : 5000;
        f.source = r.has("source") ? r["source"].text() : QStringLiteral("Simulated.%1").arg(f.member);
        f.description = r.has("description") ? r["description"].text() : QStringLiteral("injected fault");
        if (r.has("times")) {
            const Reader t = r["times"];
            if (t.isString() && t.text() == QLatin1String("always"))
                f.times = -1;
            else
                f.times = t.integer(1, 1000000);
        }
        return f;
    }

    // ---- Steps --------------------------------------------------------------------------

    Scenario::Step step(const Reader& r)
    {
        using Kind = Scenario::Step::Kind;
        static const struct {
            const char* key;
            Kind kind;
        } kinds[] = {{"note", Kind::Note},   {"wait", Kind::Wait},         {"waitFor", Kind::WaitFor},
                     {"host", Kind::Host},   {"dataport", Kind::DataPort}, {"event", Kind::Event},
                     {"touch", Kind::Touch}, {"touches", Kind::Touch},     {"complete", Kind::Complete},
                     {"machine", Kind::Machine}, {"fault", Kind::Fault},   {"expect", Kind::Expect},
                     {"settings", Kind::Settings}, {"hostProperty", Kind::HostProperty},
                     {"monitor", Kind::Monitor}};
        Scenario::Step s;
        s.path = r.path();
        const QJsonObject o = r.object();
        QString key;
        for (const auto& k : kinds) {
            if (!o.contains(QLatin1StringView(k.key)))
                continue;
            if (!key.isEmpty())
                r.fail(QStringLiteral("a step does one thing: \"%1\" and \"%2\" in one step").arg(key, QLatin1StringView(k.key)));
            key = QString::fromLatin1(k.key);
            s.kind = k.kind;
        }
        if (key.isEmpty())
            r.fail(QStringLiteral("a step needs one of: note, wait, waitFor, host, dataport, event, touch, touches, "
                                  "complete, machine, fault, expect, settings, hostProperty, monitor"));
        const Reader body = r[key.toLatin1().constData()];

        switch (s.kind) {
        case Kind::Note:
        case Kind::Wait:
        case Kind::Complete:
        case Kind::Machine:
        case Kind::Fault:
        case Kind::Expect:
        case Kind::Settings:
        case Kind::HostProperty:
            r.allowKeys({key.toLatin1().constData(), "at", "after"});
            break;
        case Kind::SecondAgent:  // made from a host step below
            break;
        case Kind::WaitFor:
        case Kind::Event:
        case Kind::Touch:
            r.allowKeys({key.toLatin1().constData(), "at", "after", "timeout", "data"});
            if (s.kind != Kind::Event && r.has("data"))
                r["data"].fail(QStringLiteral("only an \"event\" step has \"data\""));
            break;
        case Kind::Host:
        case Kind::DataPort:
            r.allowKeys({key.toLatin1().constData(), "at", "after", "timeout", "args", "async", "returns", "error"});
            break;
        case Kind::Monitor:
            r.allowKeys({key.toLatin1().constData(), "at", "after", "timeout", "args", "returns", "error"});
            break;
        }
        if (r.has("at"))
            s.atMs = r["at"].integer(0, 3600 * 1000);
        if (r.has("after"))
            s.afterMs = r["after"].integer(0, 3600 * 1000);
        if (r.has("timeout"))
            s.timeoutMs = r["timeout"].integer(1, 3600 * 1000);

        switch (s.kind) {
        case Kind::Note:
            s.text = body.text();
            break;
        case Kind::Wait:
            s.count = body.integer(0, 3600 * 1000);
            break;
        case Kind::WaitFor:
            waitFor(body, s);
            break;
        case Kind::Host:
        case Kind::DataPort:
            call(r, body, s);
            break;
        case Kind::Event:
            s.event = std::int16_t(body.integer(-32768, 32767));
            if (!r.has("data"))
                r.fail(QStringLiteral("an event step needs its \"data\" array"));
            s.data = eventData(r["data"]);
            break;
        case Kind::Touch:
            if (key == QLatin1String("touches")) {
                const int n = body.integer(1, 10000);
                s.touches = VirtualPart(m_s.part).touchPlan(n);
            } else {
                touch(body, s);
            }
            break;
        case Kind::Complete:
            if (body.isString()) {
                if (body.text() != QLatin1String("next"))
                    body.fail(QStringLiteral("expected \"next\" or a number of commands"));
                s.count = 1;
            } else {
                s.count = body.integer(1, 100000);
            }
            break;
        case Kind::Machine:
            machine(body, s.machine, &s.machineFields);
            if (s.machineFields.isEmpty())
                body.fail(QStringLiteral("say what changes: online, ready, units or values"));
            break;
        case Kind::Fault:
            s.fault = fault(body);
            break;
        case Kind::Expect:
            expect(body, s.expect);
            break;
        case Kind::Settings:
            settingsStep(body, s);
            break;
        case Kind::HostProperty:
            hostProperty(body, s);
            break;
        case Kind::Monitor:
            monitorCall(r, body, s);
            break;
        case Kind::SecondAgent:
            break;
        }
        return s;
    }

    // Settings changed while the run goes: registry-editor text (with or
    // without its header), its lines, or a file beside the scenario. Checked
    // on its own in a scratch store, as the run imports it over what the
    // store holds then.
    void settingsStep(const Reader& body, Scenario::Step& s)
    {
        QString text;
        Reader at = body;
        if (body.isString()) {
            text = body.text();
            s.settingsPlace = body.path();
        } else {
            body.allowKeys({"file", "lines"});
            if (body.has("file") == body.has("lines"))
                body.fail(QStringLiteral("give registry-editor text, {\"file\": \"name.reg\"} or {\"lines\": [...]}"));
            if (body.has("file")) {
                at = body["file"];
                const QString name = at.text();
                QByteArray bytes;
                platform::RegFileStatus status = platform::RegFile::readFile(QDir(m_baseDir).absoluteFilePath(name), &bytes);
                if (status.isOk())
                    status = platform::RegFile::decode(bytes, &text);
                if (!status.isOk())
                    at.fail(QStringLiteral("cannot read the settings file %1: %2").arg(name, status.message()));
                s.settingsPlace = QStringLiteral("%1 (%2)").arg(at.path(), name);
            } else {
                at = body["lines"];
                QStringList lines;
                for (qsizetype i = 0; i < at.size(); ++i)
                    lines << at.at(i).text();
                text = lines.join(u'\n');
                s.settingsPlace = at.path();
            }
        }
        const bool header = text.startsWith(QLatin1String("Windows Registry Editor")) || text.startsWith(QLatin1String("REGEDIT4"));
        if (!header)
            text = QStringLiteral("Windows Registry Editor Version 5.00\n") + text;
        if (!text.endsWith(u'\n'))
            text += u'\n';
        platform::RunFolder scratch(QStringLiteral("sim"));
        if (!scratch.isValid())
            at.fail(QStringLiteral("no temporary folder to check the settings in"));
        const auto store = platform::RegistryStore::open(scratch.filePath(QStringLiteral("check.db")));
        if (!store->isOpen())
            at.fail(QStringLiteral("cannot check the settings: %1").arg(store->error()));
        const platform::RegFileStatus status = platform::RegFile::importText(*store, text);
        if (!status.isOk()) {
            // Lines are counted as written, the header we added left out.
            const int line = status.line() - (header ? 0 : 1);
            at.fail(line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(status.message()) : status.toString());
        }
        s.settingsText = text;
    }

    void hostProperty(const Reader& body, Scenario::Step& s)
    {
        body.allowKeys({"name", "value"});
        if (!body.has("name") || !body.has("value"))
            body.fail(QStringLiteral("say which property and its new value: {\"name\": \"Language\", \"value\": 1031}"));
        const QString name = body["name"].text();
        const std::optional<QString> known = findName(HostPropertyNames, name);
        if (!known)
            body["name"].fail(QStringLiteral("the host context has no property \"%1\" (expected %2)")
                                  .arg(name, nameList(HostPropertyNames)));
        s.text = *known;
        s.value = typedValue(body["value"], IntegerKind::Long);
    }

    // Any member of the monitor, with any arguments: the host may send it
    // events it did not register for.
    void monitorCall(const Reader& r, const Reader& body, Scenario::Step& s)
    {
        const QString member = body.text();
        std::optional<QString> known = findName(MonitorMethods, member);
        if (!known) {
            known = findName(MonitorProperties, member);
            s.property = known.has_value();
        }
        if (!known)
            body.fail(QStringLiteral("the monitor has no member \"%1\" (expected %2, %3)")
                          .arg(member, nameList(MonitorMethods), nameList(MonitorProperties)));
        s.text = *known;
        if (r.has("args")) {
            if (s.property)
                r["args"].fail(QStringLiteral("%1 is a property: it takes no arguments").arg(*known));
            const Reader a = r["args"];
            // Whole numbers are 16-bit where they fit, as the host's event
            // numbers and event data are.
            for (qsizetype i = 0; i < a.size(); ++i)
                s.args.push_back(a.at(i).isArray() ? eventData(a.at(i)) : typedValue(a.at(i), IntegerKind::Integer));
        }
        if (r.has("returns"))
            s.expectResult = typedValue(r["returns"], IntegerKind::Long);
        if (r.has("error"))
            s.expectError = r["error"].integer(std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max());
    }

    void waitFor(const Reader& body, Scenario::Step& s)
    {
        using C = Scenario::Step::Condition;
        static const struct {
            const char* name;
            C condition;
            bool counted;
        } conditions[] = {
            {"ready", C::Ready, false},         {"measuring", C::Measuring, false},
            {"idle", C::Idle, false},           {"online", C::Online, false},
            {"agentComplete", C::AgentComplete, false},
            {"results", C::Results, true},      {"scanPoints", C::ScanPoints, true},
            {"scans", C::Scans, true},          {"calibrations", C::Calibrations, true},
            {"questions", C::Questions, true},  {"touches", C::Touches, true},
            {"command", C::Command, false},
        };
        QString name;
        Reader value = body;
        if (body.isString()) {
            name = body.text();
        } else {
            const QJsonObject o = body.object();
            if (o.size() != 1)
                body.fail(QStringLiteral("wait for one thing, such as {\"results\": 10}"));
            name = o.begin().key();
            value = body[name.toLatin1().constData()];
        }
        for (const auto& c : conditions) {
            if (name != QLatin1StringView(c.name))
                continue;
            s.condition = c.condition;
            if (c.condition == C::Command) {
                if (body.isString())
                    body.fail(QStringLiteral("say which command: {\"command\": \"AG CALIBRATE_TIP\"}"));
                s.text = value.text();
            } else if (c.counted) {
                if (body.isString())
                    body.fail(QStringLiteral("say how many: {\"%1\": 1}").arg(name));
                s.count = value.integer(0, 100000000);
            } else if (!body.isString()) {
                value.fail(QStringLiteral("\"%1\" takes no count; write \"waitFor\": \"%1\"").arg(name));
            }
            return;
        }
        QStringList names;
        for (const auto& c : conditions)
            names << QString::fromLatin1(c.name);
        body.fail(QStringLiteral("cannot wait for \"%1\" (expected %2)").arg(name, names.join(QStringLiteral(", "))));
    }

    void call(const Reader& r, const Reader& body, Scenario::Step& s)
    {
        const QString member = body.text();
        if (s.kind == Scenario::Step::Kind::Host && member.compare(QLatin1StringView(SecondAgentStep), Qt::CaseInsensitive) == 0) {
            if (r.has("args"))
                r["args"].fail(QStringLiteral("the second agent is initialized with the host context; no \"args\""));
            if (r.has("async") || r.has("error"))
                r.fail(QStringLiteral("%1 takes only \"returns\" (what Initialize returns)").arg(QLatin1StringView(SecondAgentStep)));
            s.kind = Scenario::Step::Kind::SecondAgent;
            s.text = QString::fromLatin1(SecondAgentStep);
            if (r.has("returns"))
                s.expectResult = typedValue(r["returns"], IntegerKind::Integer);
            return;
        }
        const std::optional<QString> known = findName(AgentMembers, member);
        if (!known)
            body.fail(QStringLiteral("the agent has no member \"%1\"").arg(member));
        if (s.kind == Scenario::Step::Kind::DataPort && !known->startsWith(QLatin1String("Msgr")))
            body.fail(QStringLiteral("the data port calls the agent's Msgr... members; \"%1\" is a host call").arg(*known));
        if (known->compare(QLatin1String("Initialize")) == 0)
            body.fail(QStringLiteral("the run initializes the agent itself, before the first step"));
        s.text = *known;
        if (r.has("args")) {
            const Reader a = r["args"];
            for (qsizetype i = 0; i < a.size(); ++i)
                s.args.push_back(typedValue(a.at(i), IntegerKind::Long));
        }
        if (r.has("async"))
            s.async = r["async"].boolean();
        if (r.has("returns"))
            s.expectResult = typedValue(r["returns"], IntegerKind::Long);
        if (r.has("error"))
            s.expectError = r["error"].integer(std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max());
        if (s.async && (s.expectResult || s.expectError))
            r.fail(QStringLiteral("an \"async\" call is not waited for: it cannot expect a result (\"returns\") or an \"error\""));
    }

    void touch(const Reader& body, Scenario::Step& s)
    {
        using F = VirtualPart::Feature;
        const VirtualPart part(m_s.part);
        if (body.isString()) {
            const auto f = VirtualPart::featureByName(body.text());
            if (!f)
                body.fail(QStringLiteral("no feature \"%1\" (expected top, front, back, left, right, bore or sphere)").arg(body.text()));
            s.touches = {part.centerOf(*f)};
            return;
        }
        body.allowKeys({"feature", "x", "y", "z", "angle", "polar", "azimuth", "at", "backoff"});
        if (body.has("backoff")) {
            const double b = body["backoff"].number();
            if (!(b > 0 && b <= 50))
                body["backoff"].fail(QStringLiteral("the back-off distance must be more than 0 and at most 50 mm"));
            s.backoff = b;
        }
        if (body.has("at")) {
            if (body.has("feature"))
                body.fail(QStringLiteral("give either \"at\" (any point, taken to the nearest surface) or a \"feature\""));
            s.touches = {part.nearest(body["at"].vec3())};
            return;
        }
        if (!body.has("feature"))
            body.fail(QStringLiteral("say where to touch: a \"feature\" with its position, or \"at\": [x, y, z]"));
        const QString name = body["feature"].text();
        const auto f = VirtualPart::featureByName(name);
        if (!f)
            body["feature"].fail(QStringLiteral("no feature \"%1\" (expected top, front, back, left, right, bore or sphere)").arg(name));
        // Each feature's two parameters, and where they default to.
        const SurfacePoint center = part.centerOf(*f);
        const char* keys[2] = {"x", "y"};
        double defaults[2] = {center.point.x, center.point.y};
        switch (*f) {
        case F::Top: break;
        case F::Front:
        case F::Back: keys[1] = "z"; defaults[1] = center.point.z; break;
        case F::Left:
        case F::Right: keys[0] = "y"; keys[1] = "z"; defaults[0] = center.point.y; defaults[1] = center.point.z; break;
        case F::Bore: keys[0] = "angle"; keys[1] = "z"; defaults[0] = 0; defaults[1] = center.point.z; break;
        case F::Sphere: keys[0] = "polar"; keys[1] = "azimuth"; defaults[0] = 0; defaults[1] = 0; break;
        }
        for (const char* k : {"x", "y", "z", "angle", "polar", "azimuth"}) {
            if (body.has(k) && qstrcmp(k, keys[0]) != 0 && qstrcmp(k, keys[1]) != 0)
                body[k].fail(QStringLiteral("the %1 is placed by \"%2\" and \"%3\"")
                                 .arg(VirtualPart::featureName(*f), QLatin1StringView(keys[0]), QLatin1StringView(keys[1])));
        }
        const double u = body.has(keys[0]) ? body[keys[0]].number() : defaults[0];
        const double v = body.has(keys[1]) ? body[keys[1]].number() : defaults[1];
        const std::optional<SurfacePoint> point = part.at(*f, u, v);
        if (!point)
            body.fail(QStringLiteral("not on the %1: %2").arg(VirtualPart::featureName(*f), part.whyNotOn(*f, u, v)));
        s.touches = {*point};
    }

    void expect(const Reader& r, Scenario::Expectations& e)
    {
        r.allowKeys({"results", "scanPoints", "questions", "ready", "agentComplete", "completionErrors", "touches",
                     "calibrations", "aborted", "metric", "measuring", "commands", "tipName", "tipRadius", "datumInfo",
                     "workingPlane", "programInformationFile"});
        auto count = [&](const char* key, std::optional<int>& out) {
            if (r.has(key))
                out = r[key].integer(0, 100000000);
        };
        count("results", e.results);
        count("scanPoints", e.scanPoints);
        count("questions", e.questions);
        count("ready", e.ready);
        count("agentComplete", e.agentComplete);
        count("completionErrors", e.completionErrors);
        count("touches", e.touches);
        count("calibrations", e.calibrations);
        if (r.has("aborted"))
            e.aborted = r["aborted"].boolean();
        if (r.has("metric"))
            e.metric = r["metric"].boolean();
        if (r.has("measuring"))
            e.measuring = r["measuring"].boolean();
        if (r.has("commands")) {
            const Reader c = r["commands"];
            QStringList commands;
            for (qsizetype i = 0; i < c.size(); ++i)
                commands << c.at(i).text();
            e.commands = commands;
        }
        if (r.has("tipName"))
            e.tipName = r["tipName"].text();
        if (r.has("tipRadius"))
            e.tipRadius = r["tipRadius"].number();
        if (r.has("datumInfo"))
            e.datumInfo = r["datumInfo"].text();
        if (r.has("workingPlane"))
            e.workingPlane = r["workingPlane"].integer(-32768, 32767);
        if (r.has("programInformationFile"))
            e.programInformationFile = r["programInformationFile"].text();
    }

    Scenario& m_s;
    QString m_baseDir;
};

} // namespace

std::optional<Scenario> Scenario::parse(const QByteArray& json, const QString& origin, const QString& baseDir,
                                        ScenarioError* error)
{
    QJsonParseError syntax;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &syntax);
    if (syntax.error != QJsonParseError::NoError) {
        if (error)
            // Qt's offset lies just past the character it stumbled on.
            *error = {origin, lineAndColumn(json, std::max(syntax.offset - 1, 0)),
                      QStringLiteral("not valid JSON: ") + syntax.errorString()};
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error)
            *error = {origin, QString(), QStringLiteral("a scenario is a JSON object {...}")};
        return std::nullopt;
    }
    Scenario s;
    s.origin = origin;
    try {
        Parser(s, baseDir).parse(Reader(doc.object(), QString()));
    } catch (const ParseFailure& f) {
        if (error)
            *error = {origin, f.place, f.message};
        return std::nullopt;
    }
    if (s.name.isEmpty())
        s.name = QFileInfo(origin).completeBaseName();
    return s;
}

std::optional<Scenario> Scenario::load(const QString& path, ScenarioError* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = {path, QString(), QStringLiteral("cannot read the file: ") + file.errorString()};
        return std::nullopt;
    }
    // Read one byte past the limit: a file that grows while read, or a
    // device without a size, is refused as well.
    const QByteArray json = file.read(MaxFileBytes + 1);
    if (json.size() > MaxFileBytes) {
        if (error)
            *error = {path, QString(), QStringLiteral("the file is larger than %1 MiB; a scenario file is at most %1 MiB")
                                           .arg(MaxFileBytes / (1024 * 1024))};
        return std::nullopt;
    }
    return parse(json, path, QFileInfo(path).absolutePath(), error);
}

Scenario Scenario::demo()
{
    ScenarioError error;
    std::optional<Scenario> s = parse(SimDemo::scenarioJson(), QStringLiteral("built-in demo"), QDir::currentPath(), &error);
    // The demo is part of the program and tested; it always parses.
    Q_ASSERT_X(s, "Scenario::demo", qPrintable(error.toString()));
    return s ? std::move(*s) : Scenario{};
}

} // namespace kestrine::sim
