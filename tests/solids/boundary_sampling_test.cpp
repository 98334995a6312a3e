// Boundary particles of a solid by levels and cells: the cell's columns and identifiers, the level's particle view,
// the sampling scale, the voxel sampling of boxes, cells and whole levels, and the film and info services.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_mesh_bvh.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace BoundarySamplingTests {

using Merix::Core::AABB;
using Merix::Core::BufferSet;
using Merix::Core::IndexedTriMesh;
using Merix::Core::MeshGenerator;
using Merix::Core::RigidParticleSubsampling;
using Merix::Core::SamplingCellRecord;
using Merix::Core::SphRigid;
using Merix::Core::TriangleIndexed;
using Merix::Core::UniformRigidSampling;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::CubeSolid;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;

/// A cube solid whose mesh can be replaced, and whose creation hooks count their calls (or fail on demand).
class MeshSolid : public CubeSolid
{
public:
    /// Kept when the solid rebuilds its mesh (a spacing change does).
    void useMesh(const IndexedTriMesh& mesh)
    {
        m_mesh = mesh;
        m_ownMesh = true;
        setTriMesh(mesh);
    }
    bool createMeshForGeometry() override
    {
        if (!m_ownMesh)
            return CubeSolid::createMeshForGeometry();
        setTriMesh(m_mesh);
        return true;
    }

    bool hasParticleCreationHooks() const override { return m_hooks; }
    void particleCreationCallbackPreTriangleSampling(std::uint64_t lists) override { m_lists = lists; }
    void particleCreationCallbackTriangle(std::uint64_t list, std::uint64_t, std::uint64_t, const vec3f&) override
    {
        if (m_failAtList >= 0 && list == static_cast<std::uint64_t>(m_failAtList))
            throw std::runtime_error("Requested size in SmallVector::reserve exceeds data type capacity!");
        ++m_triangleCalls;
    }
    void particleCreationCallbackTriangleCopy(std::uint64_t, std::uint64_t, std::uint32_t) override { ++m_copyCalls; }

    IndexedTriMesh m_mesh;
    bool m_ownMesh = false;
    bool m_hooks = false;
    int m_failAtList = -1;
    std::uint64_t m_lists = 0;
    std::atomic<std::uint64_t> m_triangleCalls { 0 };
    std::uint64_t m_copyCalls = 0;
};

UniformRigidSampling& level0(SphRigid& solid)
{
    return *solid.getUniformSamplingForLevel(0);
}

std::vector<vec3f> objectPositions(const RigidParticleSubsampling& cell)
{
    const vec3f* p = cell.objectSpacePositions();
    return std::vector<vec3f>(p, p + cell.getNumParticles());
}

/// Positions rounded to a grid of 1e-4, so that sets from different sampling paths compare exactly.
std::multiset<std::tuple<long, long, long>> keys(const std::vector<vec3f>& positions)
{
    std::multiset<std::tuple<long, long, long>> out;
    for (const vec3f& p : positions)
        out.emplace(std::lround(p[0] * 1e4), std::lround(p[1] * 1e4), std::lround(p[2] * 1e4));
    return out;
}

/// The closed unit cube [0, 1]^3 and a triangle without area that moves the sampling box's corner to -0.15.
IndexedTriMesh unitCubeWithLine()
{
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    const auto first = static_cast<std::uint32_t>(mesh.getNumVertices());
    for (int i = 0; i < 3; ++i) {
        Merix::Core::TNPVertex vertex {};
        vertex.position = vec3f(-0.05f, -0.05f, -0.05f + 0.01f * static_cast<float>(i));
        mesh.appendVertex(vertex);
    }
    mesh.getTriangles().emplace_back(first, first + 1, first + 2);
    return mesh;
}

// ---- Levels and cells ----------------------------------------------------------------------------------------

TEST(SamplingLevel, ANewLevelHasOneActiveUnboundedCellWithoutParticles)
{
    // The first level of a new solid, built while the solid's base part is constructed, and a level made later
    // for an existing solid.
    CubeSolid solid;
    UniformRigidSampling later(&solid, 1);
    struct Case
    {
        const char* what;
        UniformRigidSampling* level;
        std::uint32_t levelBits;
    };
    for (const Case& c :
        { Case { "level 0 of a new solid", &level0(solid), 0x40u }, Case { "a later level 1", &later, 0x80u } }) {
        SCOPED_TRACE(c.what);
        UniformRigidSampling& level = *c.level;
        ASSERT_EQ(level.numSubsamplings(), 1u);
        const RigidParticleSubsampling* cell = level.getSubsampling(0);
        EXPECT_EQ(cell->cellIndex(), 0u);
        const float r = 9999999.0f;
        EXPECT_EQ(cell->region(), AABB(vec3f(-r, -r, -r), vec3f(r, r, r)));
        EXPECT_TRUE(cell->isGenerated());
        EXPECT_TRUE(cell->isRelevant());
        EXPECT_EQ(level.activeSubsamplings(), std::vector<RigidParticleSubsampling*>({ level.getSubsampling(0) }));
        EXPECT_EQ(level.getNumParticles(), 0u);
        EXPECT_EQ(cell->m_recordPosition, -1);
        EXPECT_EQ(cell->m_dataOffset, -1);
        EXPECT_EQ(cell->objectMask(), 3u | c.levelBits);
    }
}

TEST(SamplingLevel, EnsuringASingleCellKeepsTheFirstOfFive)
{
    CubeSolid solid;
    UniformRigidSampling& level = level0(solid);
    RigidParticleSubsampling* first = level.getSubsampling(0);
    const AABB region(vec3f(1, 2, 3), vec3f(4, 5, 6));
    first->setSamplingRegion(0, region, 1.0f);
    first->m_mergedNeighborCellIds = { 1, 2 };
    for (int i = 0; i < 4; ++i)
        solid.createSubsampling(0);
    ASSERT_EQ(level.numSubsamplings(), 5u);
    level.ensureHasSingleSubsampling();
    ASSERT_EQ(level.numSubsamplings(), 1u);
    EXPECT_EQ(level.getSubsampling(0), first);
    EXPECT_EQ(first->region(), region);
    EXPECT_TRUE(first->m_mergedNeighborCellIds.empty());
    EXPECT_TRUE(first->isGenerated() && first->isRelevant());
    EXPECT_EQ(level.activeSubsamplings().size(), 1u);
}

TEST(SamplingLevel, ASingleCellIsCutIntoChunksOf1024)
{
    CubeSolid solid;
    solid.setAllowLazySampling(false);
    UniformRigidSampling& level = level0(solid);
    level.getSubsampling(0)->particleSet().resize(2500);
    ASSERT_EQ(level.getNumParticleChunks(), 3u);
    const std::array<std::pair<std::size_t, std::size_t>, 3> expected { { { 0, 1024 }, { 1024, 2048 },
        { 2048, 2500 } } };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto chunk = level.getParticleChunk(i);
        EXPECT_EQ(chunk.begin, expected[i].first);
        EXPECT_EQ(chunk.end, expected[i].second);
        EXPECT_EQ(chunk.globalBegin, expected[i].first);
    }
    EXPECT_EQ(level.getNumParticles(), 2500u);
    EXPECT_EQ(level.getLocalFromGlobalIndex(2100).second, 2100u);
}

TEST(SamplingCell, CreatesItsColumnsInOrderWithTheirFlags)
{
    CubeSolid solid;
    const BufferSet& set = *level0(solid).getSubsampling(0)->particlesConst();
    // name, enabled, flag word
    const std::vector<std::tuple<std::string, bool, std::uint32_t>> expected {
        { "ID", true, 1 | 2 | 8 },
        { "objectSpacePosition", true, 1 | 2 },
        { "Position", true, 1 | 8 },
        { "AgnosticAdaptedKernelSum", true, 1 },
        { "VolumeScaleFactor", true, 0 },
        { "Color", true, 0 },
        { "Forces", false, 0 },
        { "HasFluidNeighbors", false, 0 },
        { "FilmMasses", false, 1 | 8 | 16 },
        { "isOnSurface", false, 0 },
        { "temperature", false, 1 | 8 | 128 },
        { "Heat flux", false, 1 | 8 | 128 },
    };
    std::vector<std::tuple<std::string, bool, std::uint32_t>> actual;
    for (const auto& column : set.buffers())
        actual.emplace_back(column->name(), column->isEnabled(), column->flags());
    EXPECT_EQ(actual, expected);
}

