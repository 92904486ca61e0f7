// The picture of a run's points: where each dot and arrow lands in the SVG,
// the PNG, and `kestrine sim --plot`.
#include "sim/PointPlot.h"

#include "support/ScenarioSupport.h"
#include "server/SimTool.h"
#include "text/modStringRes.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTransform>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <cmath>

using namespace kestrine;
using namespace kestrine::test;
using sim::PointLog;
using sim::PointPlot;
using sim::Vec3;
using Kind = PointLog::Kind;
using View = PointPlot::View;

namespace {

// What an SVG file draws, in the picture's own coordinates (every group's
// transform applied).
struct SvgShapes {
    // One drawn dot: its centre is mapped through the enclosing groups' transforms, but its radius
    // is the raw rx or r attribute, so a scaling group does not change it and radius matches stay
    // exact.
    struct Dot {
        QPointF centre;
        double radius;
    };
    std::vector<Dot> dots;
    std::vector<QLineF> lines;
    // All non-whitespace character data in document order, joined with no separator, so a
    // contains() check reads titles and legend as one string.
    QString text;
    // Width and height from the third and fourth viewBox numbers; left at QSizeF's default when
    // the attribute is missing or does not split into exactly four parts.
    QSizeF viewBox;

    // Reads the XML token by token, keeping a stack of transforms: each g start pushes its own
    // matrix combined with the current one and each g end pops it, so every shape is mapped by its
    // innermost open group.
    explicit SvgShapes(const QByteArray& svg)
    {
        QXmlStreamReader xml(svg);
        // The bottom entry is the identity, so shapes outside any group keep their coordinates.
        std::vector<QTransform> transforms{QTransform()};
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("g")) {
                transforms.pop_back();
                continue;
            }
            if (token == QXmlStreamReader::Characters && !xml.isWhitespace()) {
                text += xml.text();
                continue;
            }
            if (token != QXmlStreamReader::StartElement)
                continue;
            const auto a = xml.attributes();
            auto number = [&a](const char* name) { return a.value(QLatin1String(name)).toDouble(); };
            const QTransform& t = transforms.back();
            if (xml.name() == QLatin1String("svg")) {
                // Split on single spaces only, e.g. "0 0 800 600" gives 800 by 600; commas between
                // the numbers would leave viewBox unset.
                const auto box = a.value(QLatin1String("viewBox")).split(u' ');
                if (box.size() == 4)
                    viewBox = QSizeF(box[2].toDouble(), box[3].toDouble());
            } else if (xml.name() == QLatin1String("g")) {
                // The product is formed before the push: the group's matrix is applied first, then
                // its parent's. A missing or non-matrix transform parses to the identity, so the
                // group simply inherits.
                transforms.push_back(parseTransform(a.value(QLatin1String("transform")).toString()) * t);
            } else if (xml.name() == QLatin1String("ellipse")) {
                // An ellipse counts as a dot with rx as its radius; ry is not read.
                dots.push_back({t.map(QPointF(number("cx"), number("cy"))), number("rx")});
            } else if (xml.name() == QLatin1String("circle")) {
                dots.push_back({t.map(QPointF(number("cx"), number("cy"))), number("r")});
            } else if (xml.name() == QLatin1String("polyline")) {
                // A polyline of n points "x,y x,y ..." becomes n-1 segments in order, e.g. "0,0
                // 10,0 10,5" gives two; a single point gives none.
                const auto points = a.value(QLatin1String("points")).trimmed().split(u' ');
                for (qsizetype i = 1; i < points.size(); ++i)
                    lines.push_back(t.map(QLineF(point(points[i - 1]), point(points[i]))));
            } else if (xml.name() == QLatin1String("line")) {
                lines.push_back(t.map(QLineF(number("x1"), number("y1"), number("x2"), number("y2"))));
            }
        }
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    }

    // Parses one "x,y" pair; anything that is not exactly two comma-separated parts becomes (0,0),
    // and a part that is not a number reads as 0.
    static QPointF point(QStringView xy)
    {
        const auto parts = xy.split(u',');
        return parts.size() == 2 ? QPointF(parts[0].toDouble(), parts[1].toDouble()) : QPointF();
    }

    // Only the matrix(a b c d e f) form is understood, six numbers separated by spaces or commas,
    // which QTransform takes in the same order as m11, m12, m21, m22, dx, dy. Any other form or
    // count gives the identity.
    static QTransform parseTransform(const QString& text)
    {
        static const QRegularExpression matrix(QStringLiteral(R"(matrix\(([^)]*)\))"));
        const auto m = matrix.match(text);
        if (!m.hasMatch())
            return {};
        const QStringList v = m.captured(1).split(QRegularExpression(QStringLiteral("[ ,]+")), Qt::SkipEmptyParts);
        if (v.size() != 6)
            return {};
        return QTransform(v[0].toDouble(), v[1].toDouble(), v[2].toDouble(), v[3].toDouble(), v[4].toDouble(),
                          v[5].toDouble());
    }

    // The dots of this radius within `tolerance` of `at`.
    int dotsAt(QPointF at, double radius, double tolerance = 0.5) const
    {
        // The radius must match within 0.01 so touch and scan dots are told apart; a count rather
        // than a flag lets tests catch a dot drawn twice.
        return int(std::count_if(dots.begin(), dots.end(), [&](const Dot& d) {
            return std::abs(d.radius - radius) < 0.01 && QLineF(d.centre, at).length() <= tolerance;
        }));
    }
    int dotsOf(double radius) const
    {
        return int(std::count_if(dots.begin(), dots.end(), [&](const Dot& d) { return std::abs(d.radius - radius) < 0.01; }));
    }
    // Direction matters: the segment's first end must be near from and its second near to, so an
    // arrow drawn the wrong way does not match.
    bool lineFromTo(QPointF from, QPointF to, double tolerance = 0.5) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const QLineF& l) {
            return QLineF(l.p1(), from).length() <= tolerance && QLineF(l.p2(), to).length() <= tolerance;
        });
    }
};

QByteArray svgOf(const PointPlot& plot)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const auto written = plot.write(buffer, PointPlot::Format::Svg);
    EXPECT_TRUE(written.isOk()) << written.toString().toStdString();
    return buffer.data();
}

// KESTRINE_TEST_ARTIFACTS overrides the folder under the build tree; the folder is created if
// missing so a written image can be kept after the run.
QString artifactFolder()
{
    const QString folder = qEnvironmentVariable("KESTRINE_TEST_ARTIFACTS", QStringLiteral(KESTRINE_BINARY_DIR "/test-artifacts"));
    QDir().mkpath(folder);
    return folder;
}

// The demo's part with touches on four of its features, one of them sent in
// inches, and a few scan points over the top face.
class PointPlotTest : public ::testing::Test {
protected:
    // Builds the log for every fixture test; tests may add entries before constructing their
    // PointPlot, which is made from the log as it stands then.
    void SetUp() override
    {
        m_log.setPart(sim::VirtualPart::Geometry{});
        m_log.add({Kind::Touch, {12, 12, 40}, {0, 0, -2}, true, 0.1});
        m_log.add({Kind::Touch, {95, 40, 20}, {2, 0, 0}, true, 0.2});
        m_log.add({Kind::Touch, {60, 0, 20}, {0, 2, 0}, true, 0.3});
        // Five scan points at x = 5, 15, 25, 35 and 45, on y = 5 and z = 40; the check for {25, 5,
        // 40} picks the middle one.
        for (int i = 0; i < 5; ++i)
            m_log.add({Kind::Scan, {5.0 + 10 * i, 5, 40}, {0, 0, 1}, true, 0.4 + i * 0.01});
        // The sphere's top, after a switch to inches.
        m_log.add({Kind::Touch, {-50 / 25.4, 40 / 25.4, 72.7 / 25.4}, {0, 0, -2 / 25.4}, false, 0.5});
    }
    // Expected touch positions in millimetres, in the order the log adds them; VectorsMm holds
    // each touch's vector at the same index.
    static const inline std::vector<Vec3> TouchesMm{{12, 12, 40}, {95, 40, 20}, {60, 0, 20}, {-50, 40, 72.7}};
    static const inline std::vector<Vec3> VectorsMm{{0, 0, -2}, {2, 0, 0}, {0, 2, 0}, {0, 0, -2}};
    PointLog m_log;
};

} // namespace

// formatOf goes by the last suffix, whatever its case: "run.svg.txt", an empty suffix, no dot or a
// bare name "svg" all give no format.
TEST(PointPlotFormat, TheExtensionChoosesTheFormat)
{
    using F = PointPlot::Format;
    static const struct {
        const char* path;
        std::optional<F> format;
    } cases[] = {
        {"run.svg", F::Svg},         {"/tmp/a/RUN.SVG", F::Svg}, {"run.png", F::Png},  {"run.Png", F::Png},
        {"run.pdf", std::nullopt},   {"run", std::nullopt},      {"svg", std::nullopt}, {"run.svg.txt", std::nullopt},
        {"", std::nullopt},          {"run.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PointPlot::formatOf(QString::fromUtf8(c.path)), c.format);
    }
}

TEST_F(PointPlotTest, EveryTouchIsADotWhereItBelongsInBothViews)
{
    const PointPlot plot(m_log);
    // Four touches, each counted once though it is drawn in both views.
    ASSERT_EQ(plot.plottedTouches(), 4);
    const SvgShapes svg(svgOf(plot));
    // The viewBox equals the plot's pixel size, so map() results compare directly with the parsed
    // SVG coordinates.
    EXPECT_EQ(svg.viewBox, QSizeF(plot.size()));
    for (std::size_t i = 0; i < TouchesMm.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "touch " << i);
        for (View view : {View::Top, View::Front}) {
            SCOPED_TRACE(view == View::Top ? "top view" : "front view");
            const QPointF at = plot.map(view, TouchesMm[i]);
            EXPECT_TRUE(plot.area(view).contains(at));
            EXPECT_EQ(svg.dotsAt(at, PointPlot::TouchRadius), 1) << at.x() << ", " << at.y();
        }
    }
    // Each touch twice, and the legend's.
    EXPECT_EQ(svg.dotsOf(PointPlot::TouchRadius), 2 * 4 + 1);
    EXPECT_EQ(svg.dotsOf(PointPlot::ScanRadius), 2 * 5);
    EXPECT_EQ(svg.dotsAt(plot.map(View::Top, {25, 5, 40}), PointPlot::ScanRadius), 1);
}

TEST_F(PointPlotTest, TheViewsShareTheScaleAndTheXAxisAndPointUp)
{
    const PointPlot plot(m_log);
    static const Vec3 points[] = {{0, 0, 0}, {120, 80, 40}, {-50, 40, 72.7}, {95, 40, 20}};
    for (const Vec3& p : points) {
        SCOPED_TRACE(testing::Message() << p.x << ", " << p.y << ", " << p.z);
        const QPointF top = plot.map(View::Top, p);
        const QPointF front = plot.map(View::Front, p);
        // The x offset from each area's left edge is the same in both views, so the views place x
        // alike.
        EXPECT_NEAR(top.x() - plot.area(View::Top).left(), front.x() - plot.area(View::Front).left(), 1e-9);
        // +x to the right, +y and +z up, at the same scale.
        const QPointF right = plot.map(View::Top, p + Vec3{10, 0, 0});
        const QPointF back = plot.map(View::Top, p + Vec3{0, 10, 0});
        const QPointF up = plot.map(View::Front, p + Vec3{0, 0, 10});
        EXPECT_GT(right.x() - top.x(), 0);
        // Screen y grows downward, so +10 in y must move the point up by as many pixels as +10 in
        // x moves it right; the same holds for z in the front view.
        EXPECT_NEAR(top.y() - back.y(), right.x() - top.x(), 1e-9);
        EXPECT_NEAR(front.y() - up.y(), right.x() - top.x(), 1e-9);
        EXPECT_EQ(plot.map(View::Top, p + Vec3{0, 0, 10}), top) << "the top view does not see z";
    }
    // The whole part is in sight.
    for (View view : {View::Top, View::Front}) {
        EXPECT_TRUE(plot.area(view).contains(plot.map(view, {-62.7, 27.3, 0})));
        EXPECT_TRUE(plot.area(view).contains(plot.map(view, {120, 80, 72.7})));
    }
    EXPECT_FALSE(plot.area(View::Top).intersects(plot.area(View::Front)));
}

TEST_F(PointPlotTest, DifferenceVectorsAreArrowsAtTheScaleTheLegendGives)
{
    const PointPlot plot(m_log);
    // The factor each vector is multiplied by before drawing, which the legend prints.
    const double k = plot.arrowScale();
    // Visible, yet not as long as the part.
    const double px = (plot.map(View::Top, {2 * k, 0, 0}) - plot.map(View::Top, {0, 0, 0})).x();
    EXPECT_GE(px, 15);
    EXPECT_LE(px, 40);
    const SvgShapes svg(svgOf(plot));
    // k is formatted with QString::arg's defaults, so the legend must print it the same way for
    // the text to match.
    EXPECT_TRUE(svg.text.contains(QStringLiteral("drawn %1 times its length").arg(k))) << svg.text.toStdString();
    // Each arrow starts at its touch and points along its vector: into the
    // bore's wall, into the front face, down into the top faces.
    static const struct {
        const char* name;
        std::size_t touch;
        View view;
    } cases[] = {
        {"top face, seen from the front", 0, View::Front},
        {"bore, seen from above", 1, View::Top},
        {"bore, seen from the front", 1, View::Front},
        {"front face, seen from above", 2, View::Top},
        {"sphere in inches, seen from the front", 3, View::Front},
    };
    // Only views where the vector shows are listed: a z vector shrinks to a point in the top view
    // and a y vector in the front view, so those pairs would give zero-length segments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Vec3 p = TouchesMm[c.touch];
        EXPECT_TRUE(svg.lineFromTo(plot.map(c.view, p), plot.map(c.view, p + VectorsMm[c.touch] * k)));
        // The reversed segment must be absent, which proves the arrow points along the vector and
        // not back.
        EXPECT_FALSE(svg.lineFromTo(plot.map(c.view, p), plot.map(c.view, p - VectorsMm[c.touch] * k)));
    }
}

TEST_F(PointPlotTest, PointsThatCannotBeDrawnAreLeftOut)
{
    const double nan = std::nan("");
    m_log.add({Kind::Touch, {nan, 1, 2}, {0, 0, -2}, true, 1});
    m_log.add({Kind::Touch, {1e300, 1, 2}, {0, 0, -2}, true, 1});
    m_log.add({Kind::Scan, {1, INFINITY, 2}, {0, 0, 1}, true, 1});
    m_log.add({Kind::Touch, {1, 2, 3}, {nan, 1e300, 0}, true, 1});  // drawn, without its arrow
    const PointPlot plot(m_log);
    // Of the four points added here, the touches at NaN and 1e300 are dropped and the one with a
    // bad vector stays, 4 + 1 = 5; the infinite scan point is dropped, leaving the 5 scan points
    // from SetUp.
    EXPECT_EQ(plot.plottedTouches(), 5);
    EXPECT_EQ(plot.plottedScanPoints(), 5);
    // {-50, 40} is the inch touch in the top view; it stays inside the area only if the dropped
    // points played no part in the scale.
    EXPECT_TRUE(plot.area(View::Top).contains(plot.map(View::Top, {-50, 40, 0})))
        << "the far points do not squeeze the part out of sight";
    EXPECT_FALSE(svgOf(plot).isEmpty());
}

TEST(PointPlotEmpty, NoPointsAndNoPartGiveEmptyViews)
{
    const PointLog empty;
    const PointPlot plot(empty);
    EXPECT_EQ(plot.plottedTouches(), 0);
    const SvgShapes svg(svgOf(plot));
    EXPECT_EQ(svg.dotsOf(PointPlot::TouchRadius), 1) << "the legend's only";
    // The view titles are drawn even with nothing to plot.
    EXPECT_TRUE(svg.text.contains("Top view (X-Y)"));
    EXPECT_TRUE(svg.text.contains("Front view (X-Z)"));
    // One point alone still has a scale.
    PointLog one;
    one.add({Kind::Touch, {7, 7, 7}, {0, 0, -2}, true, 0});
    const PointPlot single(one);
    // A single point has zero extent, yet the view must still contain it and the arrow factor must
    // stay finite.
    EXPECT_TRUE(single.area(View::Front).contains(single.map(View::Front, {7, 7, 7})));
    EXPECT_TRUE(std::isfinite(single.arrowScale()));
}

TEST_F(PointPlotTest, ThePngShowsTheTouchesAndIsKeptForALook)
{
    const PointPlot plot(m_log);
    // Written into the artifact folder and not removed, so the image can be inspected after the
    // run.
    const QString path = artifactFolder() + QStringLiteral("/sim-point-plot.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const auto written = plot.write(file, PointPlot::Format::Png);
    ASSERT_TRUE(written.isOk()) << written.toString().toStdString();
    file.close();

    QImage image;
    ASSERT_TRUE(image.load(path, "PNG"));
    // The image has the plot's size, so map() coordinates index its pixels directly.
    EXPECT_EQ(image.size(), plot.size());
    // Floors to the pixel that contains the mapped point, e.g. (10.7, 3.2) reads pixel (10, 3).
    auto colourAt = [&image](QPointF p) { return image.pixelColor(int(std::floor(p.x())), int(std::floor(p.y()))); };
    for (const Vec3& p : TouchesMm) {
        for (View view : {View::Top, View::Front}) {
            const QColor c = colourAt(plot.map(view, p));
            // Each touch's centre pixel must be strongly red, in both views.
            EXPECT_GT(c.red(), 150) << p.x << ", " << p.y << ", " << p.z;
            EXPECT_LT(c.green(), 80);
            EXPECT_LT(c.blue(), 80);
        }
    }
    // Inside the area, away from the part and the points: the background.
    const QRectF top = plot.area(View::Top);
    EXPECT_EQ(colourAt(top.topLeft() + QPointF(3, 3)), QColor(Qt::white));
}

TEST(PointPlotTool, ThePlotOptionDrawsTheRunsPoints)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A scenario with two touches and a 4 by 3 rectangular scan, timeScale 0 and no warm-up,
    // ending by terminating the host.
    const QString scenario = dir.filePath("small.json");
    {
        QFile f(scenario);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"controller": {"timeScale": 0, "scan": {"columns": 4, "rows": 3}}, "machine": {"warmUp": 0},
            "steps": [{"waitFor": "ready"}, {"touch": {"feature": "top", "x": 12, "y": 12}},
                      {"touch": {"feature": "bore", "angle": 0, "z": 20}},
                      {"dataport": "MsgrRectangularPattern"}, {"waitFor": {"scans": 1}, "timeout": 10000},
                      {"host": "Terminate"}]})");
    }
    static const struct {
        const char* file;
        bool svg;
    } cases[] = {{"run.svg", true}, {"RUN.PNG", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = dir.filePath(QLatin1String(c.file));
        QString out, err;
        QTextStream o(&out), e(&err);
        // The tool's texts are read from the test text folder; the previous folder is restored
        // before any assertion, so a failure cannot leave it changed.
        const QString before = modStringRes::ResProgramFolder();
        modStringRes::SetResProgramFolder(textFolder());
        const int status = server::SimTool::run({scenario, "--plot", path}, o, e);
        modStringRes::SetResProgramFolder(before);
        ASSERT_EQ(status, 0) << err.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("  plot      %1\n").arg(path))) << "the header names the file";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        if (c.svg) {
            const SvgShapes svg(bytes);
            // Two touches in two views plus the legend's dot make 5; the 4 by 3 grid has 12
            // positions yet 11 scan points are expected, in two views making 22.
            EXPECT_EQ(svg.dotsOf(PointPlot::TouchRadius), 2 * 2 + 1);
            EXPECT_EQ(svg.dotsOf(PointPlot::ScanRadius), 2 * 11);
            EXPECT_TRUE(svg.text.contains("touch (2)"));
            EXPECT_TRUE(svg.text.contains("scan point (11)"));
        } else {
            // The bytes must start with the standard PNG signature and also decode as an image.
            EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n"));
            EXPECT_FALSE(QImage::fromData(bytes, "PNG").isNull());
        }
    }
}
