#include "server/SimTool.h"

#include "platform/SignalWatch.h"
#include "server/CommandLine.h"
#include "server/HelpText.h"
#include "server/OptionReader.h"
#include "server/modMain.h"
#include "sim/PointLog.h"
#include "sim/PointPlot.h"
#include "scenario/Scenario.h"
#include "scenario/ScenarioRunner.h"
#include "scenario/SimDemo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

namespace kestrine::server {

using sim::Scenario;
using sim::ScenarioError;
using sim::ScenarioRunner;
using sim::Transcript;

QString SimTool::usage()
{
    return HelpText::help(*HelpText::command(u"sim"));
}

int SimTool::main(int argc, char** argv)
{
    const std::unique_ptr<QApplication> app = modMain::CreateApplication(argc, argv);
    // The agents of the run save settings as the server's do.
    modMain::PumpApartmentWhileStoreWaits();
    // The run's agents come from this process's class table (or, with
    // --server, from kestrine serve).
    modMain::RegisterClasses();
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return run(args, out, err);
}

int SimTool::run(const QStringList& args, QTextStream& out, QTextStream& err)
{
    // SIGINT and SIGTERM end the run the proper way (see the runner below),
    // within a bounded time however the run is stuck.
    platform::SignalWatch signalWatch({SIGINT, SIGTERM});
    signalWatch.setEndDeadline(ScenarioRunner::InterruptEndSeconds);
    const HelpText::Command& self = *HelpText::command(u"sim");
    auto usageError = [&](const QString& message) { return HelpText::usageError(err, self, message); };
    OptionReader reader({self.options});
    if (!reader.read(args))
        return usageError(reader.errorText());
    if (reader.has("--help")) {
        out << usage();
        out.flush();
        return 0;
    }
    if (reader.has("--print-demo")) {
        out << QString::fromUtf8(sim::SimDemo::scenarioJson());
        out.flush();
        return 0;
    }
    if (reader.arguments().size() > 1)
        return usageError(QStringLiteral("one scenario at a time (%1 and %2)").arg(reader.arguments()[0], reader.arguments()[1]));
    const QString scenarioPath = reader.arguments().value(0);
    const QString tracePath = reader.value("--trace"), pointsPath = reader.value("--points");
    const QString plotPath = reader.value("--plot"), registryPath = reader.value("--registry");
    const QString serverTracePath = reader.value("--server-trace");
    const bool server = reader.has("--server");
    // The last of --quiet and --verbose wins.
    Transcript::Detail detail = Transcript::Detail::Normal;
    for (const OptionReader::Given& given : reader.given()) {
        if (qstrcmp(given.option->name, "--quiet") == 0)
            detail = Transcript::Detail::Quiet;
        else if (qstrcmp(given.option->name, "--verbose") == 0)
            detail = Transcript::Detail::Verbose;
    }
    if (detail == Transcript::Detail::Verbose)
        CommandLine::setVerboseLogging(true);
    if (serverTracePath == QLatin1String("-"))
        return usageError(QStringLiteral("--server-trace writes to a file, not to standard output"));
    // With the trace or the points on standard output, the transcript goes
    // to standard error so that they can be piped on as they are.
    const bool traceToOutput = tracePath == QLatin1String("-");
    const bool pointsToOutput = pointsPath == QLatin1String("-");
    if (traceToOutput && pointsToOutput)
        return usageError(QStringLiteral("only one of --trace and --points can write to standard output"));
    QTextStream& transcript = traceToOutput || pointsToOutput ? err : out;

    if (!serverTracePath.isEmpty() && !server)
        return usageError(QStringLiteral("--server-trace goes with --server"));
    const std::optional<sim::PointPlot::Format> plotFormat = sim::PointPlot::formatOf(plotPath);
    if (!plotPath.isEmpty() && !plotFormat)
        return usageError(QStringLiteral("--plot makes .svg or .png files, not %1").arg(plotPath));

    // The scenario is read and checked completely before anything runs.
    std::optional<Scenario> scenario;
    if (scenarioPath.isEmpty()) {
        scenario = Scenario::demo();
    } else {
        ScenarioError error;
        scenario = Scenario::load(scenarioPath, &error);
        if (!scenario) {
            err << "kestrine sim: " << error.toString() << "\n";
            err.flush();
            return 2;
        }
    }

    ScenarioRunner::Options options;
    options.detail = detail;
    options.output = [&transcript](const QString& line) {
        transcript << line << '\n';
        transcript.flush();  // as it happens, also into a pipe
    };
    if (!registryPath.isEmpty()) {
        options.registryPath = QFileInfo(registryPath).absoluteFilePath();
        const QFileInfo store(options.registryPath);
        if (!store.absoluteDir().exists())
            return usageError(QStringLiteral("no folder for the store %1").arg(registryPath));
        // Most often a mistyped name: say so before the run fills it.
        if (!store.exists() || (store.isFile() && store.size() == 0)) {
            err << "kestrine sim: creating new settings store " << options.registryPath << "\n";
            err.flush();
        }
    }
    std::shared_ptr<QFile> trace;
    if (traceToOutput) {
        options.traceSink = [&out](const QByteArray& line) {
            out << QString::fromUtf8(line) << '\n';
            out.flush();
        };
        options.headerNotes << QStringLiteral("trace     standard output");
    } else if (!tracePath.isEmpty()) {
        trace = std::make_shared<QFile>(tracePath);
        if (!trace->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            err << "kestrine sim: cannot write the trace file " << tracePath << ": " << trace->errorString() << "\n";
            err.flush();
            return 2;
        }
        options.traceSink = [trace](const QByteArray& line) {
            trace->write(line);
            trace->write("\n", 1);
            trace->flush();  // line by line, so a watcher (tail -f) follows the run
        };
        options.headerNotes << QStringLiteral("trace     %1").arg(tracePath);
    }

    // Both files are opened before the run, so that a bad path stops it
    // before anything runs; the points go into the CSV as they arrive.
    sim::PointLog points;
    std::unique_ptr<QFile> pointsFile, plotFile;
    auto openOutput = [&](const QString& path, const char* what, std::unique_ptr<QFile>* file) {
        *file = std::make_unique<QFile>(path);
        const bool opened = path == QLatin1String("-")
                                ? (*file)->open(stdout, QIODevice::WriteOnly)
                                : (*file)->open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (opened)
            return true;
        err << "kestrine sim: cannot write the " << what << " file " << path << ": " << (*file)->errorString() << "\n";
        err.flush();
        return false;
    };
    if (!pointsPath.isEmpty()) {
        if (!openOutput(pointsPath, "points", &pointsFile))
            return 2;
        if (const platform::Status csv = points.setCsvDevice(pointsFile.get()); !csv.isOk()) {
            err << "kestrine sim: cannot write the points file " << pointsPath << ": " << csv.message() << "\n";
            err.flush();
            return 2;
        }
        options.points = &points;
        options.headerNotes << QStringLiteral("points    %1").arg(pointsToOutput ? QStringLiteral("standard output") : pointsPath);
    }
    if (!plotPath.isEmpty()) {
        if (!openOutput(plotPath, "plot", &plotFile))
            return 2;
        options.points = &points;
        options.headerNotes << QStringLiteral("plot      %1").arg(plotPath);
    }

    if (server) {
        options.server = true;
        if (!serverTracePath.isEmpty()) {
            // Checked here, so that a bad path is a usage error, not a server
            // that ends at start-up.
            QFile probe(serverTracePath);
            if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                err << "kestrine sim: cannot write the server trace file " << serverTracePath << ": "
                    << probe.errorString() << "\n";
                err.flush();
                return 2;
            }
            options.serverTracePath = QFileInfo(serverTracePath).absoluteFilePath();
        }
    }

