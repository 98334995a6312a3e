// The measures of a solid that other parts read: the scaled surface area of its mesh, kept until the mesh or
// the scale changes, and the range of its boundary particles' volume scale.

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/statistics/statistic_register_item_base.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace SolidMeasureTests {

using Merix::Core::BufferSet;
using Merix::Core::IndexedTriMesh;
using Merix::Core::StatisticMetaInfo;
using Merix::Core::TNPVertex;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::CubeSolid;
using Merix::Test::SolidScene;

constexpr float kLargest = std::numeric_limits<float>::max();

/// A cube solid whose mesh can be replaced.
class MeshSolid : public CubeSolid
{
public:
    bool createMeshForGeometry() override
    {
        if (m_mesh.getNumVertices() == 0 && m_mesh.getNumTriangles() == 0 && !m_empty)
            return CubeSolid::createMeshForGeometry();
        setTriMesh(m_mesh);
        return true;
    }
    IndexedTriMesh m_mesh;
    bool m_empty = false;
};

TEST(SolidSurfaceArea, FollowsTheScaleWithoutAFurtherCallButNotThePlacement)
{
    MeshSolid solid;
    solid.createMesh();
    EXPECT_DOUBLE_EQ(solid.getTotalSurfaceArea(), 6.0);
    ASSERT_EQ(solid.setScale(vec3d(2.0, 2.0, 2.0)), Merix::Core::Constants::ReturnType::ReturnSuccess);
    EXPECT_DOUBLE_EQ(solid.getTotalSurfaceArea(), 24.0);
    solid.setScale(vec3d(1.0, 2.0, 3.0));
    EXPECT_DOUBLE_EQ(solid.getTotalSurfaceArea(), 2.0 * (2.0 + 3.0 + 6.0));
    solid.setPosition(vec3d(5.0, -1.0, 2.0));
    solid.setFullLocalOrientationQuat(quatd(0.0, 0.0, 1.0, 0.0));
    EXPECT_DOUBLE_EQ(solid.getTotalSurfaceArea(), 22.0) << "rotation and translation do not change the area";

    // A new mesh is measured at the next read.
    for (const vec3f& p : { vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(1, 1, 0), vec3f(0, 1, 0), vec3f(2, 0, 0) }) {
        TNPVertex vertex {};
        vertex.position = p;
        solid.m_mesh.appendVertex(vertex);
    }
    // Two halves of the unit square, and a triangle without area.
    solid.m_mesh.getTriangles() = { { 0, 1, 2 }, { 0, 2, 3 }, { 0, 1, 4 } };
    solid.setScale(vec3d(1.0, 1.0, 1.0));
    solid.createMesh();
    EXPECT_DOUBLE_EQ(solid.getTotalSurfaceArea(), 1.0);

    solid.m_mesh = IndexedTriMesh();
    solid.m_empty = true;
    solid.createMesh();
    EXPECT_EQ(solid.getTotalSurfaceArea(), 0.0) << "no triangles";
}

struct VolumeScaleRange : testing::Test
{
    VolumeScaleRange()
    {
        solid = scene.add(QStringLiteral("Wall"));
        solid->setAllowLazySampling(false);
    }

    /// Particles at the given world positions with the given volume scales, in the base cell.
    void fill(const std::vector<std::pair<vec3f, float>>& particles)
    {
        BufferSet& set = solid->singularSubsampling(false)->particleSet();
        set.resize(particles.size());
        vec3f* positions = set.getTypedBuffer<vec3f>("Position")->typedData();
        float* scales = set.getTypedBuffer<float>("VolumeScaleFactor")->typedData();
        for (std::size_t i = 0; i < particles.size(); ++i) {
            positions[i] = particles[i].first;
            scales[i] = particles[i].second;
        }
    }
    float logged(const Merix::Core::StatisticTypeInfoInterface& type) const
    {
        const Merix::Core::StatisticRegisterItemBase* item
            = solid->getBaseByIdentifier(StatisticMetaInfo::Identifier("Volume Scale", type));
        return item->statisticsSnapshot().begin()->second.value().toFloat();
    }

    SolidScene scene;
    Merix::Test::CubeSolid* solid = nullptr;
};

TEST_F(VolumeScaleRange, CountsFiniteScalesInsideTheColliderRegionFacesIncluded)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const vec3f inside(0.5f, 0.0f, 0.0f);
    const vec3f onFace(9999999.0f, -9999999.0f, 0.0f);
    const vec3f outside(0.0f, 2e7f, 0.0f);
    const struct
    {
        const char* name;
        std::vector<std::pair<vec3f, float>> particles;
        double minimum;
        double maximum;
    } cases[] = {
        { "no particles", {}, 0.0, 0.0 },
        { "finite scales", { { inside, 1.0f }, { inside, 0.5f }, { onFace, 2.5f } }, 0.5, 2.5 },
        { "not finite skipped", { { inside, nan }, { inside, 0.75f }, { inside, inf }, { inside, -inf } }, 0.75, 0.75 },
        { "outside skipped", { { outside, 0.1f }, { inside, 1.5f }, { outside, 9.0f } }, 1.5, 1.5 },
        { "none counts", { { outside, 1.0f }, { inside, nan } }, kLargest, -kLargest },
    };
    for (const auto& c : cases) {
        fill(c.particles);
        solid->computeMinMaxVolumeScaleFactor();
        EXPECT_EQ(solid->minVolumeScale(), c.minimum) << c.name;
        EXPECT_EQ(solid->maxVolumeScale(), c.maximum) << c.name;
        EXPECT_EQ(logged(Merix::Core::StatisticType::Minimum()), static_cast<float>(c.minimum)) << c.name;
        EXPECT_EQ(logged(Merix::Core::StatisticType::Maximum()), static_cast<float>(c.maximum)) << c.name;
    }
}

} // namespace SolidMeasureTests
