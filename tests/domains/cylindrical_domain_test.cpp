// The cylindrical domain: its region test and how it follows the pose, the equal x and z scale, its appearance,
// its ray masks with and without margin, a margin that shrinks the radius to the axis, and the cylinder among
// other domains.

#include "core/domains/box_domain.h"
#include "core/domains/cylindrical_domain.h"
#include "core/utility/math/euler.h"
#include "core/utility/ray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace Merix::Test {
namespace {

using Core::CylindricalDomain;
using Core::RayMask;
using Core::SimulationDomainBoundary;
using Region = Core::BoundaryDomainVolume::SimulationDomainRegion;
using Math::vec3d;
using Math::vec3f;

bool handled(const CylindricalDomain& cylinder, const vec3f& position)
{
    vec3f velocity(0.0f, 0.0f, 0.0f);
    const bool single = cylinder.toBeHandled(position, velocity);
    std::uint8_t block = 2;
    cylinder.toBeHandledBlock(&position, &velocity, 1, &block);
    EXPECT_EQ(block, single ? 1 : 0) << "the block test must agree with the single one";
    return single;
}

void expectNear(const vec3f& actual, const vec3f& expected)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-5f) << "component " << k;
}

TEST(CylindricalDomain, ANewDomainIsAGreenOutsideDeletionWithATranslucentCylinder)
{
    CylindricalDomain cylinder;
    EXPECT_EQ(cylinder.simulationDomainRegion(), Region::Outside);
    EXPECT_EQ(cylinder.actionToPerform(), SimulationDomainBoundary::deleteAll);
    EXPECT_EQ(cylinder.color(), Core::Color32(0, 255, 0, 255));
    EXPECT_EQ(cylinder.opacity(), static_cast<double>(0.2f));
    EXPECT_TRUE(cylinder.hasTransparency());
    EXPECT_TRUE(cylinder.setMembersAccordingToUpAxis());
    expectNear(cylinder.cylinderStart(), vec3f(0.0f, -0.5f, 0.0f));
    expectNear(cylinder.cylinderEnd(), vec3f(0.0f, 0.5f, 0.0f));
    EXPECT_EQ(cylinder.cylinderRadius(), 0.5f);

    std::vector<Core::GeometryProvider*> drawables;
    cylinder.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);

    EXPECT_TRUE(cylinder.isVisible());
    cylinder.setOpacity(0.0);
    EXPECT_FALSE(cylinder.isVisible());
    cylinder.setOpacity(0.2);
    cylinder.setRenderMode(Core::Spatial::RenderMode::invisible);
    EXPECT_FALSE(cylinder.isVisible());
}

TEST(CylindricalDomain, TheRegionTestIncludesTheSurface)
{
    CylindricalDomain cylinder;
    struct Case
    {
        vec3f position;
        bool inside;
    };
    const Case cases[] = {
        { vec3f(0.5f, 0.0f, 0.0f), true },
        { vec3f(0.0f, 0.5f, 0.0f), true },
        { vec3f(0.0f, -0.5f, 0.3f), true },
        { vec3f(0.5001f, 0.0f, 0.0f), false },
        { vec3f(0.0f, 0.5001f, 0.0f), false },
        { vec3f(0.36f, 0.0f, 0.36f), false },
        { vec3f(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f), false },
    };
    for (const Region region : { Region::Outside, Region::Inside }) {
        cylinder.setSimulationDomainRegion(region);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.position << " region " << static_cast<int>(region));
            EXPECT_EQ(cylinder.isInsideVolume(c.position), c.inside);
            EXPECT_EQ(handled(cylinder, c.position), c.inside == (region == Region::Inside));
        }
    }
}

TEST(CylindricalDomain, TheAxisFollowsThePoseAndTheRadiusTheOwnXScale)
{
    CylindricalDomain cylinder;
    cylinder.setPosition(vec3d(10.0, 0.0, 0.0));
    cylinder.setScale(vec3d(2.0, 4.0, 2.0));
    // A quarter turn about z lays the axis along −x.
    cylinder.setOrientation(Math::eulerd(0.0, 0.0, 90.0));
    cylinder.updateWorldTransform();
    expectNear(cylinder.cylinderStart(), vec3f(12.0f, 0.0f, 0.0f));
    expectNear(cylinder.cylinderEnd(), vec3f(8.0f, 0.0f, 0.0f));
    EXPECT_EQ(cylinder.cylinderRadius(), 1.0f);
    EXPECT_TRUE(cylinder.isInsideVolume(vec3f(8.1f, 0.99f, 0.0f)));
    EXPECT_FALSE(cylinder.isInsideVolume(vec3f(7.9f, 0.0f, 0.0f)));
    EXPECT_FALSE(cylinder.isInsideVolume(vec3f(10.0f, 0.0f, 1.01f)));
}

