/*
 * Models a simulated workpiece: a rectangular block with a vertical bore through its top face,
 * plus a separate reference sphere on a stem, all in machine coordinates. check() validates a
 * geometry. whyNotOn() decides whether feature coordinates (u, v) lie on a feature, and at() turns
 * valid coordinates into a surface point with its outward normal. Features map to and from names
 * through featureName(), shortName() and featureByName(). centerOf(), nearest(), touchPlan(),
 * rectangularPattern() and boreProfile() build point sets from at(), so every point they return
 * passes the same reachability rules.
 */
#include "sim/VirtualPart.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kestrine::sim {

namespace {

// Converts degrees to radians; feature angles are given in degrees.
constexpr double Degree = std::numbers::pi / 180.0;
// Points on an edge count as on the face, within this much rounding.
constexpr double Tolerance = 1e-9;

QString number(double v)
{
    // Formats with up to 10 significant digits for messages, so rounding noise such as
    // 20.000000000001 prints as 20.
    return QString::number(v, 'g', 10);
}

bool within(double v, double low, double high)
{
    // Widens the closed range by Tolerance on both sides, so points computed on an edge still
    // count as on the face.
    return v >= low - Tolerance && v <= high + Tolerance;
}

} // namespace

platform::Status VirtualPart::check(const Geometry& g)
{
    // Written as negated positive tests so that NaN sizes are rejected as well.
    if (!(g.blockSize.x > 0 && g.blockSize.y > 0 && g.blockSize.z > 0))
        return platform::Status::invalidArgument(QStringLiteral("the block's size must be positive in x, y and z"));
    if (!(g.boreDiameter > 0))
        return platform::Status::invalidArgument(QStringLiteral("the bore's diameter must be positive"));
    if (!(g.sphereDiameter > 0))
        return platform::Status::invalidArgument(QStringLiteral("the sphere's diameter must be positive"));
    const double r = g.boreDiameter / 2;
    const Vec3 far = g.blockCorner + g.blockSize;
    // At least 1 mm of wall round the bore.
    if (g.boreX - r < g.blockCorner.x + 1 || g.boreX + r > far.x - 1 || g.boreY - r < g.blockCorner.y + 1
        || g.boreY + r > far.y - 1)
        return platform::Status::invalidArgument(
            QStringLiteral("the bore must lie inside the block's top face with at least 1 mm of wall round it"));
    // The sphere must stand clear of the block.
    const Vec3 c = g.sphereCenter;
    // Clamping the centre into the box gives the block's nearest point; the sphere is clear only
    // if that distance exceeds its radius.
    const Vec3 closest{std::clamp(c.x, g.blockCorner.x, far.x), std::clamp(c.y, g.blockCorner.y, far.y),
                       std::clamp(c.z, g.blockCorner.z, far.z)};
    if ((c - closest).length() <= g.sphereDiameter / 2)
        return platform::Status::invalidArgument(QStringLiteral("the sphere must stand clear of the block"));
    return platform::Status::ok();
}

QString VirtualPart::featureName(Feature feature)
{
    switch (feature) {
    case Feature::Top: return QStringLiteral("top face");
    case Feature::Front: return QStringLiteral("front face");
    case Feature::Back: return QStringLiteral("back face");
    case Feature::Left: return QStringLiteral("left face");
    case Feature::Right: return QStringLiteral("right face");
    case Feature::Bore: return QStringLiteral("bore");
    case Feature::Sphere: return QStringLiteral("sphere");
    }
    return {};
}

QString VirtualPart::shortName(Feature feature)
{
    // Takes the first word of the feature name, so "top face" gives "top" and "bore" stays "bore".
    return featureName(feature).section(u' ', 0, 0);
}

std::optional<VirtualPart::Feature> VirtualPart::featureByName(const QString& name)
{
    for (Feature f : {Feature::Top, Feature::Front, Feature::Back, Feature::Left, Feature::Right, Feature::Bore,
                      Feature::Sphere}) {
        // Matching ignores case, so "Top" and "TOP" both give Feature::Top; an unknown name gives
        // nullopt.
        if (name.compare(shortName(f), Qt::CaseInsensitive) == 0)
            return f;
    }
    return std::nullopt;
}

