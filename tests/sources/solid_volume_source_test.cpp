// The solid volume source: its settings, the box fitted to the connected solids before each generation, the
// Euler angles of a fitted box (gimbal lock included), and the solvers that take its particles.

#include "core/sources/solid_volume_source.h"

#include "core/geometry/mesh_generator.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/sources/volume_source.h"
#include "core/utility/aabb.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/obb.h"
#include "solvers/solver_scene_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using namespace Merix::Core;
using Merix::Math::eulerd;
using Merix::Math::matrix33d;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace SolidVolumeSourceTest {

struct SolidSourceScene
{
    SolidSourceScene()
    {
        scene.setInitialized();
        source = dynamic_cast<SolidVolumeSource*>(scene.createObject(
            QStringLiteral("Solid Volume Source"), QStringLiteral("Solid fill"), Constants::InitMode::New, 0));
    }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
    SolidVolumeSource* source = nullptr;
};

/// A cuboid solid of edges `size`, placed at `position` and turned by `angles`.
std::unique_ptr<SphRigid> cuboid(const vec3f& size, const vec3d& position, const eulerd& angles)
{
    auto solid = std::make_unique<SphRigid>();
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(size * -0.5f, size * 0.5f));
    solid->setTriMesh(mesh);
    solid->setPosition(position);
    solid->setOrientationAsEulerAngles(angles);
    return solid;
}

void connectSolid(SolidVolumeSource& source, SphRigid& solid)
{
    ConnectionSlotInterface::connect_throw(
        &solid.triangleMeshOutputSlot(), &source.volumeComponent().triangleMeshInputSlot());
}

/// Column j of the rotation of `angles`.
vec3d axisOf(const eulerd& angles, int j)
{
    const matrix33d m = Merix::Math::RotationUtils::matrixFromEulerAngle(angles);
    return vec3d(m(0, j), m(1, j), m(2, j));
}

/// Whether two unit directions lie on one line (a box looks the same along either sign of an axis).
bool sameLine(const vec3d& a, const vec3d& b, double tolerance)
{
    return std::abs(std::abs(a.dot(b)) - 1.0) < tolerance;
}

TEST(SolidVolumeSource, NewSourceIsInvisibleWithoutVelocitiesAndWithItsAdvancedSettings)
{
    SolidSourceScene s;
    ASSERT_NE(s.source, nullptr);
    SolidVolumeSource& source = *s.source;
    EXPECT_EQ(source.renderMode(), Spatial::RenderMode::invisible);
    EXPECT_FALSE(source.automaticResize());
    EXPECT_FALSE(source.applyInitialVelocities());
    EXPECT_TRUE(source.isPropertyGroupEnabled(QStringLiteral("Transformation")));

    const PropertyMetaInfo* resize = source.propertyMetaInfo(QStringLiteral("automaticResize"));
    ASSERT_NE(resize, nullptr);
    EXPECT_EQ(resize->m_DisplayName, QStringLiteral("automatic resize"));
    EXPECT_EQ(resize->m_Group, QStringLiteral("General"));
    EXPECT_FALSE(resize->m_Keyable);
    EXPECT_EQ(resize->m_Visibility, Visibility::Standard);

    // Inherited settings and whole groups are advanced; a plain volume source keeps them standard.
    VolumeSource plain(nullptr);
    plain.initializeProperties();
    for (const char* name : { "spacing", "emitFrame", "velocity", "fillMethod", "useMaxVolume", "consoleDebug",
             "trackStatistics", "trackMemory", "transformInheritanceMode", "fillType", "borderSize" }) {
        const PropertyMetaInfo* info = source.propertyMetaInfo(QString::fromLatin1(name));
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->m_Visibility, Visibility::Advanced) << name;
    }
    for (const char* name :
        { "fillMethod", "useMaxVolume", "trackStatistics", "trackMemory", "transformInheritanceMode", "fillType" })
        EXPECT_EQ(plain.propertyMetaInfo(QString::fromLatin1(name))->m_Visibility, Visibility::Standard) << name;
    EXPECT_EQ(source.propertyMetaInfo(QStringLiteral("maxVolume"))->m_Visibility, Visibility::Standard);
    for (const char* name : { "positionControlMode", "orientationControlMode" })
        if (const PropertyMetaInfo* info = source.propertyMetaInfo(QString::fromLatin1(name))) {
            EXPECT_FALSE(info->m_ShowInPropertyEditor) << name;
        }
}