TEST(CylindricalDomain, XAndZScaleStayEqualAndAChangedXWins)
{
    CylindricalDomain cylinder;
    struct Step
    {
        vec3d written;
        vec3d stored;
    };
    const Step steps[] = {
        { vec3d(2.0, 3.0, 5.0), vec3d(2.0, 3.0, 2.0) },
        { vec3d(1.0, 3.0, 4.0), vec3d(1.0, 3.0, 1.0) },
        { vec3d(1.0, 3.0, 4.0), vec3d(4.0, 3.0, 4.0) },
        // A difference below ten double epsilons is no change.
        { vec3d(4.0 + 1e-15, 3.0, 4.0), vec3d(4.0 + 1e-15, 3.0, 4.0) },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.written);
        cylinder.setScale(step.written);
        EXPECT_EQ(cylinder.scale(), step.stored);
    }
    cylinder.updateWorldTransform();
    EXPECT_FLOAT_EQ(cylinder.cylinderRadius(), 2.0f);
}

TEST(CylindricalDomain, TheRayMaskIsUnclippedInsideTheShiftedCylinder)
{
    struct Case
    {
        const char* what;
        Region region;
        float margin;
        vec3f origin, direction;
        bool inverted;
        std::vector<RayMask::InsideOutEvent> events;
    };
    const vec3f x(1.0f, 0.0f, 0.0f), y(0.0f, 1.0f, 0.0f);
    const Case cases[] = {
        { "lateral crossing", Region::Outside, 0.0f, vec3f(-5.0f, 0.0f, 0.0f), x, false,
            { { 4.5f, -x }, { 5.5f, x } } },
        { "through both caps", Region::Outside, 0.0f, vec3f(0.0f, -5.0f, 0.0f), y, false,
            { { 4.5f, -y }, { 5.5f, y } } },
        { "caps moved in by the margin", Region::Outside, -0.1f, vec3f(0.0f, -5.0f, 0.0f), y, false,
            { { 4.6f, -y }, { 5.4f, y } } },
        { "starting between the shifted and the unshifted cap", Region::Outside, -0.1f, vec3f(0.0f, -0.45f, 0.0f), y,
            false, { { 0.05f, -y }, { 0.85f, y } } },
        { "inside grows the clipped cylinder", Region::Inside, -0.1f, vec3f(0.0f, -5.0f, 0.0f), y, true,
            { { 4.4f, y }, { 5.6f, -y } } },
        { "missing the cylinder", Region::Outside, 0.0f, vec3f(-5.0f, 2.0f, 0.0f), x, false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CylindricalDomain cylinder;
        cylinder.setSimulationDomainRegion(c.region);
        const RayMask mask = cylinder.getRayMask(Core::Ray(c.origin, c.direction), c.margin);
        EXPECT_EQ(mask.inverted, c.inverted);
        ASSERT_EQ(mask.events.size(), c.events.size());
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_NEAR(mask.events[i].t, c.events[i].t, 1e-5f) << "event " << i;
            expectNear(mask.events[i].normal, c.events[i].normal);
        }
    }

    // The unclipped stretch of the lateral crossing, bounds as the mask defines them.
    CylindricalDomain cylinder;
    const RayMask lateral = cylinder.getRayMask(Core::Ray(vec3f(-5.0f, 0.0f, 0.0f), x), 0.0f);
    EXPECT_TRUE(lateral.isClipped(4.4f));
    EXPECT_FALSE(lateral.isClipped(4.5f));
    EXPECT_FALSE(lateral.isClipped(5.4f));
    EXPECT_TRUE(lateral.isClipped(5.5f));
    // Starting below the shifted bottom cap, the ray is clipped until it passes it.
    const RayMask below = cylinder.getRayMask(Core::Ray(vec3f(0.0f, -0.45f, 0.0f), y), -0.1f);
    EXPECT_TRUE(below.isClipped(0.0f));
    EXPECT_FALSE(below.isClipped(0.06f));
}

