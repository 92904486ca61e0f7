/*
 * Draws a PointLog as two side-by-side panels on one scale. The constructor converts every point
 * to millimetres and drops those whose position is unusable. layout() then fixes the padded
 * coordinate ranges, one pixels-per-millimetre scale and the arrow scale. map() turns millimetres
 * into pixels for either panel from those values, and every paint helper places its shapes through
 * it. write() sends the same paint() either to an SVG generator whose view box equals the pixel
 * size, or to a white RGB32 image saved as PNG.
 */
#include "sim/PointPlot.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QFont>
#include <QIODevice>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>

namespace kestrine::sim {

namespace {

// The picture: two panels side by side, each a plot area with room for the
// tick labels on its left and below, and a legend under both.
constexpr double PanelWidth = 600;
constexpr double AreaLeft = 70;  // inside a panel
constexpr double AreaTop = 50;
constexpr double AreaWidth = 500;
constexpr double AreaHeight = 400;
constexpr int PictureHeight = 580;
// A view shows at least this much (a single point still has a scale).
constexpr double MinExtentMm = 20;
// The longest difference vector is drawn about this long.
constexpr double ArrowTargetPx = 36;
// Bounds for the arrows' scale, for vectors next to nothing or huge.
constexpr double MinArrowScale = 1e-6;
constexpr double MaxArrowScale = 1e6;
constexpr int MaxTicks = 50;

const QColor TouchColor(200, 30, 30);
const QColor ArrowColor(150, 0, 0);
const QColor ScanColor(40, 90, 200);
const QColor PartColor(90, 90, 90);
const QColor PartFill(236, 238, 244);

bool usable(Vec3 v)
{
    // A coordinate beyond FarMm would widen a range and so shrink the shared scale for every other
    // point; points with such a coordinate are skipped.
    auto ok = [](double c) { return std::isfinite(c) && std::abs(c) <= PointPlot::FarMm; };
    return ok(v.x) && ok(v.y) && ok(v.z);
}

// 1, 2 or 5 times a power of ten, the largest not above `v` (v > 0).
double niceBelow(double v)
{
    const double power = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {5.0, 2.0, 1.0}) {
        // The 1 + 1e-9 tolerance lets a v that is already nice but computed a hair low still
        // return itself. Example: v = 3.7 gives power 1; 5 is too big, 2 fits, so the result is 2.
        if (m * power <= v * (1 + 1e-9))
            return m * power;
    }
    return power;
}

// A tick step giving about six ticks over `extent`.
double tickStep(double extent)
{
    const double rough = extent / 6;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    // The smallest 1, 2, 5 or 10 times a power of ten that is at least extent/6. Example: extent
    // 145 gives rough 24.2 and power 10; 10 and 20 fall short, so the step is 50.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= rough)
            return m * power;
    }
    return 10 * power;
}

QString scaleText(double k)
{
    return QString::number(k, 'g', 6);
}

void arrow(QPainter& painter, QPointF from, QPointF to)
{
    painter.drawLine(from, to);
    const QPointF d = to - from;
    const double length = std::hypot(d.x(), d.y());
    // A head is added only to shafts of 3 px or more. It is at most 7 px long and never longer
    // than half the shaft, with a half width of 0.45 of its length.
    if (length < 3)
        return;
    const QPointF u = d / length;
    // u is the unit direction of the shaft and n is perpendicular to it; the two base corners of
    // the head sit on either side of the shaft along n.
    const QPointF n(-u.y(), u.x());
    const double head = std::min(7.0, length / 2);
    QPainterPath tip;
    tip.moveTo(to);
    tip.lineTo(to - u * head + n * head * 0.45);
    tip.lineTo(to - u * head - n * head * 0.45);
    tip.closeSubpath();
    painter.fillPath(tip, painter.pen().color());
}

} // namespace

void PointPlot::Range::include(double v)
{
    // Range{1, 0} is the empty marker because high < low, and NaN bounds also test as empty. The
    // first value sets both ends.
    if (empty()) {
        low = high = v;
        return;
    }
    low = std::min(low, v);
    high = std::max(high, v);
}

PointPlot::PointPlot(const PointLog& log) : m_part(log.part())
{
    // Ranges start empty so that layout() can tell whether any point or the part widened them.
    m_x = m_y = m_z = Range{1, 0};
    for (const PointLog::Point& p : log.points()) {
        PointLog::Point mm = p;
        mm.position = p.positionMm();
        mm.vector = p.vectorMm();
        // A point with an unusable position is dropped entirely. A touch whose vector alone is
        // unusable keeps its dot but gets a zero vector, which draws no visible arrow.
        if (!usable(mm.position))
            continue;
        if (p.kind == PointLog::Kind::Touch) {
            if (!usable(mm.vector))
                mm.vector = Vec3{};
            m_touches.push_back(mm);
        } else {
            m_scans.push_back(mm);
        }
    }
    layout();
}

