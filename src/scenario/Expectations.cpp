/*
 * Reads an "expect" body into optional fields and checks them against the live run. Each present
 * field is compared with a counter or last-seen value from the simulated data port, host,
 * controller or agent, and each mismatch becomes one text. Absent fields are skipped. For a remote
 * agent the units come from its diagnostics object over the bus, the only check here whose reading
 * can itself fail.
 */
#include "scenario/Expectations.h"

#include "agent/Agent.h"
#include "agent/AgentDiagnostics.h"
#include "automation/AutomationError.h"
#include "bus/ObjectBroker.h"
#include "bus/RemoteObject.h"
#include "scenario/JsonReader.h"
#include "scenario/RunContext.h"
#include "scenario/Transcript.h"
#include "sim/SimController.h"
#include "sim/SimDataPort.h"
#include "sim/SimHost.h"

#include <cmath>

namespace kestrine::sim {

using automation::AutomationError;
using automation::Variant;

namespace {

// With the agent in another process its units are read from the server's
// diagnostics object (the live agent's state); a wrong or unreadable answer
// says why in `why`.
std::optional<bool> remoteMetric(const HostAgents::HostAgent* hostAgent, QString* why)
{
    // The cast succeeds only for a proxy; a local agent or no host agent gives the "no agent in
    // the server" text.
    const auto* proxy = hostAgent ? dynamic_cast<const automation::RemoteObject*>(hostAgent->ref.get()) : nullptr;
    automation::ObjectBroker* broker = automation::ObjectBroker::processBroker();
    if (!proxy || !broker) {
        *why = QStringLiteral("the agent's units cannot be read: the host has no agent in the server");
        return std::nullopt;
    }
    try {
        // Imported by the proxy's bus name and the diagnostics path each time the check runs.
        const automation::ObjectRef diagnostics
            = broker->importObject(QString(), proxy->busName(), QString::fromLatin1(AgentDiagnostics::Path));
        const QString units = diagnostics->get(u"Units").toString();
        // Any other answer, an empty one too, means no live agent; otherwise the result is true
        // for "Metric" and false for "Inch".
        if (units == QLatin1String("Metric") || units == QLatin1String("Inch"))
            return units == QLatin1String("Metric");
        *why = QStringLiteral("the agent's units cannot be read: the server has no live agent");
    } catch (const AutomationError& e) {
        *why = QStringLiteral("the agent's units cannot be read from the server: error %1 (%2)").arg(e.number()).arg(e.description());
    }
    return std::nullopt;
}

} // namespace

Expectations Expectations::read(const JsonReader& r)
{
    // Keys outside this list fail reading.
    r.allowKeys({"results", "scanPoints", "questions", "ready", "agentComplete", "completionErrors", "touches",
                 "calibrations", "aborted", "metric", "measuring", "commands", "tipName", "tipRadius", "datumInfo",
                 "workingPlane", "programInformationFile"});
    Expectations e;
    // All counts share the range 0..100000000, so a negative count fails reading.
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
        const JsonReader c = r["commands"];
        // Each entry must be text; the order is kept because unmet matches the entries in
        // sequence.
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
    return e;
}

QStringList Expectations::unmet(const RunContext& run) const
{
    const Expectations& e = *this;
    QStringList wrong;
    // Compares only when the key was given; the text puts the actual value before the expected
    // one, e.g. "touches 3, expected 4".
    auto count = [&](const char* what, const std::optional<int>& expected, int actual) {
        if (expected && *expected != actual)
            wrong << QStringLiteral("%1 %2, expected %3").arg(QLatin1StringView(what)).arg(actual).arg(*expected);
    };
    const SimHost& host = run.rig().h();
    const SimDataPort& port = run.rig().d();
    const SimController& controller = run.controller();
    count("measured points", e.results, run.measured());
    count("scan points", e.scanPoints, run.scanPoints());
    count("operator questions", e.questions, run.questionCount());
    count("SendCMMReady", e.ready, port.readyCount());
    count("AgentComplete", e.agentComplete, host.agentCompleteCount());
    count("completion errors", e.completionErrors, host.completionErrors());
    count("touches", e.touches, controller.touchCount());
    count("tip calibrations", e.calibrations, controller.calibrations());
    // Only the last AgentComplete argument is checked, so an earlier, different one does not
    // count.
    if (e.aborted) {
        const auto args = host.agentCompleteArgs();
        if (args.empty())
            wrong << QStringLiteral("no AgentComplete yet");
        else if (args.back() != Variant(*e.aborted))
            wrong << QStringLiteral("AgentComplete(%1), expected %2").arg(Transcript::valueText(args.back()),
                                                                         *e.aborted ? QStringLiteral("True") : QStringLiteral("False"));
    }
    const HostAgents::HostAgent* hostAgent = run.agents().hostAgent();
    const Agent* agent = hostAgent ? hostAgent->local : nullptr;
    if (e.metric) {
        std::optional<bool> metric;
        QString why;
        // A failed remote read fills why, and that text replaces the comparison. Locally with no
        // agent, metric stays empty and nothing is reported.
        if (run.remote())
            metric = remoteMetric(hostAgent, &why);
        else if (agent)
            metric = agent->isMetric();
        if (!why.isEmpty())
            wrong << why;
        else if (metric && *metric != *e.metric)
            wrong << QStringLiteral("the agent's units are %1").arg(*metric ? QStringLiteral("metric") : QStringLiteral("inch"));
    }
    // A nonzero measureCommand means a measure command is waiting.
    if (e.measuring && (controller.measureCommand() != 0) != *e.measuring)
        wrong << (*e.measuring ? QStringLiteral("no measure command waits") : QStringLiteral("a measure command waits"));
    if (e.commands) {
        const QStringList posted = host.postedTexts();
        qsizetype at = 0;
        for (const QString& c : *e.commands) {
            // The search resumes after the previous match, so ["A","B"] is met by posted A, X, B
            // but not by B, A; the first one missing ends the check.
            const qsizetype found = posted.indexOf(c, at);
            if (found < 0) {
                wrong << QStringLiteral("command \"%1\" not posted (in that order)").arg(c);
                break;
            }
            at = found + 1;
        }
    }
    const auto& tips = port.tipInfos();
    if (e.tipName && (tips.empty() || tips.back().name != Variant(*e.tipName)))
        wrong << QStringLiteral("last tip information %1, expected \"%2\"")
                     .arg(tips.empty() ? QStringLiteral("none") : Transcript::valueText(tips.back().name), *e.tipName);
    if (e.tipRadius) {
        // NaN remains when no tip was heard or its radius does not convert. Comparisons with NaN
        // are false, so the negated test below reports it.
        double radius = std::nan("");
        try {
            if (!tips.empty())
                radius = tips.back().radius.toDouble();
        } catch (const AutomationError&) {
        }
        // The tolerance is 1e-9 scaled by the expected value, and never below 1e-9 absolute; e.g.
        // an expected 2.5 allows a difference of 2.5e-9.
        if (!(std::abs(radius - *e.tipRadius) <= 1e-9 * std::max(1.0, std::abs(*e.tipRadius))))
            wrong << QStringLiteral("last tip radius %1, expected %2").arg(radius).arg(*e.tipRadius);
    }
    const auto& datums = port.datumInfos();
    if (e.datumInfo && (datums.empty() || datums.back() != Variant(*e.datumInfo)))
        wrong << QStringLiteral("last datum information %1, expected \"%2\"")
                     .arg(datums.empty() ? QStringLiteral("none") : Transcript::valueText(datums.back()), *e.datumInfo);
    const auto& planes = port.workingPlanes();
    // The expected number is wrapped as a 16-bit Variant before it is compared with the last plane
    // heard.
    if (e.workingPlane && (planes.empty() || planes.back() != Variant(std::int16_t(*e.workingPlane))))
        wrong << QStringLiteral("last working plane %1, expected %2")
                     .arg(planes.empty() ? QStringLiteral("none") : Transcript::valueText(planes.back()))
                     .arg(*e.workingPlane);
    // A plain string comparison; an empty file name is compared like any other.
    if (e.programInformationFile && host.programInformationFile() != *e.programInformationFile)
        wrong << QStringLiteral("program information file \"%1\", expected \"%2\"")
                     .arg(host.programInformationFile(), *e.programInformationFile);
    return wrong;
}

} // namespace kestrine::sim