bool VirtualPart::inBore(double x, double y, double margin) const
{
    const double dx = x - m_g.boreX, dy = y - m_g.boreY;
    // Strictly inside, less Tolerance: with margin 0, a point exactly on the rim is not in the
    // bore, so it stays on the top face.
    return std::hypot(dx, dy) < boreRadius() + margin - Tolerance;
}

// Returns an empty string when (u, v) is on the feature, otherwise the reason. Top uses (x, y),
// front and back (x, z), left and right (y, z), the bore (angle, z) and the sphere (polar,
// azimuth).
QString VirtualPart::whyNotOn(Feature feature, double u, double v) const
{
    const Vec3 lo = m_g.blockCorner, hi = blockFar();
    auto outside = [](const char* what, double value, double low, double high) {
        return QStringLiteral("%1 %2 is off the face (%3 to %4)")
            .arg(QLatin1StringView(what), number(value), number(low), number(high));
    };
    switch (feature) {
    case Feature::Top:
        if (!within(u, lo.x, hi.x))
            return outside("x", u, lo.x, hi.x);
        if (!within(v, lo.y, hi.y))
            return outside("y", v, lo.y, hi.y);
        if (inBore(u, v))
            return QStringLiteral("(%1, %2) falls into the bore").arg(number(u), number(v));
        return {};
    case Feature::Front:
    case Feature::Back:
        if (!within(u, lo.x, hi.x))
            return outside("x", u, lo.x, hi.x);
        if (!within(v, lo.z, hi.z))
            return outside("z", v, lo.z, hi.z);
        return {};
    case Feature::Left:
    case Feature::Right:
        if (!within(u, lo.y, hi.y))
            return outside("y", u, lo.y, hi.y);
        if (!within(v, lo.z, hi.z))
            return outside("z", v, lo.z, hi.z);
        return {};
    case Feature::Bore:
        // The bore's angle is unrestricted; only its height must fall within the block.
        if (!within(v, lo.z, hi.z))
            return QStringLiteral("z %1 is outside the bore (%2 to %3)").arg(number(v), number(lo.z), number(hi.z));
        return {};
    case Feature::Sphere:
        // The stem holds the sphere from below: the lowest 30 degrees cannot
        // be reached.
        if (!within(u, 0, 150))
            return QStringLiteral("polar angle %1 cannot be reached (0 to 150 degrees; the stem is below)")
                .arg(number(u));
        return {};
    }
    return QStringLiteral("unknown feature");
}

std::optional<SurfacePoint> VirtualPart::at(Feature feature, double u, double v) const
{
    // Every point produced here has passed whyNotOn(), so callers that dereference the result rely
    // on giving valid coordinates.
    if (!whyNotOn(feature, u, v).isEmpty())
        return std::nullopt;
    const Vec3 lo = m_g.blockCorner, hi = blockFar();
    const QString name = featureName(feature);
    switch (feature) {
    case Feature::Top: return SurfacePoint{{u, v, hi.z}, {0, 0, 1}, name};
    case Feature::Front: return SurfacePoint{{u, lo.y, v}, {0, -1, 0}, name};
    case Feature::Back: return SurfacePoint{{u, hi.y, v}, {0, 1, 0}, name};
    case Feature::Left: return SurfacePoint{{lo.x, u, v}, {-1, 0, 0}, name};
    case Feature::Right: return SurfacePoint{{hi.x, u, v}, {1, 0, 0}, name};
    case Feature::Bore: {
        // The wall's material is outside the bore's circle: its normal points
        // towards the axis.
        const Vec3 radial{std::cos(u * Degree), std::sin(u * Degree), 0};
        return SurfacePoint{{m_g.boreX + boreRadius() * radial.x, m_g.boreY + boreRadius() * radial.y, v},
                            radial * -1.0, name};
    }
    case Feature::Sphere: {
        // u is the polar angle from +z and v the azimuth from +x; u = 0 gives the sphere's top
        // point with normal (0, 0, 1).
        const Vec3 n{std::sin(u * Degree) * std::cos(v * Degree), std::sin(u * Degree) * std::sin(v * Degree),
                     std::cos(u * Degree)};
        return SurfacePoint{m_g.sphereCenter + n * sphereRadius(), n, name};
    }
    }
    return std::nullopt;
}