TEST(SamplingCell, IdentifiersIgnoreTheDomainBit)
{
    CubeSolid solid;
    RigidParticleSubsampling& cell = *level0(solid).getSubsampling(0);
    cell.particleSet().resize(4);
    auto* ids = cell.particleSet().getTypedBuffer<unsigned int>("ID")->typedData();
    const std::array<unsigned int, 4> values { 7, 0x80000005u, 9, 0x80000000u };
    std::copy(values.begin(), values.end(), ids);
    EXPECT_EQ(cell.getParticleId(1), 5u);
    EXPECT_EQ(cell.getParticleId(3), 0u);
    EXPECT_EQ(cell.findParticleIndexById(5), 1);
    EXPECT_EQ(cell.findParticleIndexById(0), 3);
    EXPECT_EQ(cell.findParticleIndexById(8), -1);
}

TEST(SamplingCell, TheVelocityColumnLivesWhileItHasUsers)
{
    CubeSolid solid;
    RigidParticleSubsampling& cell = *level0(solid).getSubsampling(0);
    cell.particleSet().resize(3);
    cell.registerVelocityBufferUser();
    cell.registerVelocityBufferUser();
    ASSERT_TRUE(cell.hasVelocityBuffer());
    cell.unregisterVelocityBufferUser();
    EXPECT_TRUE(cell.hasVelocityBuffer());
    cell.unregisterVelocityBufferUser();
    EXPECT_FALSE(cell.hasVelocityBuffer());
    EXPECT_EQ(cell.particlesConst()->findBuffer("Velocity"), nullptr);
    expectCriticalThrow<std::runtime_error>(
        [&] { cell.unregisterVelocityBufferUser(); }, "m_VelocityBufferUsers is already zero!");
    EXPECT_EQ(cell.velocityBufferUsers(), 0u);
}

TEST(SamplingCell, ANewCellColoursWithTheSolidsMapperSettings)
{
    CubeSolid solid;
    Merix::Core::ColorMapper& mapper = solid.colorMapper();
    mapper.m_keys = { { Merix::Core::Color32(10, 20, 30, 255), -2.0 }, { Merix::Core::Color32(200, 0, 0, 128), 7.5 } };
    mapper.m_exponent = 2.5;
    mapper.m_zeroAlphaOutOfRange = true;
    solid.setSetsColorMapperRange(false);

    const RigidParticleSubsampling cell(
        &level0(solid), 3, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)), 1.0f);
    const Merix::Core::ColorMapper& copied = cell.getColorMapper();
    ASSERT_EQ(copied.m_keys.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(copied.m_keys[k].m_color, mapper.m_keys[k].m_color) << k;
        EXPECT_EQ(copied.m_keys[k].m_value, mapper.m_keys[k].m_value) << k;
    }
    EXPECT_EQ(copied.m_exponent, 2.5);
    EXPECT_TRUE(copied.m_zeroAlphaOutOfRange);
    EXPECT_FALSE(cell.setsColorMapperRange());
}

TEST(SamplingCell, TheRecordIsOneBlockCopiedWhole)
{
    CubeSolid solid;
    RigidParticleSubsampling& cell = *solid.createSubsampling(0);
    cell.setSamplingRegion(7, AABB(vec3f(0, 0, 0), vec3f(2, 2, 2)), 2.0f);
    EXPECT_EQ(cell.m_regionCenter, vec3f(2, 2, 2));
    EXPECT_FLOAT_EQ(cell.m_regionRadius, 2.0f * std::sqrt(12.0f) * 0.5f);
    cell.m_recordPosition = 96;
    cell.m_dataOffset = 4096;
    cell.m_dataSize = 123;
    RigidParticleSubsampling& copy = *solid.createSubsampling(0);
    std::memcpy(static_cast<SamplingCellRecord*>(&copy), static_cast<const SamplingCellRecord*>(&cell),
        sizeof(SamplingCellRecord));
    EXPECT_EQ(copy.cellIndex(), 7u);
    EXPECT_EQ(copy.region(), cell.region());
    EXPECT_EQ(copy.m_dataOffset, 4096);
    EXPECT_EQ(copy.m_dataSize, 123u);
    // A new region forgets the placement in the cache file.
    copy.setSamplingRegion(8, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), 1.0f);
    EXPECT_EQ(copy.m_recordPosition, -1);
    EXPECT_EQ(copy.m_dataOffset, -1);
    EXPECT_EQ(copy.m_dataSize, 0u);
}

// ---- Sampling scale and mesh tree ----------------------------------------------------------------------------

TEST(SamplingScale, TheSpacingIsConditionedIntoTheSafeRange)
{
    // spacing, f, level particle radius (sampling scale), cell particle radius (object space)
    const std::vector<std::tuple<double, double, double, double>> cases {
        { 0.0005, 0.5, 0.0005, 0.00025 },
        { 25.0, 2.5, 5.0, 12.5 },
        { 0.001, 1.0, 0.0005, 0.0005 },
        { 10.0, 1.0, 5.0, 5.0 },
        { 0.02, 1.0, 0.01, 0.01 },
    };
    for (const auto& [spacing, f, levelRadius, cellRadius] : cases) {
        CubeSolid solid;
        solid.setSpacing(spacing);
        solid.setupSamplingResources();
        EXPECT_DOUBLE_EQ(solid.samplingScaleFactor(), f) << spacing;
        EXPECT_NEAR(level0(solid).particleRadius(), levelRadius, 1e-9 * levelRadius) << spacing;
        EXPECT_DOUBLE_EQ(level0(solid).getSubsampling(0)->particleRadius(), cellRadius) << spacing;
    }
}

TEST(SamplingScale, TheSamplingBoxGrowsTheMeshBoxAndSetsEveryLattice)
{
    MeshSolid solid;
    solid.setSpacing(0.1);
    solid.setupSamplingResources();
    const AABB box = solid.samplingMesh().getRootAABB();
    const float m = static_cast<float>(0.1 + 1e-6);
    EXPECT_EQ(box, AABB(vec3f(-0.5f - m, -0.5f - m, -0.5f - m), vec3f(0.5f + m, 0.5f + m, 0.5f + m)));
    EXPECT_EQ(level0(solid).latticeOrigin(), box.min());
    EXPECT_FLOAT_EQ(level0(solid).inverseLatticeSpacing(), 10.0f);
    // Without triangles the box is the zero box grown alike.
    solid.useMesh(IndexedTriMesh());
    solid.setupSamplingResources();
    EXPECT_EQ(solid.samplingMesh().getRootAABB(), AABB(vec3f(-m, -m, -m), vec3f(m, m, m)));
}

// ---- Voxel sampling ------------------------------------------------------------------------------------------