TEST(SolidVolumeSource, AutomaticResizeLocksTheTransformAndHidesTheBox)
{
    SolidSourceScene s;
    SolidVolumeSource& source = *s.source;
    source.setDirtyParticleSampling(false);
    source.setProperty("automaticResize", true);
    EXPECT_TRUE(source.automaticResize());
    EXPECT_FALSE(source.isPropertyGroupEnabled(QStringLiteral("Transformation")));
    EXPECT_EQ(source.renderMode(), Spatial::RenderMode::invisible);
    EXPECT_FALSE(source.dirtyParticleSampling());
    source.setAutomaticResize(false);
    EXPECT_TRUE(source.isPropertyGroupEnabled(QStringLiteral("Transformation")));
    EXPECT_EQ(source.renderMode(), Spatial::RenderMode::smoothShaded);
}

TEST(SolidVolumeSource, GenerationFitsTheBoxToTheSolidsFirst)
{
    SolidSourceScene s;
    SolidVolumeSource& source = *s.source;
    const vec3d start(0.5, 0.5, 0.5);
    source.setScale(start);
    auto solid = cuboid(vec3f(2.0f, 1.0f, 0.5f), vec3d(1.0, -2.0, 3.0), eulerd(10.0, 20.0, 30.0));
    connectSolid(source, *solid);

    // Off: the box stays as placed.
    source.generateParticles();
    EXPECT_EQ(source.scale(), start);

    source.setAutomaticResize(true);
    source.generateParticles();
    const OBB expected = SphRigid::computeOBB(source.volumeComponent().triangleMeshInputSlot(), {});
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(source.position()[i], expected.center()[i], 1e-6) << i;
        EXPECT_NEAR(source.scale()[i], 2.0 * expected.halfExtents()[i], 1e-6) << i;
    }
    // The edges of the cuboid, in the fitted order, and its turned axes.
    const double edges[3] = { source.scale()[0], source.scale()[1], source.scale()[2] };
    double sorted[3] = { edges[0], edges[1], edges[2] };
    std::sort(sorted, sorted + 3);
    EXPECT_NEAR(sorted[0], 0.5, 1e-5);
    EXPECT_NEAR(sorted[1], 1.0, 1e-5);
    EXPECT_NEAR(sorted[2], 2.0, 1e-5);
    for (int j = 0; j < 3; ++j) {
        const vec3f axis = expected.axis(j);
        EXPECT_TRUE(sameLine(axisOf(source.orientation(), j), vec3d(axis[0], axis[1], axis[2]), 1e-5)) << j;
    }

    // Unchanged geometry gives the same transform.
    const vec3d position = source.position();
    const eulerd angles = source.orientation();
    const vec3d scale = source.scale();
    source.generateParticles();
    EXPECT_EQ(source.position(), position);
    EXPECT_EQ(source.scale(), scale);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(source.orientation()[i], angles[i]);

    // A solid used as virtual fluid particles does not count.
    auto ghost = cuboid(vec3f(1.0f, 1.0f, 1.0f), vec3d(20.0, 0.0, 0.0), eulerd(0.0, 0.0, 0.0));
    ghost->setUseAsVirtualFluidParticles(true);
    connectSolid(source, *ghost);
    source.generateParticles();
    EXPECT_EQ(source.position(), position);
    EXPECT_EQ(source.scale(), scale);
}

TEST(SolidVolumeSource, WithoutSolidsTheBoxStays)
{
    SolidSourceScene s;
    SolidVolumeSource& source = *s.source;
    source.setPosition(vec3d(1.0, 2.0, 3.0));
    source.setScale(vec3d(0.3, 0.4, 0.5));
    source.setAutomaticResize(true);
    source.generateParticles();
    EXPECT_EQ(source.position(), vec3d(1.0, 2.0, 3.0));
    EXPECT_EQ(source.scale(), vec3d(0.3, 0.4, 0.5));
}