SurfacePoint VirtualPart::centerOf(Feature feature) const
{
    const Vec3 lo = m_g.blockCorner, hi = blockFar();
    const double midZ = (lo.z + hi.z) / 2;
    switch (feature) {
    case Feature::Top: {
        // Half way between the block's low-x edge and the bore, which may
        // well sit in the middle.
        const double x = (lo.x + m_g.boreX - boreRadius()) / 2;
        return *at(feature, x, (lo.y + hi.y) / 2);
    }
    case Feature::Front:
    case Feature::Back: return *at(feature, (lo.x + hi.x) / 2, midZ);
    case Feature::Left:
    case Feature::Right: return *at(feature, (lo.y + hi.y) / 2, midZ);
    case Feature::Bore: return *at(feature, 0, midZ);
    case Feature::Sphere: return *at(feature, 0, 0);
    }
    return {};
}

SurfacePoint VirtualPart::nearest(Vec3 p) const
{
    const Vec3 lo = m_g.blockCorner, hi = blockFar();
    std::vector<SurfacePoint> candidates;
    // Clamps the query onto each face's rectangle. If the clamped point falls into the bore, at()
    // rejects it and that face adds no candidate.
    auto face = [&](Feature f, double u, double v, double ulo, double uhi, double vlo, double vhi) {
        if (auto s = at(f, std::clamp(u, ulo, uhi), std::clamp(v, vlo, vhi)))
            candidates.push_back(*s);
    };
    face(Feature::Top, p.x, p.y, lo.x, hi.x, lo.y, hi.y);  // nothing when above the bore
    face(Feature::Front, p.x, p.z, lo.x, hi.x, lo.z, hi.z);
    face(Feature::Back, p.x, p.z, lo.x, hi.x, lo.z, hi.z);
    face(Feature::Left, p.y, p.z, lo.y, hi.y, lo.z, hi.z);
    face(Feature::Right, p.y, p.z, lo.y, hi.y, lo.z, hi.z);
    const double angle = std::atan2(p.y - m_g.boreY, p.x - m_g.boreX) / Degree;
    // atan2 gives the direction from the bore's axis, 0 when p is on the axis. Clamping z keeps it
    // reachable, so the bore always adds a candidate.
    candidates.push_back(*at(Feature::Bore, angle, std::clamp(p.z, lo.z, hi.z)));
    const Vec3 d = p - m_g.sphereCenter;
    // A query at the sphere's centre gets polar 0. Polar angles beyond 150 are clamped to the stem
    // limit, so the sphere always adds a candidate and the list is never empty.
    const double polar = d.length() > 0 ? std::acos(std::clamp(d.z / d.length(), -1.0, 1.0)) / Degree : 0;
    const double azimuth = std::atan2(d.y, d.x) / Degree;
    candidates.push_back(*at(Feature::Sphere, std::min(polar, 150.0), azimuth));

    // The candidate with the smallest straight-line distance to p wins; on a tie, the earlier one
    // in this order is kept.
    return *std::min_element(candidates.begin(), candidates.end(), [&](const SurfacePoint& a, const SurfacePoint& b) {
        return (a.point - p).length() < (b.point - p).length();
    });
}