TEST(CellSampling, AUnitCubeGetsTheLatticePointsOfItsSurface)
{
    MeshSolid solid;
    solid.setAllowLazySampling(false);
    solid.useMesh(unitCubeWithLine());
    solid.setSpacing(0.1);
    solid.setupSamplingResources();
    UniformRigidSampling& level = level0(solid);
    level.generateBoundaryParticles_Grid();
    const std::vector<vec3f> grid = objectPositions(*level.getSubsampling(0));
    ASSERT_EQ(grid.size(), 602u);
    std::set<std::tuple<long, long, long>> lattice;
    for (int x = 0; x <= 10; ++x)
        for (int y = 0; y <= 10; ++y)
            for (int z = 0; z <= 10; ++z)
                if (std::min({ x, y, z }) == 0 || std::max({ x, y, z }) == 10)
                    lattice.emplace(x * 1000L, y * 1000L, z * 1000L);
    const auto found = keys(grid);
    const std::set<std::tuple<long, long, long>> distinct(found.begin(), found.end());
    EXPECT_EQ(distinct, lattice);

    // The same set from one cell of 64 spacings (6.4) that holds the whole solid.
    level.generateSamplingObjects();
    ASSERT_EQ(level.numSubsamplings(), 1u);
    RigidParticleSubsampling* cell = level.getSubsampling(0);
    EXPECT_NEAR(cell->region().max()[0] - cell->region().min()[0], 6.4f, 1e-5f);
    UniformRigidSampling::CachedSamplingResources resources;
    level.generateBoundarySamplingForSubrigidImpl(cell, resources);
    EXPECT_EQ(keys(objectPositions(*cell)), found);
}

TEST(CellSampling, AWholeLevelIsTheUnionOfItsCellsOnAnyThreadCount)
{
    MeshSolid solid;
    solid.setAllowLazySampling(false);
    // Two coarse spheres; the second one crosses the face between the first two cells (x = 0.63).
    IndexedTriMesh mesh;
    MeshGenerator::addSphereToMesh(&mesh, 0.05f, 8, 16, vec3f(0.05f, 0.0f, -0.02f), 0.0f, 3.14159265f, true, true);
    MeshGenerator::addSphereToMesh(&mesh, 0.04f, 7, 13, vec3f(0.63f, 0.02f, 0.01f), 0.0f, 3.14159265f, true, true);
    solid.useMesh(mesh);
    solid.setSpacing(0.01);
    solid.setupSamplingResources();
    UniformRigidSampling& level = level0(solid);
    std::vector<vec3f> one;
    {
        MaxThreadsGuard threads(1);
        level.generateBoundaryParticles_Grid();
        one = objectPositions(*level.getSubsampling(0));
    }
    {
        MaxThreadsGuard threads(8);
        level.generateBoundaryParticles_Grid();
    }
    ASSERT_GT(one.size(), 300u);
    // Every particle lies on one of the two (faceted) spheres.
    for (const vec3f& p : one) {
        const float a = (p - vec3f(0.05f, 0.0f, -0.02f)).length() - 0.05f;
        const float b = (p - vec3f(0.63f, 0.02f, 0.01f)).length() - 0.04f;
        ASSERT_LT(std::min(std::abs(a), std::abs(b)), 0.004f);
    }
    EXPECT_EQ(objectPositions(*level.getSubsampling(0)), one);

    level.generateSamplingObjects();
    ASSERT_GT(level.numSubsamplings(), 1u);
    UniformRigidSampling::CachedSamplingResources resources;
    std::vector<vec3f> cells;
    for (std::size_t i = 0; i < level.numSubsamplings(); ++i) {
        RigidParticleSubsampling* cell = level.getSubsampling(i);
        EXPECT_EQ(cell->cellIndex(), i);
        level.generateBoundarySamplingForSubrigidImpl(cell, resources);
        const std::vector<vec3f> part = objectPositions(*cell);
        cells.insert(cells.end(), part.begin(), part.end());
    }
    EXPECT_EQ(keys(cells), keys(one));
}

