#pragma once

#include "scenario/Scenario.h"

#include <QString>

namespace kestrine::sim {

class JsonReader;

// Reads the sections of a scenario file into a Scenario, in the order the
// run needs them: the settings (checked by importing them, in order, into
// a scratch store in a temporary folder: a text that the registry-editor
// import refuses is a fault of the file, reported with its line), the
// host, machine, probe, part, controller, data port, operator and faults,
// then the steps (ScenarioStep, each kind reading itself).
//
// Every check that fails throws JsonReader::Failure with the place;
// Scenario::parse() catches it and turns it into a ScenarioError.
class ScenarioParser {
public:
    // Fills `s`; settings files are read relative to `baseDir`.
    ScenarioParser(Scenario& s, QString baseDir) : m_s(s), m_baseDir(std::move(baseDir)) {}

    void parse(const JsonReader& root);

private:
    void settings(const JsonReader& r);
    void host(const JsonReader& r);
    void probe(const JsonReader& r);
    void part(const JsonReader& r);
    void controller(const JsonReader& r);
    SimController::Rule rule(const JsonReader& r);
    void operatorAnswers(const JsonReader& r);

    Scenario& m_s;
    QString m_baseDir;
};

} // namespace kestrine::sim
