/*
 * Turns scenario text into a checked Scenario. load() reads a bounded file and passes its bytes to
 * parse(). parse() checks the JSON syntax and that the top level is an object, then lets
 * ScenarioParser fill the record. It turns the JsonReader::Failure that ScenarioParser throws into
 * a ScenarioError carrying the failing value's place. demo() parses the built-in text the same
 * way.
 */
#include "scenario/Scenario.h"

#include "scenario/JsonReader.h"
#include "scenario/ScenarioParser.h"
#include "scenario/SimDemo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace kestrine::sim {

std::optional<Scenario> Scenario::parse(const QByteArray& json, const QString& origin, const QString& baseDir,
                                        ScenarioError* error)
{
    QJsonParseError syntax;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &syntax);
    // A syntax error is placed by line and column. A fault found later by ScenarioParser is placed
    // by its JSON path instead.
    if (syntax.error != QJsonParseError::NoError) {
        if (error)
            // Qt's offset lies just past the character it stumbled on.
            *error = {origin, JsonReader::lineAndColumn(json, std::max(syntax.offset - 1, 0)),
                      QStringLiteral("not valid JSON: ") + syntax.errorString()};
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error)
            *error = {origin, QString(), QStringLiteral("a scenario is a JSON object {...}")};
        return std::nullopt;
    }
    Scenario s;
    s.origin = origin;
    try {
        ScenarioParser(s, baseDir).parse(JsonReader(doc.object(), QString()));
    } catch (const JsonReader::Failure& f) {
        if (error)
            *error = {origin, f.place, f.message};
        return std::nullopt;
    }
    // A scenario without a "name" is named after its origin minus the last suffix, so
    // "/runs/ready.scn.json" gives "ready.scn".
    if (s.name.isEmpty())
        s.name = QFileInfo(origin).completeBaseName();
    return s;
}

std::optional<Scenario> Scenario::load(const QString& path, ScenarioError* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = {path, QString(), QStringLiteral("cannot read the file: ") + file.errorString()};
        return std::nullopt;
    }
    // Read one byte past the limit: a file that grows while read, or a
    // device without a size, is refused as well.
    const QByteArray json = file.read(MaxFileBytes + 1);
    // The message divides the limit into MiB, so with 16 MiB it reads "larger than 16 MiB".
    if (json.size() > MaxFileBytes) {
        if (error)
            *error = {path, QString(), QStringLiteral("the file is larger than %1 MiB; a scenario file is at most %1 MiB")
                                           .arg(MaxFileBytes / (1024 * 1024))};
        return std::nullopt;
    }
    return parse(json, path, QFileInfo(path).absolutePath(), error);
}

Scenario Scenario::demo()
{
    ScenarioError error;
    // Settings files named by the demo resolve against the current folder.
    std::optional<Scenario> s = parse(SimDemo::scenarioJson(), QStringLiteral("built-in demo"), QDir::currentPath(), &error);
    // The demo is part of the program and tested; it always parses.
    Q_ASSERT_X(s, "Scenario::demo", qPrintable(error.toString()));
    // Q_ASSERT_X does nothing in release builds; there a failed parse yields a default-constructed
    // Scenario.
    return s ? std::move(*s) : Scenario{};
}

} // namespace kestrine::sim
