#pragma once

#include "sim/SimController.h"

#include "automation/Arg.h"
#include "automation/Variant.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <functional>
#include <vector>

namespace kestrine::sim {

class SimHost;

// The readable account of a simulated run, one line at a time, as it
// happens: commands and what the machine did, operator questions and their
// answers, each measured point with its difference vector, scan progress,
// calls between the host, the agent and the data port, and a summary.
//
//     0.163  agent  -> #%B62,2                    status %0: ready
//     0.402  touch 1   top face    (12.000, 12.000, 40.000) mm   diff (0.000, 0.000, -2.000)
//
// The time is seconds since start(). Lines go to the sink without their
// line end. Detail: Quiet prints nothing but the summary; Normal leaves out
// the measurement cycle's routine ("CP", the measure command re-posted
// after each point) and the single scan points; Verbose prints everything.
//
// The transcript is the controller's observer and is told about the host's
// and the data port's calls by the run (hostCall, dataPortCall). Operator
// questions and the errors the host receives from CommandComplete are
// picked up by sync(), which every printed line runs first, so they appear
// in their place.
class Transcript : public SimController::Observer {
public:
    enum class Detail { Quiet, Normal, Verbose };
    using Sink = std::function<void(const QString& line)>;

    explicit Transcript(Sink sink, Detail detail = Detail::Normal);

    void setController(const SimController* controller) { m_controller = controller; }
    void setHost(const SimHost* host) { m_host = host; }
    Detail detail() const { return m_detail; }

    // Starts the clock; the questions asked so far are taken as seen.
    void start();
    double seconds() const;

    // A line as it is (headings, the summary).
    void plain(const QString& text);
    // "   0.123  who       text"
    void line(const QString& who, const QString& text);
    // A section heading from a "note" step.
    void heading(const QString& text);
    // Only at Verbose.
    void detailLine(const QString& who, const QString& text);

    // Calls the run observed on the host context and the data port.
    void hostCall(const QString& member, automation::ArgList& args);
    void dataPortCall(const QString& member, automation::ArgList& args, const automation::Variant& result);
    // Picks up new operator questions and completion errors.
    void sync();

    // "tip event 4: report tip T1", for any host event.
    static QString describeEvent(std::int16_t event, const automation::Variant& data);
    // "(1.000, 2.000, 3.000)", with the decimals for the units.
    static QString triple(double x, double y, double z, int decimals);
    // A value as a host or data port call shows it: "False", "2.5", "\"T1\"".
    static QString valueText(const automation::Variant& v);
    // A call of the agent's member as the transcript shows it: the truth
    // values of the members that take them in words ("SetUnits(inch,
    // setting not saved)"), other values as valueText() gives them.
    static QString callText(const QString& member, const std::vector<automation::Variant>& args);

    int measuredPoints() const { return m_measured; }
    int scanPoints() const { return m_scanPoints; }

    // SimController::Observer
    void commandPosted(qint32 id, const QString& text, bool priority) override;
    void commandCompleted(qint32 id, const QString& text, const QString& outcome, bool aborted) override;
    void machineNote(const QString& text) override;
    void answerApplied(qint32 id, const QString& text, const QString& effects) override;
    void hostEvent(std::int16_t event, const automation::Variant& data) override;
    void scanStarted(SimController::Operation op, int total) override;
    void scanProgress(int sent, int total) override;
    void scanEnded(int sent, int total, bool aborted) override;

private:
    void emitLine(const QString& text);
    bool metric() const;
    static bool isCycleCommand(const QString& text);
    static QString column(const QString& arrow, const QString& text, const QString& rest);

    Sink m_sink;
    Detail m_detail;
    QElapsedTimer m_clock;
    const SimController* m_controller = nullptr;
    const SimHost* m_host = nullptr;
    int m_questionsSeen = 0;
    int m_completionErrorsSeen = 0;
    int m_measured = 0;
    int m_scanPoints = 0;
    int m_scanReported = 0;  // the last progress step printed, in quarters
    QSet<qint32> m_shownPosted;  // commands printed when they were posted
    bool m_afterResult = false;
    bool m_syncing = false;
};

} // namespace kestrine::sim