TEST(CylindricalDomain, AlongAnyRayTheMaskClipsExactlyWhatTheRegionTestHandles)
{
    // A turned, moved and stretched cylinder; rays from inside, from outside, along and across the axis. Points
    // within 1e-3 of the surface are left out: there the two tests may round differently.
    CylindricalDomain cylinder;
    cylinder.setPosition(vec3d(1.0, -0.5, 0.25));
    cylinder.setScale(vec3d(1.5, 3.0, 1.5));
    cylinder.setOrientation(Math::eulerd(20.0, 35.0, -50.0));
    cylinder.updateWorldTransform();
    const vec3f a = cylinder.cylinderStart();
    const vec3f axis = cylinder.cylinderEnd() - a;
    const float length = std::sqrt(axis.dot(axis));
    const float radius = cylinder.cylinderRadius();
    const auto nearSurface = [&](const vec3f& p) {
        const float along = (p - a).dot(axis) / length;
        const vec3f radial = p - a - axis * (along / length);
        return std::abs(along) < 1e-3f || std::abs(along - length) < 1e-3f
            || std::abs(std::sqrt(radial.dot(radial)) - radius) < 1e-3f;
    };
    const vec3f origins[] = { vec3f(1.0f, -0.5f, 0.25f), vec3f(-4.0f, 1.0f, 2.0f), vec3f(3.0f, -3.0f, -1.0f),
        vec3f(0.5f, 0.0f, 0.0f), vec3f(1.0f, 4.0f, 0.25f) };
    const vec3f directions[] = { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f),
        vec3f(0.6f, -0.64f, 0.48f), axis * (1.0f / length), vec3f(-0.48f, 0.8f, -0.36f) };
    int compared = 0;
    for (const Region region : { Region::Outside, Region::Inside }) {
        cylinder.setSimulationDomainRegion(region);
        for (const vec3f& o : origins)
            for (const vec3f& d : directions)
                for (const float sign : { 1.0f, -1.0f }) {
                    const Core::Ray ray(o, d * sign);
                    const RayMask mask = cylinder.getRayMask(ray, 0.0f);
                    for (int step = 0; step <= 100; ++step) {
                        const float t = 0.1f * static_cast<float>(step);
                        const vec3f p = o + (t * sign) * d;
                        if (nearSurface(p))
                            continue;
                        ++compared;
                        ASSERT_EQ(mask.isClipped(t), handled(cylinder, p))
                            << "origin " << o << " direction " << d * sign << " t " << t;
                    }
                }
    }
    EXPECT_GT(compared, 10000);
}

/// The cylinder mask worked out one vector operation at a time, in the order of the mask's formulas (the cap
/// parameters sharing one division, the normals scaled by one reciprocal length), for comparing the domain's lane
/// code with bit for bit.
RayMask componentwiseCylinderMask(const CylindricalDomain& cylinder, const Core::Ray& ray, float margin)
{
    const bool inside = cylinder.simulationDomainRegion() == Region::Inside;
    const float c = inside ? -margin : margin;
    const vec3f a = cylinder.cylinderStart();
    const vec3f b = cylinder.cylinderEnd();
    const vec3f d = b - a;
    const float lengthSquared = d.dot(d);
    const float inverseAxisSquared = 1.0f / std::max(lengthSquared, 1e-6f);
    const float length = std::sqrt(lengthSquared);
    const vec3f u = length > 0.0f ? d / length : vec3f(0.0f, 0.0f, 0.0f);
    const vec3f& o = ray.origin();
    const vec3f& r = ray.direction();
    RayMask caps;
    RayMask result;
    if (length >= 1e-6f && c + length > 1e-6f) {
        const vec3f start = a - c * u;
        const vec3f end = b + c * u;
        const vec3f e = end - start;
        const float inverseESquared = 1.0f / std::max(e.dot(e), 1e-6f);
        const float radius = c + cylinder.cylinderRadius();
        const float radiusSquared = radius > 0.0f ? radius * radius : 0.0f;
        const float along = (o - start).dot(e) * inverseESquared;
        caps.inverted = along >= 0.0f && along <= 1.0f;
        const float towardsEnd = r.dot(e);
        if (towardsEnd != 0.0f) {
            const float inverse = 1.0f / towardsEnd;
            const RayMask::InsideOutEvent planes[2]
                = { { -(o - start).dot(e) * inverse, -u }, { (end - o).dot(e) * inverse, u } };
            const bool startFirst = !(planes[1].t < planes[0].t);
            for (const RayMask::InsideOutEvent& event : { planes[startFirst ? 0 : 1], planes[startFirst ? 1 : 0] })
                if (event.t >= 0.0f)
                    caps.events.push_back(event);
        }
        const vec3f offset = o - (a + d * ((o - a).dot(d) * inverseAxisSquared));
        result.inverted = radiusSquared >= offset.dot(offset);
        const vec3f s = r - u.dot(r) * u;
        const vec3f k = (o - start) - u.dot(o - start) * u;
        const float qa = s.dot(s);
        const float qb = 2.0f * s.dot(k);
        const float qc = k.dot(k) - radiusSquared;
        const float discriminant = qb * qb - 4.0f * qa * qc;
        if (discriminant >= 0.0f) {
            const float root = std::sqrt(discriminant);
            const float inverseTwiceA = 0.5f / qa;
            for (const float t : { (-qb - root) * inverseTwiceA, (root - qb) * inverseTwiceA }) {
                if (!(t >= 0.0f))
                    continue;
                const vec3f h = o + t * r;
                const vec3f normal = h - (start + e * ((h - start).dot(e) * inverseESquared));
                const float distanceSquared = normal.dot(normal);
                if (distanceSquared >= 1e-12f)
                    result.events.push_back({ t, normal * (1.0f / std::sqrt(distanceSquared)) });
            }
        }
        result.intersect(caps);
    }
    if (inside)
        result.invert();
    return result;
}

