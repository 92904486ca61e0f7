/*
 * Reads a scenario's machine section, or a machine step's body, into a MachineSetup, keeping the
 * defaults for keys left out. Given a field list, read() limits the keys to what a step may change
 * and records each field given, so the step can later apply only those. readValues() checks
 * machine value names against a fixed list and converts their values.
 */
#include "scenario/MachineSetup.h"

#include "scenario/JsonReader.h"
#include "scenario/NameList.h"

namespace kestrine::sim {

namespace {

// The machine values a scenario may set; "s1" differs from "S1" only in
// case, and values are matched without regard to it.
const char* const MachineValueNames[] = {"MpOnLine", "S0", "S0D", "S7", "S8", "s1"};
// The lookup ignores case and returns the list's spelling, so "mponline" is stored as "MpOnLine"
// and "S1" as "s1".
constexpr NameList MachineValues(MachineValueNames);

} // namespace

void MachineSetup::read(const JsonReader& r, MachineSetup& m, QStringList* fields)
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
        m.initializeResult = r["initialize"].variant(JsonReader::IntegerKind::Long);
    if (r.has("online")) {
        m.online = r["online"].boolean();
        note("online");
    }
    if (r.has("warmUp"))
        m.warmUpMs = r["warmUp"].integer(0, 60000);
    if (r.has("ready")) {
        const JsonReader ready = r["ready"];
        // An array of statuses implies ready. A plain true or false sets only the flag and leaves
        // readyStatuses untouched.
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
        readValues(r["values"], m.values);
        note("values");
    }
}

void MachineSetup::readValues(const JsonReader& v, QHash<QString, automation::Variant>& into)
{
    const QJsonObject o = v.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const JsonReader value(it.value(), v.path() + u'.' + it.key());
        const std::optional<QString> name = MachineValues.find(it.key());
        if (!name)
            value.fail(QStringLiteral("the machine data object has no value \"%1\" (expected %2)")
                           .arg(it.key(), MachineValues.text()));
        // insert replaces any earlier value under the same name. Whole numbers become 16-bit where
        // they fit.
        into.insert(*name, value.variant(JsonReader::IntegerKind::Integer));
    }
}

} // namespace kestrine::sim
