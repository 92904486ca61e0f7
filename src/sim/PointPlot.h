#pragma once

#include "platform/Status.h"
#include "sim/PointLog.h"

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <optional>

class QIODevice;
class QPainter;

namespace kestrine::sim {

// A picture of the points of a PointLog on the part: a top view (X-Y) and a
// front view (X-Z) side by side, in millimetres whatever units the points
// were sent in. Each touch is a dot with its difference vector drawn as an
// arrow, lengthened by arrowScale() so that it shows (the legend says by how
// much); scan points are small dots; the part's outline is drawn when the
// log knows the part.
//
// Both views have the same scale and the same X range, so a point is
// straight across from itself. The picture is size() in pixels; for SVG the
// same numbers are the user units of its view box, so map() gives the
// position of a point's dot in either file.
//
// Points with a coordinate that is not finite or farther than FarMm from
// the origin are left out of the picture (they are still in the CSV).
//
// A value built once from the log; the log may go after construction.
class PointPlot {
public:
    enum class View { Top, Front };
    enum class Format { Svg, Png };

    static constexpr double FarMm = 1e6;

    explicit PointPlot(const PointLog& log);

    // The format a file name asks for by its extension (".svg", ".png", any
    // letter case), or none.
    static std::optional<Format> formatOf(const QString& path);

    QSize size() const { return m_size; }
    // Where a point given in millimetres lands in a view, in pixels.
    QPointF map(View view, Vec3 mm) const;
    // The plot area of a view, in pixels.
    QRectF area(View view) const;
    // Difference vectors are drawn this many times their length.
    double arrowScale() const { return m_arrowScale; }
    int plottedTouches() const { return int(m_touches.size()); }
    int plottedScanPoints() const { return int(m_scans.size()); }

    void paint(QPainter& painter) const;
    // Writes the picture to `device` (open for writing); an ioError when it
    // cannot.
    platform::Status write(QIODevice& device, Format format) const;

    // The radii of the dots, in pixels.
    static constexpr double TouchRadius = 4.0;
    static constexpr double ScanRadius = 1.2;

private:
    struct Range {
        double low = 0, high = 0;
        void include(double v);
        bool empty() const { return !(high >= low); }
        double extent() const { return high - low; }
    };

    void layout();
    void paintView(QPainter& painter, View view) const;
    void paintAxes(QPainter& painter, View view) const;
    void paintPart(QPainter& painter, View view) const;
    void paintLegend(QPainter& painter) const;
    double vertical(View view, Vec3 mm) const { return view == View::Top ? mm.y : mm.z; }

    std::vector<PointLog::Point> m_touches;  // in millimetres
    std::vector<PointLog::Point> m_scans;
    std::optional<VirtualPart::Geometry> m_part;
    Range m_x, m_y, m_z;
    double m_scale = 1;  // pixels per millimetre
    double m_arrowScale = 1;
    QSize m_size;
};

} // namespace kestrine::sim
