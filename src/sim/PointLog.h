#pragma once

#include "platform/Status.h"
#include "sim/VirtualPart.h"
#include "sim/Vec3.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

class QIODevice;

namespace kestrine::sim {

// The points the data port received during a run, in the order it received
// them: every measured point with its difference vector, and every scan
// point. `kestrine sim --points` writes them as CSV and `--plot` draws them;
// both read this one record.
//
// Values are kept as they were sent, in the units in force at the time
// (millimetres or inches, as the machine reported them). A value that was
// not a number is kept as NaN and written as an empty field.
//
// CSV: a header row, then one row per point, fields separated by commas,
// rows ended by CRLF; a field holding a comma, a double quote, CR or LF is
// quoted with its quotes doubled.
//
//     kind,x,y,z,dx,dy,dz,units,seconds
//     touch,12.000000,12.000000,40.000000,0.000000,0.000000,-2.000000,mm,0.695
//
// With a CSV device set, the header is written at once and each point as it
// is added, flushed, so that a run that fails or is cut short keeps every
// row it measured. The device is not owned; it must outlive the log or be
// unset (setCsvDevice(nullptr)) first. A write that fails is remembered
// (csvError()) and no more rows are written.
class PointLog {
public:
    enum class Kind { Touch, Scan };

    struct Point {
        Kind kind = Kind::Touch;
        Vec3 position;  // as sent, in the units below
        // A touch: its difference vector, touched point minus the probe's
        // position after backing off. A scan point: the surface's outward
        // unit normal sent with it.
        Vec3 vector;
        bool metric = true;  // millimetres; else inches
        double seconds = 0;  // since the run's start, the transcript's clock

        // In millimetres whatever the units (a scan point's normal has none).
        Vec3 positionMm() const;
        Vec3 vectorMm() const;
    };

    PointLog() = default;
    PointLog(const PointLog&) = delete;
    PointLog& operator=(const PointLog&) = delete;

    void add(const Point& point);
    const std::vector<Point>& points() const { return m_points; }
    int count(Kind kind) const;

    // The part on the machine's table, when the machine knows it.
    void setPart(const VirtualPart::Geometry& part) { m_part = part; }
    const std::optional<VirtualPart::Geometry>& part() const { return m_part; }

    // Writes the header now and each point added from now on to `device`,
    // which must be open for writing; nullptr stops (and keeps csvStatus()).
    // An ioError (also csvStatus()) when the header cannot be written.
    platform::Status setCsvDevice(QIODevice* device);
    // Success, or why writing the CSV failed (an ioError; the rows stop
    // there).
    const platform::Status& csvStatus() const { return m_csvStatus; }

    // The CSV's pieces, each row with its CRLF.
    static QByteArray csvHeader();
    static QByteArray csvRow(const Point& point);
    static QString csvField(const QString& text);
    // "mm" or "in", as the transcript names them.
    static QString unitsName(bool metric);
    static QString kindName(Kind kind);

private:
    void writeCsv(const QByteArray& bytes);

    std::vector<Point> m_points;
    std::optional<VirtualPart::Geometry> m_part;
    QIODevice* m_csv = nullptr;
    platform::Status m_csvStatus;
};

} // namespace kestrine::sim