std::vector<SurfacePoint> VirtualPart::touchPlan(int count) const
{
    const Vec3 lo = m_g.blockCorner, hi = blockFar();
    const double midZ = (lo.z + hi.z) / 2;
    const double len = m_g.blockSize.x, wid = m_g.blockSize.y;
    // One round: three on the top face (a plane), four round the bore (a
    // circle), one on each of two sides, one on the sphere.
    const struct {
        Feature f;
        double u, v;
    } round[] = {
        {Feature::Top, lo.x + 0.1 * len, lo.y + 0.15 * wid},
        {Feature::Top, lo.x + 0.1 * len, lo.y + 0.85 * wid},
        {Feature::Top, lo.x + 0.4 * len, lo.y + 0.5 * wid},
        {Feature::Bore, 0, midZ},
        {Feature::Bore, 90, midZ},
        {Feature::Bore, 180, midZ},
        {Feature::Bore, 270, midZ},
        {Feature::Front, lo.x + 0.5 * len, midZ},
        {Feature::Left, lo.y + 0.5 * wid, midZ},
        {Feature::Sphere, 0, 0},
    };
    std::vector<SurfacePoint> plan;
    for (int i = 0; i < count; ++i) {
        // The ten entries repeat; count 12 takes entries 0 and 1 again as lap 1.
        const auto& r = round[std::size_t(i) % std::size(round)];
        const int lap = i / int(std::size(round));
        // Later rounds move a little, so no two touches coincide; a shifted
        // point that leaves its feature keeps the first round's place.
        const double shift = lap * 2.5;
        // In lap 1, a top point moves +2.5 in u and +1.25 in v. A point that would leave its
        // feature falls back to the first round's coordinates.
        std::optional<SurfacePoint> s = at(r.f, r.u + shift, r.v + (r.f == Feature::Sphere ? 0 : shift / 2));
        if (r.f == Feature::Sphere)
            s = at(r.f, std::min(lap * 10.0, 150.0), lap * 45.0);
        plan.push_back(s ? *s : *at(r.f, r.u, r.v));
    }
    return plan;
}

std::vector<SurfacePoint> VirtualPart::rectangularPattern(int columns, int rows) const
{
    std::vector<SurfacePoint> points;
    if (columns < 1 || rows < 1)
        return points;
    const Vec3 lo = m_g.blockCorner, hi = blockFar();
    // The margin is 5 mm unless the block is smaller; a 100 x 60 block gives 5. With 4 columns the
    // x values are then 5, 35, 65 and 95 from the corner.
    const double margin = std::min({5.0, m_g.blockSize.x / 4, m_g.blockSize.y / 4});
    const double x0 = lo.x + margin, x1 = hi.x - margin, y0 = lo.y + margin, y1 = hi.y - margin;
    for (int r = 0; r < rows; ++r) {
        const double y = rows == 1 ? (y0 + y1) / 2 : y0 + (y1 - y0) * r / (rows - 1);
        for (int c = 0; c < columns; ++c) {
            const double x = columns == 1 ? (x0 + x1) / 2 : x0 + (x1 - x0) * c / (columns - 1);
            // Nodes within 1 mm of the bore's rim are skipped, so the result may hold fewer than
            // columns times rows points.
            if (inBore(x, y, 1.0))
                continue;
            points.push_back(*at(Feature::Top, x, y));
        }
    }
    return points;
}

std::vector<SurfacePoint> VirtualPart::boreProfile(int count, double z) const
{
    std::vector<SurfacePoint> points;
    // The height is clamped into the block, so every angle yields a valid bore point; count 4
    // gives angles 0, 90, 180 and 270, and a count of 0 or less gives none.
    const double zz = std::clamp(z, m_g.blockCorner.z, blockFar().z);
    for (int i = 0; i < count; ++i)
        points.push_back(*at(Feature::Bore, 360.0 * i / count, zz));
    return points;
}

QString VirtualPart::describe() const
{
    const Vec3 s = m_g.blockSize, c = m_g.sphereCenter;
    return QStringLiteral("block %1 x %2 x %3 mm with a %4 mm bore at (%5, %6); reference sphere %7 mm at (%8, %9, %10)")
        .arg(number(s.x), number(s.y), number(s.z), number(m_g.boreDiameter), number(m_g.boreX), number(m_g.boreY),
             number(m_g.sphereDiameter), number(c.x), number(c.y))
        .arg(number(c.z));
}

} // namespace kestrine::sim
