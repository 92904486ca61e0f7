// The record of the points a run sent to the data port, its CSV, and
// `kestrine sim --points`.
#include "sim/PointLog.h"

#include "support/ScenarioSupport.h"
#include "server/SimTool.h"
#include "text/modStringRes.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using namespace kestrine;
using namespace kestrine::test;
using kestrine::server::SimTool;
using sim::PointLog;
using sim::Vec3;

namespace {

using Kind = PointLog::Kind;

// Two touches in millimetres, a small scan, inch units, a touch on the
// sphere's top: as fast as the event loop goes.
const char* const SmallScenario = R"({
    "controller": {"timeScale": 0, "scan": {"columns": 4, "rows": 3}}, "machine": {"warmUp": 0},
    "steps": [
        {"waitFor": "ready"},
        {"touch": {"feature": "top", "x": 12, "y": 12}},
        {"touch": {"feature": "bore", "angle": 0, "z": 20}},
        {"dataport": "MsgrRectangularPattern"},
        {"waitFor": {"scans": 1}, "timeout": 10000},
        {"waitFor": "measuring"},
        {"host": "SetUnits", "args": [false, false]},
        {"waitFor": "measuring"},
        {"touch": {"feature": "sphere", "polar": 0, "azimuth": 0}},
        {"host": "Terminate"}]})";

// The same start, then an expectation that cannot hold: the run fails after
// its first touch.
const char* const FailingScenario = R"({
    "controller": {"timeScale": 0}, "machine": {"warmUp": 0},
    "steps": [
        {"waitFor": "ready"},
        {"touch": {"feature": "top", "x": 12, "y": 12}},
        {"expect": {"results": 5}},
        {"touch": {"feature": "front"}}]})";

// Runs the sim command in this process and keeps its exit status and both output streams as text;
// status stays -1 only if SimTool::run never returns a value.
struct ToolRun {
    int status = -1;
    QString out, err;
    explicit ToolRun(const QStringList& args)
    {
        // The resource folder is process-wide, so the run gets the test text folder and the
        // previous folder is put back afterwards, leaving later tests as they were.
        const QString before = modStringRes::ResProgramFolder();
        modStringRes::SetResProgramFolder(textFolder());
        QTextStream o(&out), e(&err);
        status = SimTool::run(args, o, e);
        modStringRes::SetResProgramFolder(before);
    }
};

// Returns an empty list when the file cannot be opened, which the size checks then report.
QList<QByteArray> csvLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Splitting on line feeds alone leaves each CRLF row with its trailing carriage return, which
    // is why expected lines end in "\r".
    QList<QByteArray> lines = f.readAll().split('\n');
    // A file that ends with a line feed yields one empty piece after it; dropping it makes the
    // count equal the number of rows.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Each test gets its own temporary folder: write creates a file there with the given text, while
// path only names one and leaves it to the code under test to create.
class PointLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString write(const char* name, const QByteArray& text)
    {
        const QString path = m_dir.filePath(QLatin1String(name));
        QFile f(path);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is only
        // recorded and the path is still returned.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }
    QTemporaryDir m_dir;
};

} // namespace

// Quoting is needed only for a comma, double quote, carriage return or line feed; quotes inside
// are doubled, so say "mm" becomes "say ""mm""" in quotes, while an empty field and surrounding
// spaces are left as they are.
TEST(PointLogCsv, FieldsAreQuotedOnlyWhenTheyMustBe)
{
    static const struct {
        const char* name;
        const char* text;
        const char* field;
    } cases[] = {
        {"plain", "touch", "touch"},
        {"empty", "", ""},
        {"comma", "a,b", "\"a,b\""},
        {"double quote", "say \"mm\"", "\"say \"\"mm\"\"\""},
        {"line feed", "a\nb", "\"a\nb\""},
        {"carriage return", "a\rb", "\"a\rb\""},
        {"spaces only", " mm ", " mm "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PointLog::csvField(QString::fromUtf8(c.text)), QString::fromUtf8(c.field));
    }
}

