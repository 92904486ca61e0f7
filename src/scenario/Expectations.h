#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kestrine::sim {

class JsonReader;
class RunContext;

// What an "expect" step checks at its moment in the run (docs/scenarios.md,
// Expectations): counts at the data port, the host and the controller, the
// last tip, datum and working plane the data port heard, the agent's units
// and the commands it posted. A key left out is not checked.
struct Expectations {
    std::optional<int> results, scanPoints, questions, ready, agentComplete, completionErrors, touches, calibrations;
    std::optional<bool> aborted, metric, measuring;
    std::optional<QStringList> commands;  // posted in this order (others may come between)
    std::optional<QString> tipName;
    std::optional<double> tipRadius;
    std::optional<QString> datumInfo;
    std::optional<int> workingPlane;
    std::optional<QString> programInformationFile;

    static Expectations read(const JsonReader& r);
    // What does not hold in `run` now, one text each ("measured points 0,
    // expected 5"); empty when everything does.
    QStringList unmet(const RunContext& run) const;
};

} // namespace kestrine::sim
