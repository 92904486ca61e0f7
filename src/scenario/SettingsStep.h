#pragma once

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"settings": "[HKEY_LOCAL_MACHINE\\...]\n\"Units\"=\"Inch\""},
// {"settings": {"file": "inch.reg"}}, {"settings": {"lines": [...]}}:
// registry-editor text imported into the run's store while the run goes,
// over what it holds then. Checked at parse time on its own, in a scratch
// store.
struct SettingsStep {
    static constexpr auto Keys = std::to_array<const char*>({"settings"});
    static constexpr std::array<const char*, 0> Options{};

    QString text;   // registry-editor text, with its header, ending in a line end
    QString place;  // "steps[3].settings.file (inch.reg)"

    static SettingsStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim
