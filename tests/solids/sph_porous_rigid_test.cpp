// The porous block: its settings and their rules, the columns of boundary particles through its depth, the
// blocks that get no columns, its collision box and its arrows.

#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/solids/bullet_pointers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_porous_rigid.h"
#include "scene/scene_managers_support.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace PorousSolidTests {

using Merix::Core::BufferSet;
using Merix::Core::GeometryProvider;
using Merix::Core::SphPorousRigid;
using InitMode = Merix::Core::Constants::InitMode;
using ReturnType = Merix::Core::Constants::ReturnType;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

/// A porous block in a scene, set up as a new object.
struct PorousScene
{
    PorousScene()
    {
        solid.setObjectName(QStringLiteral("Radiator"));
        managed.enter(&solid);
        solid.initialize(InitMode::New);
    }
    ~PorousScene() { managed.leaveScene(); }

    std::vector<vec3f> sample(const vec3d& scale, double spacing, double porosity)
    {
        solid.setScale(scale);
        solid.setSpacing(spacing);
        solid.setPorosity(porosity);
        solid.regenerateParticles(false);
        return positions();
    }
    std::vector<vec3f> positions()
    {
        BufferSet* set = solid.singularParticles(false);
        const vec3f* data = set->getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        return std::vector<vec3f>(data, data + set->numItems());
    }

    Merix::Test::ManagedScene managed;
    SphPorousRigid solid;
};

TEST(PorousSolid, StartsAsAnOpenRedBlockWithoutSurfaceOffset)
{
    PorousScene fixture;
    SphPorousRigid& solid = fixture.solid;
    EXPECT_EQ(solid.scale(), vec3d(1.0, 1.0, 1.0));
    EXPECT_DOUBLE_EQ(solid.porosity(), 0.75);
    EXPECT_DOUBLE_EQ(solid.volume(), 0.25);
    EXPECT_EQ(solid.color(), Merix::Core::Color32(255, 0, 0, 255));
    EXPECT_DOUBLE_EQ(solid.roughness(), 0.0);
    EXPECT_DOUBLE_EQ(solid.adhesion(), 0.0);
    EXPECT_EQ(solid.propertyMetaInfo(QStringLiteral("surfaceOffset")), nullptr);
    ASSERT_NE(solid.propertyMetaInfo(QStringLiteral("porosity")), nullptr);
    EXPECT_FALSE(solid.rigidTypeSupportsLazySampling());
    EXPECT_EQ(solid.triangleMesh().getNumTriangles(), 12u) << "the display mesh is the unit cube";
}

TEST(PorousSolid, PorosityIsClampedAndTheMassFollowsTheSolidPart)
{
    PorousScene fixture;
    SphPorousRigid& solid = fixture.solid;
    solid.setScale(vec3d(2.0, 1.0, 1.0));
    const struct
    {
        double requested, stored;
    } cases[] = { { 1.5, 1.0 }, { -0.2, 0.0 }, { 0.4, 0.4 } };
    for (const auto& c : cases) {
        solid.setPorosity(c.requested);
        EXPECT_DOUBLE_EQ(solid.porosity(), c.stored) << c.requested;
        EXPECT_NEAR(solid.volume(), 2.0 * (1.0 - c.stored), 1e-12) << c.requested;
        EXPECT_NEAR(solid.mass(), solid.density() * solid.volume(), 1e-9) << c.requested;
        EXPECT_TRUE(solid.isParticleSamplingDirty()) << c.requested;
    }
}

TEST(PorousSolid, AZeroScaleComponentChangesNothingAndTheArrowsFollowTheScale)
{
    PorousScene fixture;
    SphPorousRigid& solid = fixture.solid;
    ASSERT_EQ(solid.setScale(vec3d(2.0, 1.0, 0.5)), ReturnType::ReturnSuccess);
    const std::size_t vertices = solid.frontArrow().getNumVertices();
    ASSERT_GT(vertices, 0u);
    const vec3f before = solid.frontArrow().getPositions()[0];
    EXPECT_EQ(solid.setScale(vec3d(2.0, 0.0, 1.0)), ReturnType::ReturnNotChanged);
    EXPECT_EQ(solid.scale(), vec3d(2.0, 1.0, 0.5));
    EXPECT_EQ(solid.frontArrow().getPositions()[0], before);

    // Drawn with the solid's scale, each arrow sits on a face normal to z: the arrows end up on opposite sides.
    float frontZ = 0.0f, backZ = 0.0f;
    for (std::size_t i = 0; i < vertices; ++i) {
        frontZ = std::max(frontZ, std::abs(solid.frontArrow().getPositions()[i][2]));
        backZ = std::max(backZ, std::abs(solid.backArrow().getPositions()[i][2]));
    }
    EXPECT_GT(frontZ * 0.5f, 0.49f) << "the arrow reaches the face at half the depth";
    EXPECT_FLOAT_EQ(frontZ, backZ);
}

TEST(PorousSolid, ColumnsRunThroughTheDepthInCentredLayers)
{
    PorousScene fixture;
    MessageCapture messages;
    const std::vector<vec3f> positions = fixture.sample(vec3d(1.3, 0.7, 0.25), 0.1, 0.6);
    ASSERT_FALSE(positions.empty());
    ASSERT_EQ(positions.size() % 3, 0u) << "three layers";
    const float layers[3] = { -0.25f / 3.0f, 0.0f, 0.25f / 3.0f };
    for (std::size_t i = 0; i < positions.size(); i += 3) {
        for (std::size_t j = 0; j < 3; ++j) {
            const vec3f& p = positions[i + j];
            EXPECT_NEAR(p[2], layers[j], 1e-6) << i + j;
            EXPECT_EQ(p[0], positions[i][0]) << "one sample gives consecutive particles";
            EXPECT_EQ(p[1], positions[i][1]);
            EXPECT_LE(std::abs(p[0]), 0.6f + 1e-6f);
            EXPECT_LE(std::abs(p[1]), 0.3f + 1e-6f);
        }
    }
    // The samples aim at 36 columns; the sampler decides how many it finds and the message says what it gives.
    const std::size_t columns = positions.size() / 3;
    EXPECT_GT(columns, 18u);
    EXPECT_LE(columns, 60u);
    const float open = (0.91f - static_cast<float>(columns) * 0.01f) / 0.91f;
    EXPECT_TRUE(messages.contains(QtInfoMsg, QStringLiteral("Actual porosity is ") + QString::number(open)));
}

TEST(PorousSolid, BlocksWithoutColumnsKeepNoParticles)
{
    struct Case
    {
        const char* name;
        vec3d scale;
        double porosity;
    };
    // Too porous for one column. (A negative width or depth is refused by the placement, and a zero one by the
    // porous block, so neither reaches the generation.)
    const Case cases[] = { { "fully porous", vec3d(1.0, 1.0, 1.0), 1.0 } };
    for (const Case& c : cases) {
        PorousScene fixture;
        ASSERT_FALSE(fixture.sample(vec3d(1.0, 1.0, 0.3), 0.1, 0.5).empty()) << c.name;
        MessageCapture messages;
        // The driver clears before a generation; the block itself must too when it is asked directly.
        fixture.solid.setScale(c.scale);
        fixture.solid.setPorosity(c.porosity);
        fixture.solid.generateBoundaryParticles();
        EXPECT_TRUE(fixture.positions().empty()) << c.name;
        EXPECT_TRUE(messages.contains(QtInfoMsg, QStringLiteral("Actual porosity is 1"))) << c.name;
    }
    for (const vec3d& refused : { vec3d(-1.0, 1.0, 1.0), vec3d(1.0, 1.0, -1.0), vec3d(0.0, 1.0, 1.0) }) {
        PorousScene fixture;
        ASSERT_FALSE(fixture.sample(vec3d(1.0, 1.0, 0.3), 0.1, 0.5).empty()) << refused;
        EXPECT_NE(fixture.solid.setScale(refused), ReturnType::ReturnSuccess) << refused;
        EXPECT_EQ(fixture.solid.scale(), vec3d(1.0, 1.0, 0.3)) << refused;
        fixture.solid.generateBoundaryParticles();
        EXPECT_FALSE(fixture.positions().empty()) << refused;
    }
}

TEST(PorousSolid, CollisionBoxHasTheBlocksHalfExtents)
{
    PorousScene fixture;
    fixture.solid.setScale(vec3d(1.3, 0.7, 0.25));
    Merix::Core::BulletPointers pointers = fixture.solid.computeBulletCollisionShape();
    const auto* box = dynamic_cast<const btBoxShape*>(pointers.m_shape.get());
    ASSERT_NE(box, nullptr);
    const btVector3 half = box->getHalfExtentsWithMargin();
    EXPECT_FLOAT_EQ(half.x(), 0.65f);
    EXPECT_FLOAT_EQ(half.y(), 0.35f);
    EXPECT_FLOAT_EQ(half.z(), 0.125f);
    EXPECT_TRUE(pointers.m_childShapes.empty());
}

TEST(PorousSolid, ArrowsAreHiddenWhileTheParticlesAreShown)
{
    PorousScene fixture;
    SphPorousRigid& solid = fixture.solid;
    const auto arrowsDrawn = [&solid] {
        std::vector<GeometryProvider*> drawables;
        solid.getDrawables(drawables);
        const GeometryProvider* front = &solid.frontArrow();
        const GeometryProvider* back = &solid.backArrow();
        return std::count(drawables.begin(), drawables.end(), front)
            + std::count(drawables.begin(), drawables.end(), back);
    };
    solid.setShowParticles(false);
    EXPECT_EQ(arrowsDrawn(), 2);
    solid.setShowParticles(true);
    EXPECT_EQ(arrowsDrawn(), 0);
}

} // namespace PorousSolidTests