    ScenarioRunner runner(std::move(*scenario), options);
    QObject::connect(&signalWatch, &platform::SignalWatch::received, &signalWatch,
                     [&runner](int signalNumber) { runner.interrupt(signalNumber); });
    const ScenarioRunner::Outcome outcome = runner.run();
    if (trace)
        trace->close();
    // What was measured is written first, a failed run's too; a file that
    // could not be written fails a run that went well.
    int status = outcome.exitStatus;
    auto outputFailed = [&](const char* what, const QString& path, const QString& why) {
        err << "kestrine sim: cannot write the " << what << " file " << path << ": " << why << "\n";
        err.flush();
        status = std::max(status, 1);
    };
    if (pointsFile) {
        points.setCsvDevice(nullptr);
        pointsFile->close();
        if (!points.csvStatus().isOk())
            outputFailed("points", pointsPath, points.csvStatus().message());
    }
    if (plotFile) {
        const platform::Status written = sim::PointPlot(points).write(*plotFile, *plotFormat);
        plotFile->close();
        if (!written.isOk())
            outputFailed("plot", plotPath, written.message());
    }
    if (outcome.interrupted) {
        err << "kestrine sim: " << outcome.error << "\n";
        err.flush();
    } else if (outcome.exitStatus != 0) {
        err << "kestrine sim: " << (outcome.exitStatus == 2 ? "cannot run: " : "the run failed: ") << outcome.error
            << "\n";
        err.flush();
    }
    if (signalWatch.firstSignal() != 0)  // also one that came as the run ended
        return platform::SignalWatch::exitStatusFor(signalWatch.firstSignal());
    return status;
}

} // namespace kestrine::server