TEST(CylindricalDomain, TheMaskHasTheComponentwiseEventsBitForBit)
{
    // Upright, turned, moved and squat cylinders; margins that widen, narrow and collapse the radius; rays with
    // zero, negative-zero and long components, along and across the axis, from inside and outside.
    struct Pose
    {
        vec3d position, scale, angles;
    };
    const Pose poses[] = {
        { vec3d(0.0, 0.0, 0.0), vec3d(1.0, 1.0, 1.0), vec3d(0.0, 0.0, 0.0) },
        { vec3d(0.3, -0.2, 0.1), vec3d(1.6, 2.4, 1.6), vec3d(0.0, 0.0, 90.0) },
        { vec3d(1.0, -0.5, 0.25), vec3d(1.5, 3.0, 1.5), vec3d(20.0, 35.0, -50.0) },
        { vec3d(0.0, 0.5, 0.0), vec3d(2.0, 0.2, 2.0), vec3d(0.0, 45.0, 0.0) },
    };
    const float values[] = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.3f, 2.5f, -4.0f };
    int events = 0;
    for (const Pose& pose : poses) {
        CylindricalDomain cylinder;
        cylinder.setPosition(pose.position);
        cylinder.setScale(pose.scale);
        cylinder.setOrientation(Math::eulerd(pose.angles[0], pose.angles[1], pose.angles[2]));
        cylinder.updateWorldTransform();
        for (const Region region : { Region::Outside, Region::Inside }) {
            cylinder.setSimulationDomainRegion(region);
            for (const float margin : { 0.0f, -0.1f, 0.2f, -0.6f })
                for (int i = 0; i < 8 * 8 * 8; i += 3) {
                    const vec3f origin(values[i % 8], values[i / 8 % 8] * 2.0f, values[i / 64]);
                    for (int j = 0; j < 8 * 8 * 8; j += 7) {
                        const Core::Ray ray(
                            origin, vec3f(values[j % 8], values[(j / 8 + 3) % 8], values[(j / 64 + 5) % 8]));
                        const RayMask expected = componentwiseCylinderMask(cylinder, ray, margin);
                        const RayMask mask = cylinder.getRayMask(ray, margin);
                        ASSERT_EQ(mask.inverted, expected.inverted) << i << " " << j;
                        ASSERT_EQ(mask.events.size(), expected.events.size()) << i << " " << j;
                        for (std::size_t k = 0; k < mask.events.size(); ++k) {
                            ASSERT_EQ(
                                std::memcmp(&mask.events[k], &expected.events[k], sizeof(RayMask::InsideOutEvent)), 0)
                                << i << " " << j << " event " << k;
                        }
                        events += static_cast<int>(mask.events.size());
                    }
                }
        }
    }
    EXPECT_GT(events, 20000);
}