std::optional<PointPlot::Format> PointPlot::formatOf(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("svg"))
        return Format::Svg;
    if (suffix == QLatin1String("png"))
        return Format::Png;
    return std::nullopt;
}

void PointPlot::layout()
{
    for (const auto* list : {&m_touches, &m_scans}) {
        for (const PointLog::Point& p : *list) {
            m_x.include(p.position.x);
            m_y.include(p.position.y);
            m_z.include(p.position.z);
        }
    }
    // The part's block and sphere extents are included, so the outline fits even where no point
    // was measured.
    if (m_part) {
        const VirtualPart::Geometry& g = *m_part;
        const Vec3 far = g.blockCorner + g.blockSize;
        const double r = g.sphereDiameter / 2;
        for (double x : {g.blockCorner.x, far.x, g.sphereCenter.x - r, g.sphereCenter.x + r})
            m_x.include(x);
        for (double y : {g.blockCorner.y, far.y, g.sphereCenter.y - r, g.sphereCenter.y + r})
            m_y.include(y);
        // The sphere's stem stands on the table, where the block stands.
        for (double z : {g.blockCorner.z, far.z, g.sphereCenter.z + r})
            m_z.include(z);
    }
    for (Range* r : {&m_x, &m_y, &m_z}) {
        // With no points and no part, a range becomes 0..100 mm; it is then padded by 8 to give
        // -8..108.
        if (r->empty())
            *r = Range{0, 100};
        // Pad each side by 8% of the extent, or by enough to reach MinExtentMm, whichever is more.
        // A single point at x = 12 gets pad 10, giving 2..22; a 100 mm range gets 8 per side,
        // giving 116 mm.
        const double pad = std::max(r->extent() * 0.08, (MinExtentMm - r->extent()) / 2);
        r->low -= pad;
        r->high += pad;
    }
    // X must fit the area's width and both Y and Z its height, so one scale serves both panels and
    // a point lines up across them. Ranges of 116, 116 and 50 mm give min(4.31, 3.45, 8) = 3.45
    // px/mm.
    m_scale = std::min({AreaWidth / m_x.extent(), AreaHeight / m_y.extent(), AreaHeight / m_z.extent()});
    m_size = QSize(int(2 * PanelWidth), PictureHeight);

    double longest = 0;
    for (const PointLog::Point& p : m_touches)
        longest = std::max(longest, p.vector.length());
    // Sized so the longest touch vector is drawn about ArrowTargetPx long, clamped, then rounded
    // down to 1, 2 or 5 times a power of ten. A 2 mm vector at 3.45 px/mm gives 36/6.9 ≈ 5.2,
    // rounded down to 5. With no non-zero vector the scale is 1.
    m_arrowScale = longest > 0
        ? niceBelow(std::clamp(ArrowTargetPx / (longest * m_scale), MinArrowScale, MaxArrowScale))
        : 1;
}

QRectF PointPlot::area(View view) const
{
    // The top view is the left panel; the front view is offset by one PanelWidth.
    const double left = (view == View::Top ? 0 : PanelWidth) + AreaLeft;
    return QRectF(left, AreaTop, AreaWidth, AreaHeight);
}

QPointF PointPlot::map(View view, Vec3 mm) const
{
    const QRectF a = area(view);
    const Range& v = view == View::Top ? m_y : m_z;
    // The data is centred in the area; the scale is the same both ways.
    const double left = a.left() + (a.width() - m_x.extent() * m_scale) / 2;
    // Half the unused height goes below the data. Pixel y grows downward, so the vertical
    // coordinate is subtracted from this bottom edge.
    const double bottom = a.bottom() - (a.height() - v.extent() * m_scale) / 2;
    return QPointF(left + (mm.x - m_x.low) * m_scale, bottom - (vertical(view, mm) - v.low) * m_scale);
}

void PointPlot::paint(QPainter& painter) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The background is painted here rather than left to the device, so the SVG, which has no fill
    // of its own, is white too.
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(m_size)), Qt::white);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    painter.setFont(font);
    paintView(painter, View::Top);
    paintView(painter, View::Front);
    paintLegend(painter);
    painter.restore();
}

void PointPlot::paintView(QPainter& painter, View view) const
{
    paintAxes(painter, view);
    painter.save();
    // Axes and labels are drawn before the clip is set, so only the part, scan dots and touches
    // are kept inside the plot area.
    painter.setClipRect(area(view));
    paintPart(painter, view);

    painter.setPen(Qt::NoPen);
    painter.setBrush(ScanColor);
    for (const PointLog::Point& p : m_scans)
        painter.drawEllipse(map(view, p.position), ScanRadius, ScanRadius);

    for (const PointLog::Point& p : m_touches) {
        const QPointF at = map(view, p.position);
        // The arrow is drawn before the dot so the dot covers the shaft's start; the white pen
        // gives the dot a rim.
        painter.setPen(QPen(ArrowColor, 1.5));
        arrow(painter, at, map(view, p.position + p.vector * m_arrowScale));
        painter.setPen(QPen(Qt::white, 1));
        painter.setBrush(TouchColor);
        painter.drawEllipse(at, TouchRadius, TouchRadius);
    }
    painter.restore();
}

void PointPlot::paintAxes(QPainter& painter, View view) const
{
    const QRectF a = area(view);
    const bool top = view == View::Top;
    painter.save();
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(a);
    painter.drawText(QRectF(a.left(), 10, a.width(), 24), Qt::AlignCenter,
                     top ? QStringLiteral("Top view (X-Y)") : QStringLiteral("Front view (X-Z)"));

    // Ticks along X below the area, along Y or Z on its left; only those
    // that fall inside the area.
    const QFontMetricsF metrics(painter.font());
    // The step comes from the millimetres the whole area spans at this scale, not from the range's
    // extent. At 3.45 px/mm, 500 px is 145 mm, so the step is 50.
    const double xStep = tickStep(AreaWidth / m_scale);
    const double xFirst = std::ceil(m_x.low / xStep) * xStep;
    // The first tick is the smallest multiple of the step at or above the range's low end.
    // MaxTicks caps the loop even if the step is degenerate.
    for (int i = 0; i < MaxTicks && xFirst + i * xStep <= m_x.high; ++i) {
        const double x = xFirst + i * xStep;
        const double px = map(view, Vec3{x, 0, 0}).x();
        if (px < a.left() || px > a.right())
            continue;
        painter.drawLine(QPointF(px, a.bottom()), QPointF(px, a.bottom() + 5));
        painter.drawText(QRectF(px - 40, a.bottom() + 6, 80, 16), Qt::AlignHCenter | Qt::AlignTop,
                         QString::number(x, 'g', 6));
    }
    const Range& v = top ? m_y : m_z;
    const double vStep = tickStep(AreaHeight / m_scale);
    const double vFirst = std::ceil(v.low / vStep) * vStep;
    for (int i = 0; i < MaxTicks && vFirst + i * vStep <= v.high; ++i) {
        const double c = vFirst + i * vStep;
        const double py = map(view, top ? Vec3{0, c, 0} : Vec3{0, 0, c}).y();
        if (py < a.top() || py > a.bottom())
            continue;
        painter.drawLine(QPointF(a.left() - 5, py), QPointF(a.left(), py));
        painter.drawText(QRectF(a.left() - 60, py - 8, 53, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(c, 'g', 6));
    }
    painter.drawText(QRectF(a.left(), a.bottom() + 24, a.width(), 18), Qt::AlignHCenter,
                     QStringLiteral("X (mm)"));
    // The Y or Z label is drawn rotated by -90 degrees so it reads bottom to top. It is moved left
    // by half its advance so it centres on the area's middle height.
    painter.translate(a.left() - 52, a.center().y());
    painter.rotate(-90);
    const QString label = top ? QStringLiteral("Y (mm)") : QStringLiteral("Z (mm)");
    painter.drawText(QPointF(-metrics.horizontalAdvance(label) / 2, 0), label);
    painter.restore();
}

void PointPlot::paintPart(QPainter& painter, View view) const
{
    if (!m_part)
        return;
    const VirtualPart::Geometry& g = *m_part;
    const Vec3 far = g.blockCorner + g.blockSize;
    const double boreR = g.boreDiameter / 2;
    const double sphereR = g.sphereDiameter / 2;
    // The bore's centre is put at the block's bottom face; the top view uses only its x and y.
    const Vec3 boreCenter{g.boreX, g.boreY, g.blockCorner.z};
    auto rect = [&](Vec3 a, Vec3 b) { return QRectF(map(view, a), map(view, b)).normalized(); };
    auto circle = [&](Vec3 centre, double r) {
        const QPointF c = map(view, centre);
        // The radius is converted with the shared m_scale, so circles keep their true size in both
        // views.
        return QRectF(c.x() - r * m_scale, c.y() - r * m_scale, 2 * r * m_scale, 2 * r * m_scale);
    };

    painter.save();
    painter.setPen(QPen(PartColor, 1.2));
    painter.setBrush(PartFill);
    if (view == View::Top) {
        painter.drawRect(rect(g.blockCorner, far));
        painter.setBrush(Qt::white);
        painter.drawEllipse(circle(boreCenter, boreR));
    } else {
        // The stem first, so that the sphere is drawn over its end.
        const double stemHalf = sphereR / 4;
        // The stem is half a sphere radius wide and runs from the block's bottom face up to the
        // sphere's centre. The 0 for y is ignored in the front view.
        painter.drawRect(rect(Vec3{g.sphereCenter.x - stemHalf, 0, g.blockCorner.z},
                              Vec3{g.sphereCenter.x + stemHalf, 0, g.sphereCenter.z}));
        painter.drawRect(rect(g.blockCorner, far));
        // The bore is hidden in this view: dashed, as a drawing shows it.
        painter.setPen(QPen(PartColor, 1, Qt::DashLine));
        for (double x : {g.boreX - boreR, g.boreX + boreR})
            painter.drawLine(map(view, Vec3{x, 0, g.blockCorner.z}), map(view, Vec3{x, 0, far.z}));
        painter.setPen(QPen(PartColor, 1.2));
    }
    // The brush is reset because the top view switched it to white for the bore; the sphere always
    // gets the part's fill.
    painter.setBrush(PartFill);
    painter.drawEllipse(circle(g.sphereCenter, sphereR));
    painter.restore();
}

void PointPlot::paintLegend(QPainter& painter) const
{
    painter.save();
    // The legend's baseline is 520 px, below both areas and their X labels at the area bottom +
    // 24.
    const double y = AreaTop + AreaHeight + 70;
    double x = AreaLeft;
    auto label = [&](const QString& text) {
        painter.setPen(Qt::black);
        painter.drawText(QPointF(x, y + 4), text);
        // Each label moves x past its own width plus a 30 px gap before the next swatch.
        x += QFontMetricsF(painter.font()).horizontalAdvance(text) + 30;
    };

    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(TouchColor);
    painter.drawEllipse(QPointF(x, y), TouchRadius, TouchRadius);
    x += 10;
    label(QStringLiteral("touch (%1)").arg(m_touches.size()));

    painter.setPen(Qt::NoPen);
    painter.setBrush(ScanColor);
    painter.drawEllipse(QPointF(x, y), ScanRadius + 0.8, ScanRadius + 0.8);
    x += 10;
    label(QStringLiteral("scan point (%1)").arg(m_scans.size()));

    painter.setPen(QPen(ArrowColor, 1.5));
    arrow(painter, QPointF(x, y), QPointF(x + 30, y));
    x += 38;
    label(QStringLiteral("difference vector, drawn %1 times its length").arg(scaleText(m_arrowScale)));

    if (m_part) {
        painter.setPen(QPen(PartColor, 1.2));
        painter.setBrush(PartFill);
        painter.drawRect(QRectF(x, y - 6, 18, 12));
        x += 26;
        label(QStringLiteral("part"));
    }
    painter.setPen(Qt::black);
    painter.drawText(QPointF(AreaLeft, y + 28),
                     QStringLiteral("All in millimetres; points sent in inches are shown in millimetres."));
    painter.restore();
}

platform::Status PointPlot::write(QIODevice& device, Format format) const
{
    if (format == Format::Svg) {
        QSvgGenerator svg;
        svg.setOutputDevice(&device);
        svg.setSize(m_size);
        svg.setViewBox(QRect(QPoint(0, 0), m_size));
        // At 96 dpi the SVG's default display size matches the PNG's pixel size.
        svg.setResolution(96);  // shown at the PNG's size
        svg.setTitle(QStringLiteral("Measured points"));
        svg.setDescription(QStringLiteral("Top view (X-Y) and front view (X-Z) of the measured and scanned points"));
        QPainter painter;
        if (!painter.begin(&svg))
            return platform::Status::ioError(QStringLiteral("cannot draw the SVG picture"));
        paint(painter);
        painter.end();
    } else {
        QImage image(m_size, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        paint(painter);
        painter.end();
        // The device's own error text is used when it has one; otherwise a generic message is
        // returned.
        if (!image.save(&device, "PNG")) {
            return platform::Status::ioError(device.errorString().isEmpty() ? QStringLiteral("cannot write the PNG picture")
                                                                            : device.errorString());
        }
    }
    // The SVG generator does not tell of a failed write; the file does.
    if (auto* file = qobject_cast<QFileDevice*>(&device); file && (!file->flush() || file->error() != QFileDevice::NoError))
        return platform::Status::ioError(file->errorString());
    // Reached only when painting, saving and the file flush all succeeded; a non-file device is
    // not checked further.
    return platform::Status::ok();
}

} // namespace kestrine::sim