// Each row has six fixed-point values with six decimals, "mm" or "in" from the metric flag, and
// seconds with three decimals (0.6954 gives 0.695), ending in CRLF; -1e-12 and -0.0 print as
// 0.000000, and NaN or infinity leave the field empty.
TEST(PointLogCsv, RowsHoldTheValuesAsSentWithTheirUnits)
{
    const double nan = std::nan("");
    static const struct {
        const char* name;
        PointLog::Point point;
        const char* row;
    } cases[] = {
        {"touch in millimetres", {Kind::Touch, {12, 12, 40}, {0, 0, -2}, true, 0.6954},
         "touch,12.000000,12.000000,40.000000,0.000000,0.000000,-2.000000,mm,0.695\r\n"},
        {"scan point in inches", {Kind::Scan, {0.5, -1.25, 1.5748031496}, {0, 0, 1}, false, 2},
         "scan,0.500000,-1.250000,1.574803,0.000000,0.000000,1.000000,in,2.000\r\n"},
        {"rounding noise is no negative zero", {Kind::Touch, {-1e-12, 1, 2}, {-0.0, 0, -2}, true, 0},
         "touch,0.000000,1.000000,2.000000,0.000000,0.000000,-2.000000,mm,0.000\r\n"},
        {"large values without an exponent", {Kind::Touch, {123456.5, -98765.25, 1e-4}, {0, 0, 0}, true, 1},
         "touch,123456.500000,-98765.250000,0.000100,0.000000,0.000000,0.000000,mm,1.000\r\n"},
        {"a value that was no number is an empty field", {Kind::Touch, {nan, 1, INFINITY}, {0, nan, 0}, true, nan},
         "touch,,1.000000,,0.000000,,0.000000,mm,\r\n"},
    };
    EXPECT_EQ(PointLog::csvHeader(), "kind,x,y,z,dx,dy,dz,units,seconds\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PointLog::csvRow(c.point), QByteArray(c.row));
    }
}

// Inch values are multiplied by 25.4, so (1, 2, 3) becomes (25.4, 50.8, 76.2) and a touch vector
// of -0.1 becomes -2.54; a scan's unit normal and every metric value are returned unchanged.
TEST(PointLogCsv, InchesAreTurnedIntoMillimetresButNotANormal)
{
    const PointLog::Point touch{Kind::Touch, {1, 2, 3}, {0, 0, -0.1}, false, 0};
    EXPECT_NEAR(touch.positionMm().x, 25.4, 1e-12);
    EXPECT_NEAR(touch.positionMm().y, 50.8, 1e-12);
    EXPECT_NEAR(touch.positionMm().z, 76.2, 1e-12);
    EXPECT_NEAR(touch.vectorMm().z, -2.54, 1e-12);
    const PointLog::Point scan{Kind::Scan, {1, 2, 3}, {0, 0, 1}, false, 0};
    EXPECT_EQ(scan.vectorMm(), (Vec3{0, 0, 1})) << "a unit normal has no units";
    const PointLog::Point metric{Kind::Touch, {1, 2, 3}, {0, 0, -2}, true, 0};
    EXPECT_EQ(metric.positionMm(), (Vec3{1, 2, 3}));
    EXPECT_EQ(metric.vectorMm(), (Vec3{0, 0, -2}));
}

