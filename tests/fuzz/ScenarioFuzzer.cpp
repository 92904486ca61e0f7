// Scenario files: the loader must turn any text into a scenario or a clear
// error, and a scenario it accepts must run to its end without a crash. The
// run is bounded here far below what a file may ask for (the whole run,
// each step's waits, the number of steps, the simulated travel), so one
// input takes a second or two.
#include "FuzzSupport.h"

#include "scenario/Scenario.h"
#include "scenario/ScenarioRunner.h"

#include <QByteArray>

#include <algorithm>

using kestrine::sim::Scenario;
using kestrine::sim::ScenarioError;
using kestrine::sim::ScenarioRunner;
namespace fuzz = kestrine::fuzz;

namespace {

constexpr int MaxSteps = 40;
constexpr int RunMs = 3000;
constexpr int StepMs = 500;

void bound(Scenario& s)
{
    s.timeoutMs = std::min(s.timeoutMs, RunMs);
    s.machine.warmUpMs = std::min(s.machine.warmUpMs, StepMs);
    s.controller.timeScale = std::min(s.controller.timeScale, 0.05);
    for (Scenario::Step& step : s.steps) {
        step.timeoutMs = std::min(step.timeoutMs, StepMs);
        step.atMs = std::min(step.atMs, StepMs);
        step.afterMs = std::min(step.afterMs, StepMs);
        if (auto* wait = std::get_if<kestrine::sim::WaitStep>(&step.action))
            wait->ms = std::min(wait->ms, StepMs);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray json(reinterpret_cast<const char*>(data), qsizetype(size));
    ScenarioError error;
    std::optional<Scenario> scenario = Scenario::parse(json, QStringLiteral("fuzz.json"), fuzz::settingsDir(), &error);
    if (!scenario) {
        if (error.message.isEmpty())
            fuzz::fail("a scenario was refused without a reason");
        return 0;
    }
    if (scenario->steps.size() > std::size_t(MaxSteps))
        return 0;
    bound(*scenario);

    ScenarioRunner::Options options;
    options.programFolder = fuzz::programFolder();
    ScenarioRunner runner(std::move(*scenario), options);
    const ScenarioRunner::Outcome outcome = runner.run();
    if (outcome.exitStatus < 0 || outcome.exitStatus > 2)
        fuzz::fail("a run ended with an unknown status", QString::number(outcome.exitStatus));
    if (outcome.exitStatus != 0 && outcome.error.isEmpty())
        fuzz::fail("a run failed without a reason");
    return 0;
}
