#include "server/SimTool.h"

#include "server/modMain.h"
#include "sim/PointLog.h"
#include "sim/PointPlot.h"
#include "sim/Scenario.h"
#include "sim/ScenarioRunner.h"
#include "sim/SimDemo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <optional>

namespace kestrine::server {

using sim::Scenario;
using sim::ScenarioError;
using sim::ScenarioRunner;
using sim::Transcript;

QString SimTool::usage()
{
    return QStringLiteral(
        "usage: kestrine sim [SCENARIO.json] [options]\n"
        "\n"
        "Runs the agent against a simulated measuring machine. Without a scenario file\n"
        "it runs the built-in demo: start-up, ten touches on the part, a tip\n"
        "calibration, a rectangular-pattern scan, inch units and back, and shutdown.\n"
        "\n"
        "options:\n"
        "  --trace FILE     write the trace of every call across the agent's boundary\n"
        "                   (JSON Lines, see docs/trace.md)\n"
        "  --points FILE    write every measured and scanned point to FILE as CSV:\n"
        "                   kind, x, y, z, dx, dy, dz, units, seconds since the start\n"
        "  --plot FILE      draw the points on the part to FILE (.svg or .png): a top\n"
        "                   and a front view, each touch with its difference vector\n"
        "  --registry FILE  use this settings store instead of a temporary one; the\n"
        "                   scenario's settings and the drive T: are written into it\n"
        "  --server         run the agent in another process: kestrine serve on a\n"
        "                   private message bus, which the agent's calls to the host,\n"
        "                   the machine and the data port cross\n"
        "  --server-trace FILE\n"
        "                   with --server: write the server's own call trace there\n"
        "  --quiet          print only the summary\n"
        "  --verbose        print every command, completion and scan point\n"
        "  --print-demo     print the built-in demo scenario and exit\n"
        "  --help           show this help\n"
        "\n"
        "exit status: 0 the scenario ran as written, 1 the run failed,\n"
        "             2 a bad command line or scenario file (nothing ran)\n"
        "scenario format: docs/scenarios.md\n");
}

int SimTool::main(int argc, char** argv)
{
    const std::unique_ptr<QApplication> app = modMain::CreateApplication(argc, argv);
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return run(args, out, err);
}

int SimTool::run(const QStringList& args, QTextStream& out, QTextStream& err)
{
    QString scenarioPath, tracePath, registryPath, serverTracePath, pointsPath, plotPath;
    bool server = false;
    Transcript::Detail detail = Transcript::Detail::Normal;
    auto usageError = [&](const QString& message) {
        err << "kestrine sim: " << message << "\n\n" << usage();
        err.flush();
        return 2;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&](QString* into) {
            if (i + 1 >= args.size() || args[i + 1].isEmpty())
                return false;
            *into = args[++i];
            return true;
        };
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            out << usage();
            out.flush();
            return 0;
        } else if (a == QLatin1String("--print-demo")) {
            out << QString::fromUtf8(sim::SimDemo::scenarioJson());
            out.flush();
            return 0;
        } else if (a == QLatin1String("--trace")) {
            if (!value(&tracePath))
                return usageError(QStringLiteral("--trace needs a file name"));
        } else if (a == QLatin1String("--points")) {
            if (!value(&pointsPath))
                return usageError(QStringLiteral("--points needs a file name"));
        } else if (a == QLatin1String("--plot")) {
            if (!value(&plotPath))
                return usageError(QStringLiteral("--plot needs a file name"));
        } else if (a == QLatin1String("--registry")) {
            if (!value(&registryPath))
                return usageError(QStringLiteral("--registry needs a file name"));
        } else if (a == QLatin1String("--server")) {
            server = true;
        } else if (a == QLatin1String("--server-trace")) {
            if (!value(&serverTracePath))
                return usageError(QStringLiteral("--server-trace needs a file name"));
        } else if (a == QLatin1String("--quiet") || a == QLatin1String("-q")) {
            detail = Transcript::Detail::Quiet;
        } else if (a == QLatin1String("--verbose") || a == QLatin1String("-v")) {
            detail = Transcript::Detail::Verbose;
        } else if (a.startsWith(u'-')) {
            return usageError(QStringLiteral("unknown option %1").arg(a));
        } else if (!scenarioPath.isEmpty()) {
            return usageError(QStringLiteral("one scenario at a time (%1 and %2)").arg(scenarioPath, a));
        } else {
            scenarioPath = a;
        }
    }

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
    options.output = [&out](const QString& line) {
        out << line << '\n';
        out.flush();  // as it happens, also into a pipe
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
    if (!tracePath.isEmpty()) {
        trace = std::make_shared<QFile>(tracePath);
        if (!trace->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            err << "kestrine sim: cannot write the trace file " << tracePath << ": " << trace->errorString() << "\n";
            err.flush();
            return 2;
        }
        options.traceSink = [trace](const QByteArray& line) {
            trace->write(line);
            trace->write("\n", 1);
        };
        options.headerNotes << QStringLiteral("trace     %1").arg(tracePath);
    }

    // Both files are opened before the run, so that a bad path stops it
    // before anything runs; the points go into the CSV as they arrive.
    sim::PointLog points;
    std::unique_ptr<QFile> pointsFile, plotFile;
    auto openOutput = [&](const QString& path, const char* what, std::unique_ptr<QFile>* file) {
        *file = std::make_unique<QFile>(path);
        if ((*file)->open(QIODevice::WriteOnly | QIODevice::Truncate))
            return true;
        err << "kestrine sim: cannot write the " << what << " file " << path << ": " << (*file)->errorString() << "\n";
        err.flush();
        return false;
    };
    if (!pointsPath.isEmpty()) {
        if (!openOutput(pointsPath, "points", &pointsFile))
            return 2;
        if (!points.setCsvDevice(pointsFile.get())) {
            err << "kestrine sim: cannot write the points file " << pointsPath << ": " << points.csvError() << "\n";
            err.flush();
            return 2;
        }
        options.points = &points;
        options.headerNotes << QStringLiteral("points    %1").arg(pointsPath);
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
        if (!points.csvError().isEmpty())
            outputFailed("points", pointsPath, points.csvError());
    }
    if (plotFile) {
        const QString why = sim::PointPlot(points).write(*plotFile, *plotFormat);
        plotFile->close();
        if (!why.isEmpty())
            outputFailed("plot", plotPath, why);
    }
    if (outcome.exitStatus != 0) {
        err << "kestrine sim: " << (outcome.exitStatus == 2 ? "cannot run: " : "the run failed: ") << outcome.error
            << "\n";
        err.flush();
    }
    return status;
}

} // namespace kestrine::server