TEST(CellSampling, AFacetedSphereOffTheLatticeKeepsItsParticlesExactly)
{
    // The count and coordinate sums the sampling has always given this mesh: every voxel sees several tilted
    // triangles and fills holes to depth, so a faster sampling that moves, adds or drops a particle shows here.
    MeshSolid solid;
    solid.setAllowLazySampling(false);
    IndexedTriMesh mesh;
    MeshGenerator::addSphereToMesh(&mesh, 0.1f, 12, 20, vec3f(0.013f, -0.021f, 0.007f), 0.0f, 3.14159265f, true, true);
    solid.useMesh(mesh);
    solid.setSpacing(0.01);
    solid.setupSamplingResources();
    level0(solid).generateBoundaryParticles_Grid();
    const std::vector<vec3f> positions = objectPositions(*level0(solid).getSubsampling(0));
    ASSERT_EQ(positions.size(), 1767u);
    std::array<double, 4> sums {};
    for (const vec3f& p : positions) {
        for (int axis = 0; axis < 3; ++axis)
            sums[axis] += p[axis];
        sums[3] += p.dot(p);
    }
    const std::array<double, 4> expected { 23.450538903, -36.911655930, 12.602395193, 18.445808389 };
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(sums[i], expected[i], 1e-6) << i;
}

TEST(CellSampling, ReusedWorkingMemoryGivesWhatFreshMemoryGives)
{
    // One set of working memory through boxes of other sizes and through a call that failed half-way (its grids
    // and lists left behind): every call still gives what a fresh set gives.
    MeshSolid solid;
    IndexedTriMesh mesh;
    MeshGenerator::addSphereToMesh(&mesh, 0.1f, 12, 20, vec3f(0.013f, -0.021f, 0.007f), 0.0f, 3.14159265f, true, true);
    solid.useMesh(mesh);
    solid.setSpacing(0.01);
    solid.setupSamplingResources();
    const UniformRigidSampling& level = level0(solid);
    const vec3f origin = level.latticeOrigin();
    const float s = level.latticeSpacingF();
    struct Call
    {
        int first;
        int n;
        int failAfter;
    };
    const auto boxOf = [&](const Call& call) {
        const vec3f lo = origin + vec3f(s, s, s) * static_cast<float>(call.first);
        return AABB(lo, lo + vec3f(s, s, s) * static_cast<float>(call.n));
    };
    const auto sample = [&](const Call& call, UniformRigidSampling::CachedSamplingResources& resources) {
        std::vector<vec3f> out;
        level.generateBoundarySamplingForCell(
            boxOf(call),
            [&](const vec3f& p, unsigned) {
                if (call.failAfter >= 0 && out.size() == static_cast<std::size_t>(call.failAfter))
                    throw std::runtime_error("stop");
                out.push_back(p);
            },
            call.n, resources);
        return out;
    };
    // Groups of one box size, each run several times in a row: a call reuses the grids of the one before only at
    // the same size, and whatever it failed to reset there (the nearby-position counts among it) would pile up.
    const std::vector<std::vector<Call>> groups { { { 0, 32, -1 }, { 0, 32, 150 }, { 2, 32, -1 }, { 0, 32, 0 } },
        { { 1, 8, -1 }, { 3, 8, -1 }, { 1, 8, 5 } }, { { 3, 16, -1 }, { 3, 16, 40 } }, { { 0, 11, -1 } } };
    std::vector<std::vector<std::vector<vec3f>>> expected(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const Call& call : groups[g]) {
            UniformRigidSampling::CachedSamplingResources fresh;
            expected[g].push_back(call.failAfter < 0 ? sample(call, fresh) : std::vector<vec3f>());
            if (call.failAfter < 0) {
                ASSERT_GT(expected[g].back().size(), 10u) << g;
            }
        }
    UniformRigidSampling::CachedSamplingResources reused;
    for (int round = 0; round < 2; ++round)
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (int repeat = 0; repeat < 6; ++repeat)
                for (std::size_t i = 0; i < groups[g].size(); ++i) {
                    if (groups[g][i].failAfter >= 0)
                        EXPECT_THROW(sample(groups[g][i], reused), std::runtime_error) << g << " " << i;
                    else
                        ASSERT_EQ(sample(groups[g][i], reused), expected[g][i]) << round << " " << g << " " << i;
                }
}