// The file is read again by name while the log still has it open, so these counts prove the header
// and each row reach the file as soon as add returns.
TEST_F(PointLogTest, EachRowIsInTheFileWhenItsPointIsAdded)
{
    QFile file(path("points.csv"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    PointLog log;
    ASSERT_TRUE(log.setCsvDevice(&file).isOk());
    log.add({Kind::Touch, {12, 12, 40}, {0, 0, -2}, true, 0.5});
    // Read by another handle while the log still writes: nothing waits in a
    // buffer for the end of the run.
    const QList<QByteArray> lines = csvLines(file.fileName());
    // One header line plus the single touch row.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], "touch,12.000000,12.000000,40.000000,0.000000,0.000000,-2.000000,mm,0.500\r");
    log.add({Kind::Scan, {1, 2, 40}, {0, 0, 1}, true, 0.6});
    EXPECT_EQ(csvLines(file.fileName()).size(), 3);
    EXPECT_EQ(log.count(Kind::Touch), 1);
    EXPECT_EQ(log.count(Kind::Scan), 1);
    EXPECT_TRUE(log.csvStatus().isOk());
}

// Writing to /dev/full fails with no space left, so setCsvDevice already fails on the header.
TEST_F(PointLogTest, AWriteThatFailsIsReportedAndStopsTheRows)
{
    // A full disk: the header cannot be written.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        GTEST_SKIP() << "no /dev/full";
    PointLog log;
    EXPECT_FALSE(log.setCsvDevice(&full).isOk());
    EXPECT_TRUE(log.csvStatus().isIoError());
    log.add({Kind::Touch, {1, 2, 3}, {0, 0, -2}, true, 0});
    EXPECT_EQ(log.points().size(), 1u) << "the record keeps the point for the plot";
    log.setCsvDevice(nullptr);
    EXPECT_FALSE(log.csvStatus().isOk()) << "letting go of the device keeps the error";

    // A device that refuses writes.
    QBuffer readOnly;
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    PointLog other;
    EXPECT_FALSE(other.setCsvDevice(&readOnly).isOk());
    EXPECT_FALSE(other.csvStatus().isOk());
}

// Runs the small scenario in this process on a driven clock, with the log attached through the
// runner options.
TEST_F(PointLogTest, ARunRecordsEveryPointInOrderWithThePart)
{
    sim::Scenario scenario = scenarioOf(SmallScenario);
    // Copied before the scenario is moved into the run, so it can be compared with what the log
    // recorded.
    const sim::VirtualPart::Geometry part = scenario.part;
    PointLog log;
    sim::ScenarioRunner::Options options = drivenAgentClock();
    options.points = &log;
    const ScenarioRun run(std::move(scenario), options);
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.text().toStdString();

    const auto& points = log.points();
    ASSERT_EQ(log.count(Kind::Touch), 3);
    ASSERT_EQ(log.count(Kind::Touch), run.outcome.measuredPoints);
    ASSERT_EQ(log.count(Kind::Scan), run.outcome.scanPoints);
    ASSERT_EQ(run.outcome.scanPoints, 11) << "4 x 3 over the top face, one in the bore";
    // 14 = 3 touches (top, bore, sphere) + 11 scan points.
    ASSERT_EQ(points.size(), 14u);
    // Touch, touch, the scan, touch: in the order they arrived.
    EXPECT_EQ(points[0].kind, Kind::Touch);
    EXPECT_EQ(points[1].kind, Kind::Touch);
    // Indices 2 to 12 are the 11 scan points; index 13 is the sphere touch.
    for (std::size_t i = 2; i < 13; ++i)
        EXPECT_EQ(points[i].kind, Kind::Scan) << i;
    EXPECT_EQ(points[13].kind, Kind::Touch);
    // Times may repeat but never go back.
    for (std::size_t i = 1; i < points.size(); ++i)
        EXPECT_LE(points[i - 1].seconds, points[i].seconds) << i;

    // The bore's wall at angle 0, in millimetres.
    EXPECT_EQ(points[1].position, (Vec3{95, 40, 20}));
    EXPECT_EQ(points[1].vector, (Vec3{2, 0, 0}));
    EXPECT_TRUE(points[1].metric);
    // The first scan point: 5 mm in from the top face's corner.
    EXPECT_EQ(points[2].position, (Vec3{5, 5, 40}));
    EXPECT_EQ(points[2].vector, (Vec3{0, 0, 1}));
    // The sphere's top after the switch to inches, as the machine sent it.
    const PointLog::Point& sphere = points[13];
    EXPECT_FALSE(sphere.metric);
    EXPECT_NEAR(sphere.position.x, -50 / 25.4, 1e-9);
    EXPECT_NEAR(sphere.position.z, (60 + 12.7) / 25.4, 1e-9);
    EXPECT_NEAR(sphere.vector.z, -2 / 25.4, 1e-9);

    // The log holds the part geometry as well, which the plot uses alongside the points.
    ASSERT_TRUE(log.part().has_value());
    EXPECT_EQ(log.part()->sphereCenter, part.sphereCenter);
    EXPECT_EQ(log.part()->blockSize, part.blockSize);
}

// Runs the whole command on the same scenario and checks the file it writes.
TEST_F(PointLogTest, ThePointsFileHasAHeaderAndARowPerPoint)
{
    const QString scenario = write("small.json", SmallScenario);
    const QString csv = path("points.csv");
    const ToolRun run({scenario, "--quiet", "--points", csv});
    ASSERT_EQ(run.status, 0) << run.err.toStdString() << run.out.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();

    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The last row ends in CRLF and no row is empty.
    EXPECT_TRUE(text.endsWith("\r\n"));
    EXPECT_FALSE(text.contains("\n\n"));
    const QList<QByteArray> lines = csvLines(csv);
    // One header line, 3 touches and 11 scan points.
    ASSERT_EQ(lines.size(), 1 + 3 + 11);
    EXPECT_EQ(lines[0], "kind,x,y,z,dx,dy,dz,units,seconds\r");
    EXPECT_TRUE(lines[1].startsWith("touch,12.000000,12.000000,40.000000,0.000000,0.000000,-2.000000,mm,"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("touch,95.000000,40.000000,20.000000,2.000000,0.000000,0.000000,mm,"))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith("scan,5.000000,5.000000,40.000000,0.000000,0.000000,1.000000,mm,"))
        << lines[3].toStdString();
    // The sphere row after the switch to inches, with y = 40/25.4 ≈ 1.574803.
    EXPECT_TRUE(lines[14].startsWith("touch,-1.968504,1.574803,2.862205,0.000000,0.000000,-0.078740,in,"))
        << lines[14].toStdString();
    int scans = 0;
    for (const QByteArray& line : lines.mid(1)) {
        // None of these fields needs quotes, so eight commas mean exactly nine fields.
        EXPECT_EQ(line.count(','), 8) << line.toStdString();
        scans += line.startsWith("scan,");
        // Seconds since the start, in milliseconds.
        const QByteArray seconds = line.mid(line.lastIndexOf(',') + 1).trimmed();
        bool ok = false;
        EXPECT_GE(seconds.toDouble(&ok), 0);
        EXPECT_TRUE(ok && seconds.indexOf('.') == seconds.size() - 4) << seconds.toStdString();
    }
    EXPECT_EQ(scans, 11);
}

// The expectation after the first touch fails, so the run exits 1, and the CSV and plot still hold
// that one touch before the reason appears at the end of the error text.
TEST_F(PointLogTest, AFailedRunKeepsWhatItMeasuredAndThenSaysWhy)
{
    const QString scenario = write("failing.json", FailingScenario);
    const QString csv = path("points.csv");
    const QString svg = path("points.svg");
    const ToolRun run({scenario, "--quiet", "--points", csv, "--plot", svg});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.endsWith("measured points 1, expected 5\n")) << run.err.toStdString();
    const QList<QByteArray> lines = csvLines(csv);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith("touch,12.000000,12.000000,40.000000,")) << lines[1].toStdString();
    QFile picture(svg);
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    EXPECT_TRUE(picture.readAll().contains("touch (1)")) << "the plot shows the one touch too";
}

