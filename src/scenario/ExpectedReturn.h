#pragma once

#include "scenario/JsonReader.h"

#include "automation/AutomationError.h"
#include "automation/Variant.h"

#include <QString>
#include <optional>

namespace kestrine::sim {

class RunContext;

// What a call step ("host", "dataport", "monitor", a second agent) expects
// of its call: the value it returns ("returns") or the error it raises
// ("error"). Without either, any value is right and any error fails the
// run.
struct ExpectedReturn {
    std::optional<automation::Variant> result;
    std::optional<int> error;

    // Reads "returns" (whole numbers as `integers` says) and "error" of the
    // step `step`.
    static ExpectedReturn read(const JsonReader& step, JsonReader::IntegerKind integers);

    // Judges what the call `member` gave: a failed call is shown in the
    // transcript as `who`'s, a returned value too with `showResult`, and the
    // run fails when either is not what was expected. True when the run
    // goes on.
    bool judge(RunContext& run, const QString& who, const QString& member, const automation::Variant& value,
               const std::optional<automation::AutomationError>& raised, bool showResult) const;
};

} // namespace kestrine::sim
