/*
 * Checks VirtualPart's default shape against values worked out by hand: points and outward normals
 * on each feature, refusals with their reasons, projection to the nearest surface, geometry
 * checks, scan patterns and touch plans. Each test walks a static table of cases under
 * SCOPED_TRACE, so a failure names its case, and compares vectors one axis at a time through
 * expectNear. Every expected value is derived from the default dimensions stated above the first
 * test, so changing those defaults means recomputing the tables.
 */
#include "sim/VirtualPart.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrine::sim;
using F = VirtualPart::Feature;

namespace {

// Compares each axis on its own with an absolute tolerance of 1e-9 and labels it with `what` and
// the axis, so a failure names the component that is off.
void expectNear(Vec3 actual, Vec3 expected, const char* what)
{
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << what << " x";
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << what << " y";
    EXPECT_NEAR(actual.z, expected.z, 1e-9) << what << " z";
}

} // namespace

// The default part: block 120 x 80 x 40 at the origin, bore 30 at (80, 40),
// sphere 25.4 at (-50, 40, 60).
TEST(VirtualPartTest, FeaturePointsLieOnTheSurfaceWithOutwardNormals)
{
    // For the top face u and v are x and y. For a side face they are its two in-face coordinates,
    // such as x and z on the front. For the bore, u is an angle in degrees and v the height. For
    // the sphere, (0, 0) is the top and (90, 90) the equator toward +y. Example: the bore at 0
    // degrees is radius 15 from the axis at (80, 40), which gives (95, 40, 20).
    static const struct {
        const char* name;
        F feature;
        double u, v;
        Vec3 point, normal;
    } cases[] = {
        {"top face", F::Top, 10, 20, {10, 20, 40}, {0, 0, 1}},
        {"top face corner", F::Top, 120, 80, {120, 80, 40}, {0, 0, 1}},
        {"front face", F::Front, 60, 5, {60, 0, 5}, {0, -1, 0}},
        {"back face", F::Back, 60, 5, {60, 80, 5}, {0, 1, 0}},
        {"left face", F::Left, 30, 10, {0, 30, 10}, {-1, 0, 0}},
        {"right face", F::Right, 30, 10, {120, 30, 10}, {1, 0, 0}},
        // The bore's material is outside its circle: the normal points at the axis.
        {"bore at 0 degrees", F::Bore, 0, 20, {95, 40, 20}, {-1, 0, 0}},
        {"bore at 90 degrees", F::Bore, 90, 20, {80, 55, 20}, {0, -1, 0}},
        {"sphere top", F::Sphere, 0, 0, {-50, 40, 72.7}, {0, 0, 1}},
        {"sphere equator at +y", F::Sphere, 90, 90, {-50, 52.7, 60}, {0, 1, 0}},
    };
    const VirtualPart part;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means the point is off the feature; whyNotOn's reason is only printed
        // when the assertion fails.
        const auto s = part.at(c.feature, c.u, c.v);
        ASSERT_TRUE(s.has_value()) << part.whyNotOn(c.feature, c.u, c.v).toStdString();
        expectNear(s->point, c.point, "point");
        expectNear(s->normal, c.normal, "normal");
        // The normal must be unit length, to a tighter tolerance than the position.
        EXPECT_NEAR(s->normal.length(), 1.0, 1e-12);
        // The result carries the feature's display name, taken from featureName rather than
        // written out here.
        EXPECT_EQ(s->feature, VirtualPart::featureName(c.feature));
    }
}

TEST(VirtualPartTest, PointsOffAFeatureAreRefusedWithTheReason)
{
    // Each reason is matched as a substring of whyNotOn's text. Example: (80, 40) is the bore axis
    // itself, and x 94.9 is 0.1 inside the radius of 15.
    static const struct {
        const char* name;
        F feature;
        double u, v;
        const char* reason;
    } cases[] = {
        {"top face beyond x", F::Top, 121, 10, "x 121 is off the face"},
        {"top face beyond y", F::Top, 10, -0.5, "y -0.5 is off the face"},
        {"top face in the bore", F::Top, 80, 40, "falls into the bore"},
        {"top face just inside the rim", F::Top, 94.9, 40, "falls into the bore"},
        {"front face above the block", F::Front, 10, 41, "z 41 is off the face"},
        {"bore below the block", F::Bore, 0, -1, "outside the bore"},
        {"sphere from below the stem", F::Sphere, 170, 0, "cannot be reached"},
    };
    const VirtualPart part;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(part.at(c.feature, c.u, c.v).has_value());
        EXPECT_TRUE(part.whyNotOn(c.feature, c.u, c.v).contains(QLatin1String(c.reason)))
            << part.whyNotOn(c.feature, c.u, c.v).toStdString();
    }
    // At x 95 the distance from the axis equals the bore radius exactly, and the test requires
    // that boundary to count as on the face.
    EXPECT_TRUE(part.at(F::Top, 95, 40).has_value()) << "the rim itself is on the face";
}