// Every case ends with status 2 before anything runs; usage text appears only for mistakes in the
// arguments, not for files that cannot be opened.
TEST_F(PointLogTest, OutputFilesThatCannotBeWrittenStopTheRunBeforeItStarts)
{
    const bool haveFull = QFile::exists(QStringLiteral("/dev/full"));
    static const struct {
        const char* name;
        QStringList args;
        const char* message;
        bool usage;
    } cases[] = {
        {"points without a file", {"--points"}, "--points needs a file name", true},
        {"plot without a file", {"--plot"}, "--plot needs a file name", true},
        {"plot as PDF", {"--plot", "run.pdf"}, "--plot makes .svg or .png files, not run.pdf", true},
        {"plot without an extension", {"--plot", "run"}, "--plot makes .svg or .png files, not run", true},
        {"points in a folder that does not exist", {"--points", "/nonexistent/dir/p.csv"},
         "cannot write the points file /nonexistent/dir/p.csv: ", false},
        {"plot in a folder that does not exist", {"--plot", "/nonexistent/dir/p.svg"},
         "cannot write the plot file /nonexistent/dir/p.svg: ", false},
        {"plot as PNG in a folder that does not exist", {"--plot", "/nonexistent/dir/p.png"},
         "cannot write the plot file /nonexistent/dir/p.png: ", false},
        {"points on a full disk", {"--points", "/dev/full"}, "cannot write the points file /dev/full: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // QStringList::contains compares whole items, so only the case whose file is /dev/full is
        // skipped on systems without it.
        if (c.args.contains("/dev/full") && !haveFull)
            continue;
        const ToolRun run(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("kestrine sim: ") + QLatin1String(c.message))) << run.err.toStdString();
        EXPECT_EQ(run.err.contains("usage: kestrine sim"), c.usage) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << "nothing ran";
    }

    // A folder where the file should be.
    const ToolRun folder({"--points", m_dir.path()});
    EXPECT_EQ(folder.status, 2);
    EXPECT_TRUE(folder.err.startsWith("kestrine sim: cannot write the points file ")) << folder.err.toStdString();
}

// Unlike the cases above, this fails after the run with status 1, while the points file is still
// complete.
TEST_F(PointLogTest, APlotThatCannotBeWrittenAfterTheRunFailsIt)
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    const QString scenario = write("small.json", SmallScenario);
    const QString csv = path("points.csv");
    // The picture is drawn at the end: the disk is found full then.
    const QString link = path("full.svg");
    // The link's name ends in .svg, so it passes the extension check, and opening it succeeds;
    // only writing the picture fails.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), link));
    const ToolRun late({scenario, "--quiet", "--points", csv, "--plot", link});
    EXPECT_EQ(late.status, 1);
    EXPECT_TRUE(late.err.contains(QStringLiteral("kestrine sim: cannot write the plot file %1: ").arg(link)))
        << late.err.toStdString();
    EXPECT_EQ(csvLines(csv).size(), 1 + 3 + 11) << "the points are written all the same";
}