TEST(CellSampling, AWholeLevelKeepsItsParticlesAfterOtherSamplingsOnTheSameThreads)
{
    // The threads keep their working memory from one whole-level sampling to the next, also after one failed.
    MaxThreadsGuard threads(3);
    const auto sphereSolid = [](MeshSolid& solid, float radius, double spacing) {
        IndexedTriMesh mesh;
        MeshGenerator::addSphereToMesh(
            &mesh, radius, 12, 20, vec3f(0.013f, -0.021f, 0.007f), 0.0f, 3.14159265f, true, true);
        solid.setAllowLazySampling(false);
        solid.useMesh(mesh);
        solid.setSpacing(spacing);
        solid.setupSamplingResources();
    };
    MeshSolid first;
    sphereSolid(first, 0.1f, 0.01);
    level0(first).generateBoundaryParticles_Grid();
    const std::vector<vec3f> expected = objectPositions(*level0(first).getSubsampling(0));
    ASSERT_EQ(expected.size(), 1767u);

    MeshSolid other;
    sphereSolid(other, 0.3f, 0.004);
    level0(other).generateBoundaryParticles_Grid();
    EXPECT_GT(level0(other).getSubsampling(0)->getNumParticles(), expected.size());
    MeshSolid failing;
    sphereSolid(failing, 0.2f, 0.01);
    failing.m_hooks = true;
    failing.m_failAtList = 1;
    {
        Merix::Test::MessageCapture capture;
        EXPECT_THROW(level0(failing).generateBoundaryParticles_Grid(), std::runtime_error);
    }
    first.setupSamplingResources();
    level0(first).generateBoundaryParticles_Grid();
    EXPECT_EQ(objectPositions(*level0(first).getSubsampling(0)), expected);
}

TEST(CellSampling, BoxesOutsideTheGridRangeAreRefusedBeforeAnyWork)
{
    MeshSolid solid;
    solid.setSpacing(0.1);
    solid.setupSamplingResources();
    UniformRigidSampling::CachedSamplingResources resources;
    for (const int n : { 0, -1, 39, 1000 }) {
        int emitted = 0;
        EXPECT_THROW(
            level0(solid).generateBoundarySamplingForCell(
                AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), [&](const vec3f&, unsigned) { ++emitted; }, n, resources),
            std::invalid_argument)
            << n;
        EXPECT_EQ(emitted, 0);
        EXPECT_TRUE(resources.m_voxelIndexGrid.empty()) << n;
    }
}

TEST(CellSampling, CreationHooksRunOnlyWhenTheSolidHasThem)
{
    for (const bool hooks : { false, true }) {
        MeshSolid solid;
        solid.setAllowLazySampling(false);
        solid.m_hooks = hooks;
        solid.setSpacing(0.1);
        solid.setupSamplingResources();
        level0(solid).generateBoundaryParticles_Grid();
        const std::size_t count = level0(solid).getSubsampling(0)->getNumParticles();
        ASSERT_GT(count, 0u);
        EXPECT_EQ(solid.m_triangleCalls.load(), hooks ? count : 0u);
        EXPECT_EQ(solid.m_copyCalls, hooks ? count : 0u);
        EXPECT_EQ(solid.m_lists > 0, hooks);
    }
}

TEST(CellSampling, AFailureInsideTheParallelLoopReachesTheCaller)
{
    MeshSolid solid;
    solid.setAllowLazySampling(false);
    solid.m_hooks = true;
    solid.m_failAtList = 0;
    solid.setSpacing(0.1);
    solid.setupSamplingResources();
    Merix::Test::MessageCapture capture;
    EXPECT_THROW(level0(solid).generateBoundaryParticles_Grid(), std::runtime_error);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString>({ QStringLiteral("Requested size in SmallVector::reserve exceeds data type capacity!") }));
    EXPECT_EQ(level0(solid).getSubsampling(0)->getNumParticles(), 0u);
}

// ---- Services of a cell --------------------------------------------------------------------------------------