TEST(VirtualPartTest, NearestTakesAnyPointToTheClosestSurface)
{
    // Example: (90, 40, 20) is 10 from the bore axis, so 5 from the wall at radius 15 but 20 below
    // the top face; the closest surface is therefore the bore, at (95, 40, 20).
    static const struct {
        const char* name;
        Vec3 from;
        Vec3 point;
        const char* feature;
    } cases[] = {
        {"above the top face", {10, 10, 55}, {10, 10, 40}, "top face"},
        {"in front of the block", {60, -7, 20}, {60, 0, 20}, "front face"},
        {"beyond the right face", {130, 30, 20}, {120, 30, 20}, "right face"},
        {"inside the bore, near its wall", {90, 40, 20}, {95, 40, 20}, "bore"},
        {"above the sphere", {-50, 40, 100}, {-50, 40, 72.7}, "sphere"},
    };
    const VirtualPart part;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SurfacePoint s = part.nearest(c.from);
        expectNear(s.point, c.point, "point");
        EXPECT_EQ(s.feature, QLatin1String(c.feature));
    }
}

TEST(VirtualPartTest, UnusableGeometriesAreNamed)
{
    // Each case changes one field of a default Geometry and expects check to name the problem.
    // Example: boreX 110 plus radius 15 reaches 125, past the 120-long block. A sphere centred at
    // z 50 with radius 12.7 dips to 37.3, inside the 40-high block.
    static const struct {
        const char* name;
        void (*change)(VirtualPart::Geometry&);
        const char* reason;
    } cases[] = {
        {"flat block", [](VirtualPart::Geometry& g) { g.blockSize.z = 0; }, "size must be positive"},
        {"no bore", [](VirtualPart::Geometry& g) { g.boreDiameter = 0; }, "bore's diameter"},
        {"bore through the side", [](VirtualPart::Geometry& g) { g.boreX = 110; }, "inside the block's top face"},
        {"bore without wall", [](VirtualPart::Geometry& g) { g.boreDiameter = 79; g.boreY = 40; }, "inside the block's top face"},
        {"sphere in the block", [](VirtualPart::Geometry& g) { g.sphereCenter = {60, 40, 50}; }, "clear of the block"},
        {"no sphere", [](VirtualPart::Geometry& g) { g.sphereDiameter = -1; }, "sphere's diameter"},
    };
    // The defaults must pass first, so any later failure comes from that case's change alone.
    EXPECT_TRUE(VirtualPart::check({}).isOk()) << VirtualPart::check({}).toString().toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualPart::Geometry g;
        c.change(g);
        EXPECT_TRUE(VirtualPart::check(g).message().contains(QLatin1String(c.reason)))
            << VirtualPart::check(g).toString().toStdString();
    }
}

TEST(VirtualPartTest, ScanPatternsStayOnTheirFeatures)
{
    const VirtualPart part;
    // A 24 by 16 grid over the top face, or 384 points. Points over the bore are dropped, so fewer
    // than 384 remain, but more than 300.
    const auto grid = part.rectangularPattern(24, 16);
    EXPECT_LT(grid.size(), 24u * 16u) << "the points over the bore are left out";
    EXPECT_GT(grid.size(), 300u);
    for (const SurfacePoint& s : grid) {
        EXPECT_TRUE(part.at(F::Top, s.point.x, s.point.y).has_value());
        // 16 is the bore radius of 15 plus 1 mm of clearance.
        EXPECT_GE(std::hypot(s.point.x - 80, s.point.y - 40), 16.0 - 1e-9) << "1 mm clear of the rim";
        // x must stay within 5 to 115, a 5 mm margin inside the 120-long block.
        EXPECT_GE(s.point.x, 5 - 1e-9);
        EXPECT_LE(s.point.x, 115 + 1e-9);
    }
    // 72 points around the bore at height 20, all at radius 15, with normals pointing inward as in
    // the first test.
    const auto profile = part.boreProfile(72, 20);
    ASSERT_EQ(profile.size(), 72u);
    for (const SurfacePoint& s : profile) {
        EXPECT_NEAR(std::hypot(s.point.x - 80, s.point.y - 40), 15, 1e-9);
        EXPECT_NEAR(s.point.z, 20, 1e-12);
        // The normal points from the wall to the axis.
        const Vec3 toAxis = Vec3{80, 40, 20} - s.point;
        EXPECT_NEAR(s.normal.dot(toAxis.normalized()), 1.0, 1e-9);
    }
    // Zero columns gives an empty pattern, not an error.
    EXPECT_TRUE(part.rectangularPattern(0, 5).empty());
}

TEST(VirtualPartTest, TouchPlanGivesDistinctPointsOnTheSurface)
{
    const VirtualPart part;
    // There must be exactly 25 touches. A point that is its own nearest surface point lies on the
    // part, and the inner loop checks every earlier pair for distinctness beyond 1e-6.
    const auto plan = part.touchPlan(25);
    ASSERT_EQ(plan.size(), 25u);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SurfacePoint near = part.nearest(plan[i].point);
        EXPECT_LT((near.point - plan[i].point).length(), 1e-9) << "touch " << i << " is on the surface";
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_GT((plan[i].point - plan[j].point).length(), 1e-6) << "touches " << j << " and " << i;
    }
}
