/*
 * Records each point the data port receives and, when a CSV device is set, writes it out at once.
 * add() appends the point to the list and passes csvRow() to writeCsv(). After the first failed or
 * short write, writeCsv() drops the device, so csvStatus() keeps that first error. The millimetre
 * accessors multiply inch values by 25.4, except a scan point's normal, which is a unit vector.
 * Numbers are written as fixed six-decimal text, and non-finite values are left as empty fields.
 */
#include "sim/PointLog.h"

#include <QFileDevice>
#include <QIODevice>

#include <algorithm>
#include <cmath>

namespace kestrine::sim {

namespace {

constexpr double MmPerInch = 25.4;

// Six decimals: a micrometre in millimetres, well below what a machine
// resolves in inches. Never an exponent, never "-0.000000".
QString numberField(double v)
{
    if (!std::isfinite(v))
        return {};
    // Values under half a micrometre print as zero anyway; setting them to exactly 0 keeps
    // something like -1e-7 from coming out as -0.000000.
    if (std::abs(v) < 5e-7)
        v = 0;
    return QString::number(v, 'f', 6);
}

} // namespace

Vec3 PointLog::Point::positionMm() const
{
    return metric ? position : position * MmPerInch;
}

Vec3 PointLog::Point::vectorMm() const
{
    // A scan point's vector is a unit normal with no units, so it is never scaled. A touch vector
    // is scaled like the position: an inch vector (0,0,-0.1) becomes (0,0,-2.54).
    return metric || kind == Kind::Scan ? vector : vector * MmPerInch;
}

void PointLog::add(const Point& point)
{
    m_points.push_back(point);
    if (m_csv)
        writeCsv(csvRow(point));
}

int PointLog::count(Kind kind) const
{
    return int(std::count_if(m_points.begin(), m_points.end(), [kind](const Point& p) { return p.kind == kind; }));
}

platform::Status PointLog::setCsvDevice(QIODevice* device)
{
    m_csv = device;
    if (!m_csv)
        return platform::Status::ok();
    // Each new device starts with a fresh status, so an error from an earlier device does not
    // carry over. The returned status shows whether the header itself went out.
    m_csvStatus = platform::Status::ok();
    writeCsv(csvHeader());
    return m_csvStatus;
}

void PointLog::writeCsv(const QByteArray& bytes)
{
    // Flushed row by row: what was measured is on disk even when the run
    // goes wrong later.
    auto* file = qobject_cast<QFileDevice*>(m_csv);
    // A short write counts as a failure. Only a QFileDevice is flushed, since plain QIODevice has
    // no flush.
    if (m_csv->write(bytes) != bytes.size() || (file && !file->flush())) {
        const QString why = m_csv->errorString();
        m_csvStatus = platform::Status::ioError(why.isEmpty() ? QStringLiteral("write failed") : why);
        m_csv = nullptr;  // the rows after a lost one would mislead
    }
}

QByteArray PointLog::csvHeader()
{
    return QByteArrayLiteral("kind,x,y,z,dx,dy,dz,units,seconds\r\n");
}

QByteArray PointLog::csvRow(const Point& p)
{
    const QStringList fields{
        csvField(kindName(p.kind)),
        numberField(p.position.x),
        numberField(p.position.y),
        numberField(p.position.z),
        numberField(p.vector.x),
        numberField(p.vector.y),
        numberField(p.vector.z),
        csvField(unitsName(p.metric)),
        std::isfinite(p.seconds) ? QString::number(p.seconds, 'f', 3) : QString(),
    };
    return fields.join(u',').toUtf8() + "\r\n";
}

QString PointLog::csvField(const QString& text)
{
    static const QString special = QStringLiteral(",\"\r\n");
    // Only a comma, a double quote, CR or LF causes quoting, so for example a"b is written as
    // "a""b".
    const bool quote = std::any_of(text.begin(), text.end(), [](QChar c) { return special.contains(c); });
    if (!quote)
        return text;
    QString doubled = text;
    doubled.replace(u'"', QStringLiteral("\"\""));
    return u'"' + doubled + u'"';
}

QString PointLog::unitsName(bool metric)
{
    return metric ? QStringLiteral("mm") : QStringLiteral("in");
}

QString PointLog::kindName(Kind kind)
{
    return kind == Kind::Touch ? QStringLiteral("touch") : QStringLiteral("scan");
}

} // namespace kestrine::sim