TEST(CylindricalDomain, AMarginThatShrinksTheRadiusToTheAxisClipsWithoutAnUndefinedNormal)
{
    // A long cylinder whose radius 0.5 a margin of 0.6 turns into −0.1, which counts as 0: a ray through the
    // axis touches the lateral surface exactly on the axis, where no normal exists.
    struct Case
    {
        Region region;
        float margin;
        bool clipped;
    };
    const Case cases[] = {
        { Region::Outside, -0.6f, true },
        { Region::Inside, 0.6f, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.region));
        CylindricalDomain cylinder;
        cylinder.setScale(vec3d(1.0, 3.0, 1.0));
        cylinder.updateWorldTransform();
        cylinder.setSimulationDomainRegion(c.region);
        RayMask mask;
        ASSERT_NO_THROW(
            mask = cylinder.getRayMask(Core::Ray(vec3f(-5.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f)), c.margin));
        EXPECT_TRUE(mask.events.empty());
        for (const float t : { 0.0f, 4.99f, 5.0f, 5.01f, 20.0f })
            EXPECT_EQ(mask.isClipped(t), c.clipped) << "t " << t;
    }
}

TEST(CylindricalDomain, ADegenerateAxisOrAMarginLongerThanItGivesNoEvents)
{
    const Core::Ray ray(vec3f(-5.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f));
    for (const Region region : { Region::Outside, Region::Inside }) {
        SCOPED_TRACE(static_cast<int>(region));
        CylindricalDomain flat;
        flat.setScale(vec3d(1.0, 0.0, 1.0));
        flat.updateWorldTransform();
        flat.setSimulationDomainRegion(region);
        const RayMask mask = flat.getRayMask(ray, 0.0f);
        EXPECT_TRUE(mask.events.empty());
        EXPECT_EQ(mask.isClipped(5.0f), region == Region::Outside);

        CylindricalDomain unit;
        unit.setSimulationDomainRegion(region);
        const float margin = region == Region::Outside ? -1.5f : 1.5f;
        EXPECT_TRUE(unit.getRayMask(ray, margin).events.empty());
    }
}

TEST(CylindricalDomain, ArbitrationWithACylinderAndBoxes)
{
    // A simulation cylinder (Outside, deleteAll) of radius 5 and height 10, a kill box inside it and a velocity
    // box outside it.
    CylindricalDomain simulation;
    simulation.setScale(vec3d(10.0, 10.0, 10.0));
    simulation.updateWorldTransform();
    Core::BoxDomain kill;
    kill.setPosition(vec3d(3.0, 0.0, 0.0));
    kill.updateWorldTransform();
    kill.setSimulationDomainRegion(Region::Inside);
    Core::BoxDomain velocity;
    velocity.setPosition(vec3d(0.0, 0.0, 6.0));
    velocity.updateWorldTransform();
    velocity.setSimulationDomainRegion(Region::Inside);
    velocity.setActionToPerform(SimulationDomainBoundary::scriptFluidVelocity);

    const std::vector<SimulationDomainBoundary*> domains { &simulation, &kill, &velocity };
    struct Case
    {
        vec3f position;
        SimulationDomainBoundary::ActionTypeReturnValue result;
        int index;
        bool deletedForSolids;
    };
    const Case cases[] = {
        { vec3f(0.0f, 0.0f, 0.0f), SimulationDomainBoundary::ignore, 0, false },
        { vec3f(3.0f, 0.0f, 0.0f), SimulationDomainBoundary::deleteParticles, 1, true },
        { vec3f(4.0f, 0.0f, 4.0f), SimulationDomainBoundary::deleteParticles, 0, true },
        // Outside the cylinder and in the velocity box: for fluids the deletion record's result beats the scripted
        // velocity; for solids the velocity box's priority 0 vetoes the deletion of priority 1.
        { vec3f(0.0f, 0.0f, 6.0f), SimulationDomainBoundary::deleteParticles, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position);
        vec3f v(0.0f, 0.0f, 0.0f);
        const auto [result, index] = SimulationDomainBoundary::handledByBoundaryDomains(domains, c.position, v);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(SimulationDomainBoundary::isDeletedByDomains(domains, c.position), c.deletedForSolids);
        const SimulationDomainBoundary::BlockArbitration arbitration(domains);
        auto block = std::make_unique<SimulationDomainBoundary::BlockArbitration::Block>();
        arbitration.handle(&c.position, &v, 1, *block);
        EXPECT_EQ(block->results[0], static_cast<std::uint8_t>(c.result));
        EXPECT_EQ(block->winners[0], c.index);
    }
}

} // namespace
} // namespace Merix::Test
