/*
 * Builds a settings step's registry-editor text, checks it at parse time by importing it into a
 * throwaway store, and at run time imports the same text into the run's store and logs it as one
 * transcript line. read() takes a bare string, a file resolved against the scenario's folder, or a
 * list of lines, and turns all three into one form: a header at the top and a line end at the
 * bottom. run() fails the run through the scheduler when the import fails, and otherwise hands
 * control to the next step.
 */
#include "scenario/SettingsStep.h"

#include "scenario/RunContext.h"
#include "scenario/StepSource.h"

#include "platform/RegFile.h"
#include "platform/RegistryStore.h"
#include "platform/RunFolder.h"

#include <QDir>

namespace kestrine::sim {

namespace {

// Registry-editor text on one line of the transcript, its header left out.
QString settingsLine(const QString& text)
{
    // Blank lines and header lines are dropped and the rest trimmed; "REGEDIT4\n[HKEY_X]\n
    // \"A\"=\"1\"" becomes "[HKEY_X] \"A\"=\"1\"".
    QStringList lines;
    for (const QString& l : text.split(u'\n')) {
        const QString t = l.trimmed();
        if (!t.isEmpty() && !t.startsWith(QLatin1String("Windows Registry Editor")) && t != QLatin1String("REGEDIT4"))
            lines << t;
    }
    return lines.join(QStringLiteral(" "));
}

} // namespace

SettingsStep SettingsStep::read(const StepSource& src)
{
    const JsonReader& body = src.body;
    SettingsStep s;
    QString text;
    // The node that errors are reported against: the whole body for a string, otherwise the "file"
    // or "lines" value, so a later check failure points at what gave the text.
    JsonReader at = body;
    if (body.isString()) {
        text = body.text();
        s.place = body.path();
    } else {
        body.allowKeys({"file", "lines"});
        // Exactly one of the two keys: both present or both absent fail alike.
        if (body.has("file") == body.has("lines"))
            body.fail(QStringLiteral("give registry-editor text, {\"file\": \"name.reg\"} or {\"lines\": [...]}"));
        if (body.has("file")) {
            at = body["file"];
            const QString name = at.text();
            QByteArray bytes;
            // A read error and a decode error end in the same failure, naming the file as written
            // in the step.
            platform::Status status = platform::RegFile::readFile(QDir(src.baseDir).absoluteFilePath(name), &bytes);
            if (status.isOk())
                status = platform::RegFile::decode(bytes, &text);
            if (!status.isOk())
                at.fail(QStringLiteral("cannot read the settings file %1: %2").arg(name, status.message()));
            s.place = QStringLiteral("%1 (%2)").arg(at.path(), name);
        } else {
            at = body["lines"];
            QStringList lines;
            for (qsizetype i = 0; i < at.size(); ++i)
                lines << at.at(i).text();
            // Joined without a final line end; the check further down adds it.
            text = lines.join(u'\n');
            s.place = at.path();
        }
    }
    // Only the very start of the text is looked at; without a header there, one is prepended,
    // which shifts every line by one for the error message below.
    const bool header = text.startsWith(QLatin1String("Windows Registry Editor")) || text.startsWith(QLatin1String("REGEDIT4"));
    if (!header)
        text = QStringLiteral("Windows Registry Editor Version 5.00\n") + text;
    if (!text.endsWith(u'\n'))
        text += u'\n';
    // A scratch store checks the text on its own, so a parse-time error does not depend on what
    // the run's store will hold when the step runs.
    platform::RunFolder scratch(QStringLiteral("sim"));
    if (!scratch.isValid())
        at.fail(QStringLiteral("no temporary folder to check the settings in"));
    const auto store = platform::RegistryStore::open(scratch.filePath(QStringLiteral("check.db")));
    if (!store->isOpen())
        at.fail(QStringLiteral("cannot check the settings: %1").arg(store->error()));
    const platform::Status status = platform::RegFile::importText(*store, text);
    if (!status.isOk()) {
        // Lines are counted as written, the header we added left out.
        const int line = status.line() - (header ? 0 : 1);
        at.fail(line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(status.message()) : status.toString());
    }
    // The normalized text, with header and final line end, is what run() imports.
    s.text = text;
    return s;
}

QString SettingsStep::label() const
{
    return QStringLiteral("settings");
}

void SettingsStep::run(RunContext& run, const ScenarioStep&) const
{
    StepScheduler& steps = run.scheduler();
    // Logged before the import, so the transcript shows the change even when it fails.
    run.transcript().line(QStringLiteral("run"), QStringLiteral("settings changed: ") + settingsLine(text));
    // Imported over whatever the shared store holds at this point in the run; finishStep() only on
    // success, so a failure stops the chain of steps.
    const platform::Status status = platform::RegFile::importText(*platform::RegistryStore::instance(), text);
    if (!status.isOk()) {
        steps.fail(QStringLiteral("%1: the settings do not import into the run's store: %2").arg(steps.currentPlace(), status.toString()));
        return;
    }
    steps.finishStep();
}

} // namespace kestrine::sim