TEST(SolidVolumeSource, EulerAnglesReproduceTheAxesAlsoInGimbalLock)
{
    const double r = std::sqrt(0.5);
    struct Row
    {
        vec3d u, v;
    };
    for (const Row& row : {
             Row { vec3d(1, 0, 0), vec3d(0, 1, 0) },
             Row { vec3d(0, 1, 0), vec3d(-1, 0, 0) },
             Row { vec3d(r, 0, -r), vec3d(0, 1, 0) },
             // u along ±z: the yaw and roll share one turn.
             Row { vec3d(0, 0, 1), vec3d(0, 1, 0) },
             Row { vec3d(0, 0, 1), vec3d(r, r, 0) },
             Row { vec3d(0, 0, -1), vec3d(-r, r, 0) },
             Row { vec3d(0, 0, -1), vec3d(1, 0, 0) },
             // Rounding carries u.z past 1.
             Row { vec3d(0, 0, 1.0000001), vec3d(0, -1, 0) },
         }) {
        const vec3d w = vec3d::crossProduct(row.u, row.v);
        const auto f = [](const vec3d& a) {
            return vec3f(static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]));
        };
        const eulerd angles = SolidVolumeSource::eulerAnglesOfAxes(f(row.u), f(row.v), f(w));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(std::isfinite(angles[i]));
        const vec3d expected[3] = { row.u, row.v, w };
        for (int j = 0; j < 3; ++j) {
            const vec3d axis = axisOf(angles, j);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(axis[i], expected[j][i] / expected[j].length(), 1e-6)
                    << "axis " << j << " of u " << row.u[0] << " " << row.u[1] << " " << row.u[2];
        }
    }
}

TEST(SolidVolumeSource, OnlySolidVolumeSolversTakeIt)
{
    SolidVolumeSolver solver(nullptr);
    VolumeSource plain(nullptr);
    SolidVolumeSource solid(nullptr);
    EXPECT_FALSE(
        ConnectionSlotInterface::tryConnect(&plain.particleEmitterOutputSlot(), &solver.particleEmitterInputSlot()));
    EXPECT_EQ(solver.particleEmitterInputSlot().size(), 0u);
    EXPECT_TRUE(
        ConnectionSlotInterface::tryConnect(&solid.particleEmitterOutputSlot(), &solver.particleEmitterInputSlot()));
    EXPECT_EQ(solid.receiver(), &solver);
}

} // namespace SolidVolumeSourceTest

namespace SolidVolumeSourceTest {

TEST(SolidVolumeSourceEmission, FillsTheFittedBoxWithoutInitialVelocities)
{
    SolidSourceScene s;
    auto* solver = dynamic_cast<SolidVolumeSolver*>(s.scene.createObject(
        QStringLiteral("Solid Volume Solver"), QStringLiteral("Solid particles"), Constants::InitMode::New, 0));
    ASSERT_NE(solver, nullptr);
    solver->setSpacing(0.05);
    SolidVolumeSource& source = *s.source;
    if (source.receiver() != solver)
        ConnectionSlotInterface::connect_throw(
            &source.particleEmitterOutputSlot(), &solver->particleEmitterInputSlot());
    source.setSourceSpacing(0.05);
    source.setFillType(VolumeComponent::all);
    source.setFillMethod(VolumeSource::uniform);
    source.setVelocity(vec3d(1.0, 0.0, 0.0));
    auto solid = cuboid(vec3f(0.4f, 0.2f, 0.3f), vec3d(1.0, 0.0, 0.5), eulerd(0.0, 30.0, 45.0));
    connectSolid(source, *solid);
    source.setAutomaticResize(true);

    source.prepareForSimulation();
    const std::size_t n = solver->getNumParticles();
    ASSERT_GT(n, 0u);
    const auto* position = solver->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    const auto* velocity = solver->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
    // Inside the turned solid: its own frame bounds every particle by its half edges.
    const matrix33d turn = Merix::Math::RotationUtils::matrixFromEulerAngle(eulerd(0.0, 30.0, 45.0));
    const double half[3] = { 0.2, 0.1, 0.15 };
    for (std::size_t i = 0; i < n; ++i) {
        const vec3d d(position[i][0] - 1.0, position[i][1], position[i][2] - 0.5);
        for (int j = 0; j < 3; ++j) {
            const double along = turn(0, j) * d[0] + turn(1, j) * d[1] + turn(2, j) * d[2];
            EXPECT_LE(std::abs(along), half[j] + 1e-4) << i << " axis " << j;
        }
        EXPECT_EQ(velocity[i], vec3f(0.0f, 0.0f, 0.0f)) << i;
    }
}

} // namespace SolidVolumeSourceTest