TEST(CellServices, TheFilmHoldsUpToItsCapacity)
{
    CubeSolid solid;
    solid.setSpacing(0.1);
    solid.setFilmMax(2.0);
    RigidParticleSubsampling& cell = *level0(solid).getSubsampling(0);
    cell.particleSet().resize(2);
    cell.volumeScales()[0] = 2.0f;
    cell.volumeScales()[1] = 1.0f;
    // Disabled film: the offered mass comes back and the film never counts as full.
    EXPECT_EQ(cell.addFilmMass(0, 0.5f, 0.1, 1.0f), 0.5f);
    EXPECT_FALSE(cell.hasMaximumFilmMass(0, 0.1, 1.0f));
    BufferSet& set = cell.particleSet();
    set.setBufferEnabled(set.findBuffer("FilmMasses"), true);
    // particle, fluid spacing, mass offered, capacity
    const std::vector<std::tuple<std::uint32_t, double, float, float>> cases {
        { 0, 0.1, 5.0f, 2.0f }, // factor 1: 0.7 x 2 capped
        { 1, 0.1, 5.0f, static_cast<float>(2.0 * static_cast<double>(0.7f)) },
        { 0, 0.05, 20.0f, 8.0f }, // a level of twice the fluid spacing holds four times as much
    };
    for (const auto& [i, h, offered, capacity] : cases) {
        set.getTypedBuffer<float>("FilmMasses")->typedData()[i] = 0.0f;
        EXPECT_FALSE(cell.hasMaximumFilmMass(i, h, 1.0f));
        EXPECT_FLOAT_EQ(cell.addFilmMass(i, 0.25f, h, 1.0f), 0.0f);
        EXPECT_FLOAT_EQ(cell.addFilmMass(i, offered, h, 1.0f), offered + 0.25f - capacity);
        EXPECT_EQ(set.getTypedBuffer<float>("FilmMasses")->typedData()[i], capacity);
        EXPECT_TRUE(cell.hasMaximumFilmMass(i, h, 1.0f));
    }
    // Beyond the column's items: nothing stored.
    EXPECT_EQ(cell.addFilmMass(5, 0.5f, 0.1, 1.0f), 0.5f);
}

TEST(CellServices, ParticleInfoListsTheMarkedColumnsThenTheMotion)
{
    CubeSolid solid;
    RigidParticleSubsampling& cell = *level0(solid).getSubsampling(0);
    cell.particleSet().resize(1);
    auto labels = [&](bool all) {
        std::vector<std::string> out;
        for (const auto& entry : cell.particleInfo(0, all))
            out.push_back(entry.first);
        return out;
    };
    const std::vector<std::string> motion { "Relative Position", "Rel. Position length", "Angular Velocity",
        "Angular Velocity length", "Velocity" };
    std::vector<std::string> expected { "ID", "Position" };
    expected.insert(expected.end(), motion.begin(), motion.end());
    EXPECT_EQ(labels(false), expected);
    BufferSet& set = cell.particleSet();
    set.setBufferEnabled(set.findBuffer("FilmMasses"), true);
    expected.insert(expected.begin() + 2, "FilmMasses");
    EXPECT_EQ(labels(false), expected);
    // ID, objectSpacePosition, Position, AgnosticAdaptedKernelSum, VolumeScaleFactor, Color, FilmMasses.
    EXPECT_EQ(labels(true).size(), 7u + motion.size()) << "every enabled column";
}

TEST(CellServices, ParticleVelocitiesWithoutTheirColumnFollowTheSolidsMotion)
{
    CubeSolid solid;
    solid.setLinearVelocity(vec3d(1.0, 2.0, 3.0));
    solid.setUseParticleVelocities(true);
    RigidParticleSubsampling& cell = *level0(solid).getSubsampling(0);
    cell.particleSet().resize(1);
    EXPECT_EQ(cell.particleVelocity(0), vec3f(1.0f, 2.0f, 3.0f));
    const auto info = cell.particleInfo(0, false);
    EXPECT_EQ(info.back().first, "Velocity");
    // With the column its own value counts.
    cell.registerVelocityBufferUser();
    EXPECT_EQ(cell.particleVelocity(0), vec3f(0.0f, 0.0f, 0.0f));
}

} // namespace BoundarySamplingTests
