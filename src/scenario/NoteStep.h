#pragma once

#include <QString>
#include <array>

namespace kestrine::sim {

class RunContext;
struct ScenarioStep;
struct StepSource;

// {"note": "Ten touches on the part"}: a heading in the transcript.
struct NoteStep {
    static constexpr auto Keys = std::to_array<const char*>({"note"});
    static constexpr std::array<const char*, 0> Options{};

    QString text;

    static NoteStep read(const StepSource& src);
    QString label() const;
    void run(RunContext& run, const ScenarioStep& step) const;
};

} // namespace kestrine::sim
