/*
 * Reads a step that sets one host context property, checking its name against a fixed list.
 * Running it logs the change, sets the property on the simulated host and finishes at once.
 */
#include "scenario/HostPropertyStep.h"

#include "scenario/NameList.h"
#include "scenario/RunContext.h"
#include "scenario/StepSource.h"
#include "sim/SimHost.h"

namespace kestrine::sim {

namespace {

// The host context properties a step may change while the run goes.
const char* const HostPropertyNames[] = {
    "Language", "CommonDataProcess", "CommonDataHandle", "LastErrorStatus", "UserKey", "MachineKey",
    "ProgramInformationFile",
};
// find returns the name as listed here, which is what the step stores; text lists all names for
// error messages.
constexpr NameList HostProperties(HostPropertyNames);

} // namespace

HostPropertyStep HostPropertyStep::read(const StepSource& src)
{
    const JsonReader& body = src.body;
    body.allowKeys({"name", "value"});
    if (!body.has("name") || !body.has("value"))
        body.fail(QStringLiteral("say which property and its new value: {\"name\": \"Language\", \"value\": 1031}"));
    const QString name = body["name"].text();
    const std::optional<QString> known = HostProperties.find(name);
    // An unknown name fails reading, so the dereference below happens only for a listed name.
    if (!known)
        body["name"].fail(QStringLiteral("the host context has no property \"%1\" (expected %2)").arg(name, HostProperties.text()));
    // Whole numbers in the value are read as IntegerKind::Long, e.g. 1031 for Language.
    return {*known, body["value"].variant(JsonReader::IntegerKind::Long)};
}

QString HostPropertyStep::label() const
{
    return QStringLiteral("hostProperty ") + name;
}

void HostPropertyStep::run(RunContext& run, const ScenarioStep&) const
{
    run.transcript().line(QStringLiteral("host"), QStringLiteral("property %1 = %2").arg(name, Transcript::valueText(value)));
    run.rig().h().setProperty(name, value);
    run.scheduler().finishStep();
}

} // namespace kestrine::sim
