#include "core/sources/source_rigid_connection.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/spatial.h"
#include "core/solids/sph_rigid.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix44d;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

IndexedTriMesh unitCube()
{
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)));
    return mesh;
}

/// A solid whose mesh object can be swapped for another one.
class SwappingSolid : public SphRigid
{
public:
    SwappingSolid()
        : m_other(unitCube())
    {
        setTriMesh(unitCube());
    }
    const IndexedTriMesh& triangleMesh() const override { return m_swapped ? m_other : SphRigid::triangleMesh(); }
    IndexedTriMesh& triangleMesh() override { return m_swapped ? m_other : SphRigid::triangleMesh(); }
    bool m_swapped = false;

private:
    IndexedTriMesh m_other;
};

matrix44d identity()
{
    matrix44d m;
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0 : 0.0;
    return m;
}

/// A source box of [-1, 2]³ and solids made of the unit cube, placed by their position.
struct RigidLink
{
    RigidLink()
        : connection(&owner)
    { }

    SwappingSolid& addSolid(const vec3d& position)
    {
        solids.push_back(std::make_unique<SwappingSolid>());
        SwappingSolid& solid = *solids.back();
        solid.setPosition(position);
        ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &connection.slot());
        return solid;
    }
    bool query(SourceRigidConnection::RigidTransforms& out, const matrix44d& transform = identity())
    {
        out.clear();
        return connection.getRigids(box, transform, out);
    }
    bool query(const matrix44d& transform = identity())
    {
        SourceRigidConnection::RigidTransforms out;
        return query(out, transform);
    }

    Spatial owner;
    AABB box { vec3f(-1.0f, -1.0f, -1.0f), vec3f(2.0f, 2.0f, 2.0f) };
    std::vector<std::unique_ptr<SwappingSolid>> solids;
    SourceRigidConnection connection;
};

} // namespace

TEST(SourceRigidConnection, ARepeatedQueryReportsNoChangeAndTheSamePairs)
{
    RigidLink link;
    SourceRigidConnection::RigidTransforms out;
    EXPECT_FALSE(link.query(out)) << "nothing connected, nothing cached";
    SwappingSolid& a = link.addSolid(vec3d(0.0, 0.0, 0.0));
    SwappingSolid& b = link.addSolid(vec3d(0.5, 0.0, 0.0));
    matrix44d shift = identity();
    shift[12] = 3.0;
    EXPECT_TRUE(link.query(out, shift));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, &a);
    EXPECT_EQ(out[1].first, &b);
    EXPECT_DOUBLE_EQ(out[1].second[12], 3.5) << "the solid's world transform, then the given one";
    const SourceRigidConnection::RigidTransforms first = out;
    EXPECT_FALSE(link.query(out, shift));
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].first, first[i].first);
        for (int e = 0; e < 16; ++e)
            EXPECT_EQ(out[i].second[e], first[i].second[e]);
    }
}

TEST(SourceRigidConnection, TransformEntriesCountFromTwoDoubleEpsilonsTimesTen)
{
    struct Case
    {
        int entry;
        double offset;
        bool changed;
    };
    for (const Case& c : std::vector<Case> { { 0, 1e-14, true }, { 0, 1e-16, false }, { 13, 1e-14, true },
             { 13, -1e-16, false }, { 7, -1e-14, true }, { 15, 3e-15, true } }) {
        SCOPED_TRACE(testing::Message() << c.entry << " " << c.offset);
        RigidLink link;
        link.addSolid(vec3d(0.0, 0.0, 0.0));
        ASSERT_TRUE(link.query());
        matrix44d moved = identity();
        moved[c.entry] += c.offset;
        EXPECT_EQ(link.query(moved), c.changed);
    }
}

TEST(SourceRigidConnection, OverlapDecidesWhichSolidsReturn)
{
    RigidLink link;
    SwappingSolid& touching = link.addSolid(vec3d(2.0, 0.0, 0.0));
    SwappingSolid& outside = link.addSolid(vec3d(2.5, 0.0, 0.0));
    SwappingSolid& virtualFluid = link.addSolid(vec3d(0.0, 0.0, 0.0));
    virtualFluid.setUseAsVirtualFluidParticles(true);
    SourceRigidConnection::RigidTransforms out;
    EXPECT_TRUE(link.query(out));
    ASSERT_EQ(out.size(), 1u) << "touching boxes overlap; outside and virtual-fluid solids never return";
    EXPECT_EQ(out[0].first, &touching);

    outside.setPosition(vec3d(-1.5, 0.0, 0.0));
    EXPECT_TRUE(link.query(out)) << "a solid moved into the box";
    EXPECT_EQ(out.size(), 2u);
    outside.setPosition(vec3d(5.0, 0.0, 0.0));
    EXPECT_TRUE(link.query(out)) << "and out again";
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(link.query(out));
}

TEST(SourceRigidConnection, AnEditedOrReplacedMeshIsAChange)
{
    RigidLink link;
    SwappingSolid& solid = link.addSolid(vec3d(0.0, 0.0, 0.0));
    ASSERT_TRUE(link.query());
    ASSERT_FALSE(link.query());
    solid.triangleMesh().getDirtyFlag().setDirty();
    EXPECT_TRUE(link.query()) << "edited";
    EXPECT_FALSE(link.query());
    solid.m_swapped = true;
    EXPECT_TRUE(link.query()) << "replaced";
    EXPECT_FALSE(link.query());
}

TEST(SourceRigidConnection, ConnectingAndDisconnectingAreChanges)
{
    RigidLink link;
    SwappingSolid& first = link.addSolid(vec3d(0.0, 0.0, 0.0));
    ASSERT_TRUE(link.query());
    SwappingSolid& far = link.addSolid(vec3d(9.0, 0.0, 0.0));
    EXPECT_TRUE(link.query()) << "a connection forces a report even when the result is the same";
    ConnectionSlotInterface::disconnect(&far.triangleMeshOutputSlot(), &link.connection.slot());
    EXPECT_TRUE(link.query());
    ConnectionSlotInterface::disconnect(&first.triangleMeshOutputSlot(), &link.connection.slot());
    SourceRigidConnection::RigidTransforms out;
    EXPECT_TRUE(link.query(out)) << "the last solid went";
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(link.query(out));
}

TEST(SourceRigidConnection, DestructionDisconnectsEverySolid)
{
    SwappingSolid solid;
    {
        Spatial owner;
        SourceRigidConnection connection(&owner);
        ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &connection.slot());
        SourceRigidConnection::RigidTransforms out;
        AABB box(vec3f(-1.0f, -1.0f, -1.0f), vec3f(2.0f, 2.0f, 2.0f));
        EXPECT_TRUE(connection.getRigids(box, identity(), out));
    }
    EXPECT_EQ(solid.triangleMeshOutputSlot().size(), 0u);
    solid.triangleMesh().getDirtyFlag().setDirty();
}
