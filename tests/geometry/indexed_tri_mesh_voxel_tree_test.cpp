#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/volumetric_csg/octree_hermite.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace {

std::unique_ptr<IndexedTriMesh> cube()
{
    auto mesh = std::make_unique<IndexedTriMesh>();
    MeshGenerator::addCuboidToMesh(mesh.get(), AABB(vec3f(-1.03f, -0.97f, -1.01f), vec3f(0.98f, 1.02f, 0.99f)));
    return mesh;
}

void expectCornerNear(const vec3f& actual, const vec3f& expected)
{
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(actual[a], expected[a], 1e-5f) << a;
}

} // namespace

TEST(IndexedTriMeshVoxelTree, TreeIsKeptWhileTheMeshAndDepthStay)
{
    auto mesh = cube();
    std::shared_ptr<OctreeHermite> first;
    {
        MessageCapture capture;
        first = mesh->buildVolumetricDataStructure(4);
        const auto infos = capture.texts(QtInfoMsg);
        ASSERT_EQ(infos.size(), 3u);
        EXPECT_TRUE(infos[0].startsWith("Sampling took  ")) << infos[0].toStdString();
        EXPECT_TRUE(infos[0].endsWith(" .")) << infos[0].toStdString();
        EXPECT_TRUE(infos[2].startsWith("Voxel tree has ")) << infos[2].toStdString();
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_rootArea.m_level, 4);
    EXPECT_GT(first->countLeaves(), 0);
    {
        MessageCapture capture;
        EXPECT_EQ(mesh->buildVolumetricDataStructure(4), first);
        EXPECT_TRUE(capture.messages().empty());
    }
    const auto deeper = mesh->buildVolumetricDataStructure(5);
    EXPECT_NE(deeper, first);
    EXPECT_EQ(deeper->m_rootArea.m_level, 5);
    // A change of the geometry samples again.
    mesh->transformMesh(Merix::Math::matrix44d());
    EXPECT_NE(mesh->buildVolumetricDataStructure(5), deeper);

    // Over an invalid box: the mesh's own box, without margin.
    const auto own = mesh->buildVolumetricDataStructureContainingAABB(AABB(), 4);
    expectCornerNear(own->m_rootArea.m_worldMin, vec3f(-1.03f, -0.97f, -1.01f));
    EXPECT_NEAR(own->m_rootArea.m_worldSize, 2.01f, 1e-5f);
    const auto wide = mesh->buildVolumetricDataStructureContainingAABB(AABB(vec3f(-3, -1, -1), vec3f(0, 0, 0)), 4);
    expectCornerNear(wide->m_rootArea.m_worldMin, vec3f(-3.0f, -1.0f, -1.01f));
}

TEST(IndexedTriMeshVoxelTree, MeshFromATreeIsItsClosedSurfaceAndKeepsTheTree)
{
    auto source = cube();
    const auto tree = source->buildVolumetricDataStructure(4);
    IndexedTriMesh mesh;
    mesh.initFromVoxelTree(tree);
    ASSERT_GT(mesh.getNumTriangles(), 0u);
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
        const vec3f p = mesh.getPositions()[i];
        float outside = 0.0f;
        for (int a = 0; a < 3; ++a)
            outside = std::max(outside, std::fabs(p[a]) - 1.03f);
        EXPECT_LT(outside, 0.1f) << i;
    }
    EXPECT_EQ(mesh.buildVolumetricDataStructure(4), tree);

    const std::size_t triangles = mesh.getNumTriangles();
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { mesh.initFromVoxelTree(nullptr); }, "[IndexedTriMesh::initFromVoxelTree] No voxel tree given.");
    EXPECT_EQ(mesh.getNumTriangles(), triangles);
}
