#pragma once

#include <QString>

namespace kestrine::sim {

// Why a scenario file cannot be run: the file, the place in it and what is
// wrong there. The place is a JSON path ("steps[3].touch.x") for a file
// that is valid JSON, "line L, column C" for one that is not, and the line
// of the settings text or file for registry-editor text that does not
// import.
struct ScenarioError {
    QString file;
    QString place;
    QString message;
    // "file: place: message", leaving out what is empty.
    QString toString() const;
};

} // namespace kestrine::sim
