#pragma once

#include "scenario/Scenario.h"
#include "scenario/ScenarioRunner.h"

#include "peers/ProcessRefs.h"
#include "automation/AutomationError.h"
#include "automation/Dispatch.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

namespace kestrine::test {

// The repository's examples/ folder.
inline QString examplesDir()
{
    return QStringLiteral(KESTRINE_SOURCE_DIR "/examples");
}

// Where the build puts the operator text libraries.
inline QString textFolder()
{
    return QStringLiteral(KESTRINE_BINARY_DIR "/bin");
}

// A scenario from JSON text that must parse.
inline sim::Scenario scenarioOf(const QByteArray& json, const QString& baseDir = QDir::currentPath())
{
    sim::ScenarioError error;
    std::optional<sim::Scenario> s = sim::Scenario::parse(json, QStringLiteral("test.json"), baseDir, &error);
    EXPECT_TRUE(s.has_value()) << error.toString().toStdString();
    return s ? std::move(*s) : sim::Scenario{};
}

// Options for a run whose agent (in this process) waits on a driven clock:
// its shutdown wait and its polls for the machine cost no real time. For
// tests that do not look at how long the agent waits; the run's own steps,
// timeouts and the simulated machine keep real time.
inline sim::ScenarioRunner::Options drivenAgentClock(sim::ScenarioRunner::Options options = {})
{
    options.drivenAgentClock = true;
    return options;
}

// Runs a scenario with the build's operator texts, keeping the transcript.
struct ScenarioRun {
    sim::ScenarioRunner::Outcome outcome;
    QStringList transcript;

    explicit ScenarioRun(sim::Scenario scenario, sim::ScenarioRunner::Options options = {})
    {
        options.programFolder = textFolder();
        options.output = [this](const QString& line) { transcript << line; };
        sim::ScenarioRunner runner(std::move(scenario), options);
        outcome = runner.run();
    }
    QString text() const { return transcript.join(u'\n'); }
};

// Ends a run that would never return. A run is nested inside whatever wait
// of an agent the event loop is in; when the run cannot end that agent, it
// cannot return either. After `ms` this terminates the process's live agent
// from the event loop (its waits end on Terminate), so that the run
// unwinds and the test can fail instead of hanging. fired() says it had to.
class HangWatch {
public:
    explicit HangWatch(int ms)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_fired = true;
            const automation::ObjectRef live = g_objLiveAgent;
            try {
                if (live)
                    live->call(u"Terminate");
            } catch (const automation::AutomationError&) {
            }
        });
        m_timer.start(ms);
    }
    bool fired() const { return m_fired; }

private:
    QTimer m_timer;
    bool m_fired = false;
};

} // namespace kestrine::test
