// The vortex: its law, its wrench on a solid (mass times the acceleration over the solid's volume, whatever the
// sampling), and its place among a solid's resampling listeners.

#include "common/max_threads_guard.h"
#include "core/fields/rotational_force.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solids/sph_rigid.h"
#include "fields/field_scene_support.h"
#include "solvers/merix_forces_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace RotationalForceTest {
namespace {

using Merix::Core::ExternalForces;
using Merix::Core::Node;
using Merix::Core::Rigid;
using Merix::Core::RotationalForce;
using Merix::Core::SphRigid;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

void expectNear(const vec3d& actual, const vec3d& expected, double tolerance)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

TEST(RotationalForceLaw, DefaultsAtTheOrigin)
{
    RotationalForce vortex;
    const vec3d rest(0.0, 0.0, 0.0);
    struct Case
    {
        const char* name;
        vec3d position;
        vec3d velocity;
        vec3d expected;
    };
    const Case cases[] = {
        { "halfway out, at rest", vec3d(1.0, 0.0, 0.0), rest, vec3d(0.0, 0.0, -2.5) },
        { "counter-clockwise about +y", vec3d(0.0, 0.0, 1.0), rest, vec3d(2.5, 0.0, 0.0) },
        { "at the radius", vec3d(2.0, 0.0, 0.0), rest, rest },
        { "beyond the radius", vec3d(3.0, 0.0, 0.0), rest, rest },
        { "on the axis", vec3d(0.0, 1.0, 0.0), rest, rest },
        { "at the maximum speed", vec3d(1.0, 0.0, 0.0), vec3d(0.0, 200.0, 0.0), vec3d(0.0, 0.0, -2.5) },
        { "above the maximum speed", vec3d(1.0, 0.0, 0.0), vec3d(0.0, 200.1, 0.0), rest },
        { "distance from the centre, not the axis", vec3d(1.0, 1.0, 0.0), rest,
            vec3d(0.0, 0.0, -5.0 * (1.0 - std::sqrt(2.0) / 2.0)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectNear(vortex.acceleration(c.position, c.velocity), c.expected, 1e-12);
    }
    EXPECT_EQ(vortex.acceleration(), rest);
    EXPECT_FALSE(vortex.makeForceFieldDefaultConnection());
    EXPECT_FALSE(vortex.supportsAdaptiveSampling());
    EXPECT_TRUE(vortex.supportsLazySampling());
}

TEST(RotationalForceLaw, SettingsChangeTheLaw)
{
    const vec3d at(1.0, 0.0, 0.0);
    const vec3d rest(0.0, 0.0, 0.0);
    RotationalForce vortex;
    vortex.setAxis(vec3d(0.0, 5.0, 0.0));
    // Only the direction of the axis counts.
    expectNear(vortex.acceleration(at, rest), vec3d(0.0, 0.0, -2.5), 1e-12);
    vortex.setAxis(vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(vortex.acceleration(at, rest), rest);
    vortex.setAxis(vec3d(0.0, 1.0, 0.0));
    vortex.setRadius(0.0);
    EXPECT_EQ(vortex.acceleration(at, rest), rest);
    vortex.setRadius(2.0);
    vortex.setMaxVel(0.0);
    // Only matter at rest.
    expectNear(vortex.acceleration(at, rest), vec3d(0.0, 0.0, -2.5), 1e-12);
    EXPECT_EQ(vortex.acceleration(at, vec3d(0.0, 0.1, 0.0)), rest);
}

TEST(RotationalForceLaw, TurningTheObjectLeavesTheAxis)
{
    RotationalForce vortex;
    const double half = std::sqrt(0.5);
    vortex.setGlobalOrientation(quatd(half, half, 0.0, 0.0)); // 90 degrees about x
    vortex.setScale(vec3d(3.0, 3.0, 3.0));
    vortex.setGlobalPosition(vec3d(1.0, 0.0, 0.0));
    vortex.updateWorldTransform();
    expectNear(vortex.acceleration(vec3d(2.0, 0.0, 0.0), vec3d()), vec3d(0.0, 0.0, -2.5), 1e-9);
}

/// A boundary-particle solid with one cell holding the points given, and their outward normals when given.
struct SampledSolid
{
    explicit SampledSolid(const std::vector<vec3f>& points, const std::vector<vec3f>& normals = {}, double mass = 1.0)
        : samples(points)
    {
        samples.solid.setRigidType(Rigid::dynamic);
        samples.solid.setMass(mass);
        if (normals.empty())
            return;
        auto* column = samples.cell->particles()->addUniqueBuffer<vec3f>("objectSpaceNormal", true);
        std::copy(normals.begin(), normals.end(), column->typedData());
    }
    Merix::Test::SampleCell samples;
};

/// A box's surface sampled as a solid samples it: a particle at the centre of every square of side `spacing` on
/// each face (a face thinner than that gets one row), with the face's outward normal.
struct BoxSurface
{
    BoxSurface(const vec3d& half, double spacing)
    {
        for (int axis = 0; axis < 3; ++axis) {
            const int u = (axis + 1) % 3;
            const int w = (axis + 2) % 3;
            const int nu = std::max(1, static_cast<int>(std::lround(2.0 * half[u] / spacing)));
            const int nw = std::max(1, static_cast<int>(std::lround(2.0 * half[w] / spacing)));
            for (const double side : { -1.0, 1.0 })
                for (int i = 0; i < nu; ++i)
                    for (int j = 0; j < nw; ++j) {
                        vec3f p;
                        vec3f n(0.0f, 0.0f, 0.0f);
                        p[axis] = static_cast<float>(side * half[axis]);
                        p[u] = static_cast<float>(-half[u] + (i + 0.5) * 2.0 * half[u] / nu);
                        p[w] = static_cast<float>(-half[w] + (j + 0.5) * 2.0 * half[w] / nw);
                        n[axis] = static_cast<float>(side);
                        points.push_back(p);
                        normals.push_back(n);
                    }
        }
    }
    std::vector<vec3f> points;
    std::vector<vec3f> normals;
};

/// The vortex's wrench on a homogeneous box of `mass` at rest, centred at the origin: the midpoint rule over
/// `cells`³ cells of its volume.
ExternalForces volumeIntegral(const RotationalForce& vortex, const vec3d& half, double mass, int cells)
{
    ExternalForces sum;
    const double share = mass / (static_cast<double>(cells) * cells * cells);
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j)
            for (int k = 0; k < cells; ++k) {
                const vec3d x(half[0] * ((2.0 * i + 1.0) / cells - 1.0), half[1] * ((2.0 * j + 1.0) / cells - 1.0),
                    half[2] * ((2.0 * k + 1.0) / cells - 1.0));
                const vec3d a = vortex.acceleration(x, vec3d(0.0, 0.0, 0.0));
                sum.force = sum.force + share * a;
                sum.torque = sum.torque + share * vec3d::crossProduct(x, a);
            }
    return sum;
}

TEST(RotationalForceWrench, MassTimesTheAccelerationOverTheVolumeAtEverySpacing)
{
    // A cube turned by a vortex on its axis, one pushed by a vortex beside it, and a plate: at the particles'
    // own places the cube would turn 4/3 too fast, and with equal shares at the cones' centroids the plate
    // 3/4 as fast.
    struct Case
    {
        const char* name;
        vec3d half;
        vec3d centre;
        vec3d axis;
        double radius;
    };
    const Case cases[] = {
        { "cube on the axis", vec3d(0.05, 0.05, 0.05), vec3d(0.0, 0.0, 0.0), vec3d(0.0, 0.0, 1.0), 2.0 },
        { "cube beside the axis", vec3d(0.05, 0.05, 0.05), vec3d(0.3, 0.0, 0.0), vec3d(0.0, 0.0, 1.0), 2.0 },
        { "plate on the axis", vec3d(0.1, 0.1, 0.005), vec3d(0.0, 0.0, 0.0), vec3d(0.0, 0.0, 1.0), 2.0 },
    };
    const double mass = 3.0;
    for (const Case& c : cases) {
        RotationalForce vortex;
        vortex.setAxis(c.axis);
        vortex.setRadius(c.radius);
        vortex.setGlobalPosition(c.centre);
        vortex.updateWorldTransform();
        const ExternalForces expected = volumeIntegral(vortex, c.half, mass, 80);
        const double scale = std::max(expected.force.length(), expected.torque.length() / 0.05);
        for (const double spacing : { 0.01, 0.005 }) {
            SCOPED_TRACE(std::string(c.name) + ", spacing " + std::to_string(spacing));
            const BoxSurface surface(c.half, spacing);
            SampledSolid solid(surface.points, surface.normals, mass);
            const ExternalForces wrench = vortex.computeRigidForce(&solid.samples.solid);
            expectNear(wrench.force, expected.force, 0.02 * scale);
            expectNear(wrench.torque, expected.torque, 0.02 * scale * 0.05);
        }
    }
}

TEST(RotationalForceWrench, WithoutNormalsEachParticleTakesAnEqualShare)
{
    RotationalForce vortex;
    SampledSolid pair({ vec3f(1.0f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f) }, {}, 2.0);
    const ExternalForces wrench = vortex.computeRigidForce(&pair.samples.solid);
    expectNear(wrench.force, vec3d(0.0, 0.0, 0.0), 1e-12);
    // Each kilogram at 1 m gets 2.5 m/s²: 2 kg give 5 N m.
    expectNear(wrench.torque, vec3d(0.0, 5.0, 0.0), 1e-12);

    // A spinning solid whose particles move faster than maxVel is not driven.
    pair.samples.solid.setAngularVelocity(vec3d(0.0, 300.0, 0.0));
    const ExternalForces fast = vortex.computeRigidForce(&pair.samples.solid);
    EXPECT_EQ(fast.torque, vec3d(0.0, 0.0, 0.0));
}

TEST(RotationalForceWrench, ASolidWithoutParticlesIsAPointMass)
{
    RotationalForce vortex;
    SampledSolid empty({}, {}, 2.0);
    empty.samples.solid.setGlobalPosition(vec3d(1.0, 0.0, 0.0));
    empty.samples.solid.updateWorldTransform();
    const ExternalForces wrench = vortex.computeRigidForce(&empty.samples.solid);
    expectNear(wrench.force, vec3d(0.0, 0.0, -5.0), 1e-12);
    EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
}

TEST(RotationalForceWrench, ChunksAndThreadsGiveTheWholeSum)
{
    // More particles than one chunk holds, so several chunks are folded.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
    std::vector<vec3f> points(2500);
    std::vector<vec3f> normals(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = vec3f(coordinate(random), coordinate(random), coordinate(random));
        normals[i] = points[i] / points[i].length();
    }
    SampledSolid solid(points, normals, 4.0);
    solid.samples.solid.setLinearVelocity(vec3d(0.5, 0.0, 0.0));
    RotationalForce vortex;
    vortex.setGlobalPosition(vec3d(0.5, 0.0, 0.0));
    vortex.updateWorldTransform();
    ASSERT_GT(solid.samples.solid.getNumParticleChunks(), 1u);

    ExternalForces expected;
    double weight = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const vec3d x = Merix::Math::cast<double>(points[i]);
        const double w = Merix::Math::dot(x, Merix::Math::cast<double>(normals[i]));
        const vec3d a = vortex.acceleration(0.75 * x, vec3d(0.5, 0.0, 0.0));
        expected.force = expected.force + w * a;
        expected.torque = expected.torque + w * vec3d::crossProduct(0.75 * x, a);
        weight += w;
    }
    for (const int threads : { 1, 3 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        const ExternalForces wrench = vortex.computeRigidForce(&solid.samples.solid);
        expectNear(wrench.force, expected.force * (4.0 / weight), 1e-9);
        expectNear(wrench.torque, expected.torque * (4.0 / weight), 1e-9);
    }
}

struct VortexScene : Merix::Test::FieldScene
{ };

TEST_F(VortexScene, ListensToTheSolidsItIsConnectedTo)
{
    auto* solid = create<SphRigid>("Box");
    auto* vortex = create<RotationalForce>("Rotational Force");
    ASSERT_TRUE(solid && vortex);
    EXPECT_EQ(vortex->forceFieldOutputSlot().size(), 0u) << "never connected by default";
    // The solid may have listeners of its own (the collider); count the vortices.
    const auto count = [](const SphRigid& rigid, const RotationalForce* field) {
        const auto& listeners = rigid.resamplingListeners();
        return std::count(listeners.begin(), listeners.end(), field);
    };
    const std::size_t others = solid->resamplingListeners().size();
    EXPECT_EQ(count(*solid, vortex), 0);

    link(*solid, *vortex);
    EXPECT_EQ(count(*solid, vortex), 1);
    EXPECT_EQ(solid->particleNormalUserCount(), 1) << "the normals give each particle its share of the mass";
    Merix::Core::ConnectionSlotInterface::disconnect(&vortex->forceFieldOutputSlot(), &solid->forceFieldInputSlot());
    EXPECT_EQ(count(*solid, vortex), 0);
    EXPECT_EQ(solid->particleNormalUserCount(), 0);

    // A vortex destroyed while connected leaves the list; a solid destroyed first takes the list with it.
    auto* second = new RotationalForce;
    link(*solid, *vortex);
    link(*solid, *second);
    EXPECT_EQ(count(*solid, second), 1);
    delete second;
    EXPECT_EQ(solid->resamplingListeners().size(), others + 1);
    EXPECT_EQ(solid->particleNormalUserCount(), 1);
    EXPECT_EQ(count(*solid, vortex), 1);
    {
        SphRigid shortLived;
        link(shortLived, *vortex);
        EXPECT_EQ(count(shortLived, vortex), 1);
    }
    EXPECT_EQ(vortex->forceFieldOutputSlot().size(), 1u);
}

TEST_F(VortexScene, AnActiveVortexOnAnActiveDynamicSolidSamplesEveryCell)
{
    auto* solid = create<SphRigid>("Box");
    auto* vortex = create<RotationalForce>("Rotational Force");
    ASSERT_TRUE(solid && vortex);
    Merix::Core::RigidParticleSubsampling& cell = *solid->getUniformSamplingForLevel(0)->getSubsampling(0);
    // Placed as a sampling places a cell: the collider, a listener too, rates a cell by its clearance over its
    // region's radius, and the unbounded region of a new cell would count as near everything.
    cell.setSamplingRegion(
        0, Merix::Core::AABB(Merix::Math::vec3f(-1.0f, -1.0f, -1.0f), Merix::Math::vec3f(1.0f, 1.0f, 1.0f)), 1.0f);
    using State = Node::NodeState;
    struct Case
    {
        State vortexState;
        State solidState;
        Rigid::RigidType type;
        double metric;
    };
    const Case cases[] = {
        { State::active, State::active, Rigid::dynamic, 0.0 },
        { State::inactive, State::active, Rigid::dynamic, 1.0 },
        { State::active, State::inactive, Rigid::dynamic, 1.0 },
        { State::active, State::active, Rigid::scripted, 1.0 },
        { State::active, State::active, Rigid::stationary, 1.0 },
        { State::active, State::active, Rigid::guided, 1.0 },
    };
    for (const Case& c : cases) {
        vortex->setBehavior(c.vortexState);
        solid->setBehavior(c.solidState);
        solid->setRigidType(c.type);
        EXPECT_EQ(vortex->getSamplingRelevanceMetric(cell), c.metric)
            << static_cast<int>(c.vortexState) << static_cast<int>(c.solidState) << c.type;
    }
    link(*solid, *vortex);
    EXPECT_EQ(solid->computeSamplingRelevanceMetric(cell), 1.0) << "the last case: a guided solid";
    solid->setRigidType(Rigid::dynamic);
    EXPECT_EQ(solid->computeSamplingRelevanceMetric(cell), 0.0);
}

TEST_F(VortexScene, Properties)
{
    auto* vortex = create<RotationalForce>("Rotational Force");
    ASSERT_NE(vortex, nullptr);
    struct Record
    {
        const char* name;
        const char* display;
        bool keyable;
    };
    for (const Record& r : { Record { "strength", "magnitude", true }, Record { "radius", "radius", true },
             Record { "maxVel", "max velocity", true }, Record { "axis", "axis", false } }) {
        const Merix::Core::PropertyMetaInfo* info = vortex->propertyMetaInfo(QString::fromLatin1(r.name));
        ASSERT_NE(info, nullptr) << r.name;
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(r.display)) << r.name;
        EXPECT_EQ(info->m_Group, QStringLiteral("General")) << r.name;
        EXPECT_EQ(info->m_Keyable, r.keyable) << r.name;
    }
    vortex->setProperty("radius", 4.0);
    EXPECT_EQ(vortex->radius(), 4.0);
}

} // namespace
} // namespace RotationalForceTest
