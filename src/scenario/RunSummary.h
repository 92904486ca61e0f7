#pragma once

#include "scenario/ScenarioRunner.h"

namespace kestrine::sim {

class Transcript;

// The summary at the end of a run's transcript: the points, calibrations,
// questions and commands counted, how the agent ended and how the run did.
//
//     Summary
//       measured points     10
//       ...
//       run                 3.2 s, exit status 0
class RunSummary {
public:
    static void print(Transcript& transcript, const ScenarioRunner::Outcome& outcome);
};

} // namespace kestrine::sim
