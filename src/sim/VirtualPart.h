#pragma once

#include "platform/Status.h"
#include "sim/Vec3.h"

#include <QString>
#include <optional>
#include <vector>

namespace kestrine::sim {

// A point on the part's surface with the surface's outward normal there (a
// unit vector pointing away from the material, into the air the probe
// comes from).
struct SurfacePoint {
    Vec3 point;
    Vec3 normal;
    QString feature;  // "top face", "bore", ... (VirtualPart::featureName)
};

// The part on the simulated machine's table: a rectangular block with a
// vertical through bore, and beside it a reference sphere on a stem. All
// sizes in millimetres, in machine coordinates; the block stands on the
// table (its bottom face cannot be touched).
//
// Features and their two parameters (u, v):
//   Top     the upper face               u = x, v = y
//   Front   the face at the lowest y     u = x, v = z
//   Back    the face at the highest y    u = x, v = z
//   Left    the face at the lowest x     u = y, v = z
//   Right   the face at the highest x    u = y, v = z
//   Bore    the wall of the bore         u = angle in degrees about the
//                                        bore's axis from +x towards +y,
//                                        v = z
//   Sphere  the reference sphere         u = polar angle in degrees from +z,
//                                        v = azimuth in degrees from +x
// A point on a face must lie on that face: on its rectangle, and for the
// top face outside the bore. Points on the edges count as on the face.
//
// A value type; every member is const and cheap.
class VirtualPart {
public:
    struct Geometry {
        Vec3 blockCorner{0, 0, 0};       // the block's lowest x, y, z
        Vec3 blockSize{120, 80, 40};
        double boreX = 80, boreY = 40;   // the bore's axis
        double boreDiameter = 30;
        Vec3 sphereCenter{-50, 40, 60};
        double sphereDiameter = 25.4;
    };

    enum class Feature { Top, Front, Back, Left, Right, Bore, Sphere };

    VirtualPart() = default;
    // The geometry must pass check(); an unusable one is taken as it is.
    explicit VirtualPart(const Geometry& geometry) : m_g(geometry) {}

    // Success when the geometry can be a part; else invalidArgument saying
    // why not (a size not positive, the bore not inside the block's top face
    // with a wall left around it, the sphere intersecting the block).
    static platform::Status check(const Geometry& geometry);

    const Geometry& geometry() const { return m_g; }

    // "top face", "front face", ..., "bore", "sphere"; the names that
    // featureByName() reads are the short ones: "top", "front", "back",
    // "left", "right", "bore", "sphere".
    static QString featureName(Feature feature);
    static QString shortName(Feature feature);
    static std::optional<Feature> featureByName(const QString& name);

    // The surface point of a feature at (u, v) as described above; empty
    // when (u, v) is not on the feature.
    std::optional<SurfacePoint> at(Feature feature, double u, double v) const;
    // Why at() gives nothing for (u, v), or empty text when it gives a point.
    QString whyNotOn(Feature feature, double u, double v) const;
    // A point in the middle of the feature (for a touch given by name only).
    SurfacePoint centerOf(Feature feature) const;

    // The surface point nearest to `p` (any feature).
    SurfacePoint nearest(Vec3 p) const;

    // A fixed plan of well-spread touches: the top face, the bore, the four
    // sides and the sphere; repeats with small shifts when `count` exceeds
    // one round.
    std::vector<SurfacePoint> touchPlan(int count) const;
    // A grid of `columns` x `rows` points over the top face, 5 mm in from
    // its edges, row by row, without the points that fall into the bore or
    // within 1 mm of its rim.
    std::vector<SurfacePoint> rectangularPattern(int columns, int rows) const;
    // `count` points evenly round the bore's wall at height `z`.
    std::vector<SurfacePoint> boreProfile(int count, double z) const;

    // One line: "block 120 x 80 x 40 mm with a 30 mm bore at (80, 40);
    // reference sphere 25.4 mm at (-50, 40, 60)".
    QString describe() const;

private:
    double boreRadius() const { return m_g.boreDiameter / 2; }
    double sphereRadius() const { return m_g.sphereDiameter / 2; }
    Vec3 blockFar() const { return m_g.blockCorner + m_g.blockSize; }
    bool inBore(double x, double y, double margin = 0) const;

    Geometry m_g;
};

} // namespace kestrine::sim
