// Mesh surface sampling of a solid: rows inside the triangles, points along the edges and on the vertices, the
// thinning of edge and vertex particles on the particle grid, the creation hooks and the count limit.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace MeshSamplingTests {

using Merix::Core::BufferSet;
using Merix::Core::IndexedTriMesh;
using Merix::Core::SphRigid;
using Merix::Core::TNPVertex;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::CubeSolid;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;

IndexedTriMesh meshOf(const std::vector<vec3f>& vertices, const std::vector<std::array<std::uint32_t, 3>>& triangles)
{
    IndexedTriMesh mesh;
    for (const vec3f& p : vertices) {
        TNPVertex vertex {};
        vertex.position = p;
        mesh.appendVertex(vertex);
    }
    for (const auto& t : triangles)
        mesh.getTriangles().emplace_back(t[0], t[1], t[2]);
    return mesh;
}

/// A solid sampled from the mesh it is given, by triangles, edges and vertices; its hooks record what they see.
class MeshSolid : public CubeSolid
{
public:
    explicit MeshSolid(const IndexedTriMesh& mesh, double spacing = 0.25)
    {
        setAllowLazySampling(false);
        setParticleSamplingMethod(Mesh_Thinned);
        setSpacing(spacing);
        setTriMesh(mesh);
    }

    bool hasParticleCreationHooks() const override { return m_hooks; }
    void particleCreationCallbackPreTriangleSampling(std::uint64_t lists) override { m_lists = lists; }
    void particleCreationCallbackTrianglePerThreadResize(std::uint64_t list, std::uint64_t size) override
    {
        std::lock_guard lock(m_mutex);
        m_listSizes[list] = std::max(m_listSizes[list], size);
    }
    void particleCreationCallbackTriangle(
        std::uint64_t list, std::uint64_t index, std::uint64_t triangle, const vec3f& meshPosition) override
    {
        std::lock_guard lock(m_mutex);
        m_triangleSamples.emplace(list, index, triangle, meshPosition[0], meshPosition[1], meshPosition[2]);
    }
    void particleCreationCallbackTriangleCopy(std::uint64_t list, std::uint64_t index, std::uint32_t particle) override
    {
        m_copies.emplace_back(list, index, particle);
    }
    void particleCreationCallbackEdgeList(const std::vector<std::pair<unsigned, unsigned>>& edges) override
    {
        m_edges = edges;
    }
    void particleCreationCallbackVertexEdge(
        std::uint32_t source, const vec3f& meshPosition, std::uint32_t particle) override
    {
        std::lock_guard lock(m_mutex);
        m_vertexEdge.push_back({ source, meshPosition, particle });
    }

    void sample()
    {
        sampleTriangles();
        m_triangleCount = particles().size();
        sampleVerticesAndEdges();
    }
    std::vector<vec3f> particles() const
    {
        const Merix::Core::RigidParticleSubsampling* cell = singularSubsampling(false);
        const vec3f* p = cell->objectSpacePositions();
        return std::vector<vec3f>(p, p + cell->getNumParticles());
    }

    struct VertexEdgeCall
    {
        std::uint32_t source;
        vec3f meshPosition;
        std::uint32_t particle;
    };

    bool m_hooks = false;
    std::size_t m_triangleCount = 0;
    std::mutex m_mutex;
    std::uint64_t m_lists = 0;
    std::map<std::uint64_t, std::uint64_t> m_listSizes;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, float, float, float>> m_triangleSamples;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> m_copies;
    std::vector<std::pair<unsigned, unsigned>> m_edges;
    std::vector<VertexEdgeCall> m_vertexEdge;
};

/// Positions rounded to a grid of 1e-5, so that computed points compare with the expected ones exactly.
std::multiset<std::tuple<long, long, long>> keys(const std::vector<vec3f>& positions)
{
    std::multiset<std::tuple<long, long, long>> out;
    for (const vec3f& p : positions)
        out.emplace(std::lround(p[0] * 1e5), std::lround(p[1] * 1e5), std::lround(p[2] * 1e5));
    return out;
}

const IndexedTriMesh& rightTriangle()
{
    static const IndexedTriMesh mesh = meshOf({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } }, { { 0, 1, 2 } });
    return mesh;
}

TEST(MeshSampling, ARightTriangleGetsRowsInsidePointsOnItsEdgesAndItsVertices)
{
    MeshSolid solid(rightTriangle());
    solid.sample();
    const std::vector<vec3f> all = solid.particles();
    ASSERT_EQ(all.size(), 17u);
    ASSERT_EQ(solid.m_triangleCount, 3u);
    const std::vector<vec3f> inside(all.begin(), all.begin() + 3);
    EXPECT_EQ(keys(inside), keys({ { 0.25f, 0.25f, 0 }, { 0.5f, 0.25f, 0 }, { 0.25f, 0.5f, 0 } }))
        << "rows at multiples of the spacing from the base, spaced evenly and strictly inside";

    // An edge of k spacings gets k - 1 points; the hypotenuse (5.66 spacings) six intervals.
    std::vector<vec3f> expected = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    for (float k : { 0.25f, 0.5f, 0.75f }) {
        expected.emplace_back(k, 0.0f, 0.0f);
        expected.emplace_back(0.0f, k, 0.0f);
    }
    for (int k = 1; k <= 5; ++k)
        expected.emplace_back(1.0f - static_cast<float>(k) / 6.0f, static_cast<float>(k) / 6.0f, 0.0f);
    EXPECT_EQ(keys(std::vector<vec3f>(all.begin() + 3, all.end())), keys(expected));
}

TEST(MeshSampling, TheBaseIsAnEdgeShorterThanBothOthersElseTheFirstEdge)
{
    // Each triangle has its base on y = 0, so every row lies at a multiple of the spacing in y. Vertex orders put
    // the base as AB (an isosceles triangle with AC = BC < AB, and an equilateral one), AC and CB.
    const float h = std::sqrt(3.0f);
    const struct
    {
        const char* name;
        std::vector<vec3f> vertices;
        std::size_t samples;
    } cases[] = {
        { "AC = BC < AB", { { 0, 0, 0 }, { 2, 0, 0 }, { 1, 0.6f, 0 } }, 5 },
        { "equilateral", { { 0, 0, 0 }, { 2, 0, 0 }, { 1, h, 0 } }, 21 },
        { "AC shortest", { { 0, 0, 0 }, { 0.5f, 3, 0 }, { 1, 0, 0 } }, 15 },
        { "CB shortest", { { 0.5f, 3, 0 }, { 1, 0, 0 }, { 0, 0, 0 } }, 15 },
    };
    for (const auto& c : cases) {
        MeshSolid solid(meshOf(c.vertices, { { 0, 1, 2 } }));
        solid.sampleTriangles();
        const std::vector<vec3f> samples = solid.particles();
        EXPECT_EQ(samples.size(), c.samples) << c.name;
        for (const vec3f& p : samples) {
            const float rows = p[1] / 0.25f;
            EXPECT_NEAR(rows, std::round(rows), 1e-4f) << c.name << ": a row not parallel to the base at y " << p[1];
        }
    }
}

TEST(MeshSampling, TrianglesLowerThanTheSpacingAndDegenerateOnesGetNoRows)
{
    const struct
    {
        const char* name;
        std::vector<vec3f> vertices;
    } cases[] = {
        { "lower than the spacing", { { 0, 0, 0 }, { 4, 0, 0 }, { 2, 0.24f, 0 } } },
        { "no area", { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } } },
        { "one point", { { 1, 1, 1 }, { 1, 1, 1 }, { 1, 1, 1 } } },
        { "not finite", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, std::numeric_limits<float>::quiet_NaN(), 0 } } },
    };
    for (const auto& c : cases) {
        MeshSolid solid(meshOf(c.vertices, { { 0, 1, 2 } }));
        solid.sampleTriangles();
        EXPECT_EQ(solid.particles().size(), 0u) << c.name;
    }
}

TEST(MeshSampling, SharedEdgesAndVerticesAreSampledOnceAndCoincidentCandidatesAreThinned)
{
    // A unit square as two triangles: 4 vertices, 5 edges (the diagonal has 5 points, the sides 3 each).
    const std::vector<vec3f> corners = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
    MeshSolid welded(meshOf(corners, { { 0, 1, 2 }, { 0, 2, 3 } }));
    welded.m_hooks = true;
    welded.sample();
    EXPECT_EQ(welded.m_edges.size(), 5u);
    EXPECT_EQ(welded.particles().size() - welded.m_triangleCount, 4u + 4u * 3u + 5u);

    // The same square with its own copy of the diagonal's vertices per triangle: the copies fall into the cells of
    // the originals and are thinned away, so the surface keeps one particle per place.
    const std::vector<vec3f> split = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
    MeshSolid unwelded(meshOf(split, { { 0, 1, 2 }, { 3, 4, 5 } }));
    unwelded.sample();
    EXPECT_EQ(keys(unwelded.particles()), keys(welded.particles()));
    std::set<std::uint64_t> cellKeys;
    const std::vector<vec3f> all = unwelded.particles();
    for (std::size_t i = unwelded.m_triangleCount; i < all.size(); ++i)
        EXPECT_TRUE(cellKeys.insert(unwelded.computePositionIndex(all[i])).second)
            << "two edge or vertex particles in one thinning cell";

    // Without thinning every candidate stays: the diagonal and its two end points twice.
    MeshSolid kept(meshOf(split, { { 0, 1, 2 }, { 3, 4, 5 } }));
    kept.setParticleSamplingMethod(SphRigid::Mesh_Independent);
    kept.sample();
    EXPECT_EQ(kept.particles().size(), welded.particles().size() + 5u + 2u);
}

TEST(MeshSampling, DiagnosticMessagesReportTheWorkingMemoryAndTheThinnedCount)
{
    // The square of the test above with the diagonal's vertices doubled: the copies of the diagonal (5 points)
    // and of its two end points are thinned away.
    const std::vector<vec3f> split = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
    MeshSolid solid(meshOf(split, { { 0, 1, 2 }, { 3, 4, 5 } }));
    solid.setObjectName(QStringLiteral("Wall"));
    ASSERT_TRUE(solid.setProperty("consoleDebug", true));
    MessageCapture capture;
    solid.sample();
    const std::vector<QString> infos = capture.texts(QtInfoMsg);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_TRUE(infos[0].startsWith(QStringLiteral("\"Wall\" : temporary alloc. memory for boundary sampling:  ")))
        << infos[0].toStdString();
    EXPECT_TRUE(infos[0].endsWith(QStringLiteral(" mb."))) << infos[0].toStdString();
    const std::size_t candidates = solid.m_triangleCount + 6 + 4 * 3 + 2 * 5;
    EXPECT_EQ(infos[1],
        QStringLiteral("Number of edges:  6 .  Thinned edge and vertex sampliing by removing  7  of  %1  particles.")
            .arg(candidates));
}

TEST(MeshSampling, HooksFollowEveryParticleBackToItsTriangleEdgeOrVertex)
{
    MeshSolid solid(meshOf({ { 0, 0, 0 }, { 2, 0, 0 }, { 0, 2, 0 } }, { { 0, 1, 2 } }));
    solid.setScale(vec3d(0.5, 0.5, 0.0));
    solid.m_hooks = true;
    solid.sample();
    const std::vector<vec3f> all = solid.particles();
    ASSERT_EQ(all.size(), 17u) << "the scaled triangle is the right triangle of side 1";

    EXPECT_EQ(solid.m_lists, static_cast<std::uint64_t>(Merix::Core::OMP::get_max_threads()));
    ASSERT_EQ(solid.m_copies.size(), 3u);
    ASSERT_EQ(solid.m_triangleSamples.size(), 3u);
    for (const auto& [list, index, particle] : solid.m_copies) {
        const auto found = std::find_if(solid.m_triangleSamples.begin(), solid.m_triangleSamples.end(),
            [list = list, index = index](const auto& s) { return std::get<0>(s) == list && std::get<1>(s) == index; });
        ASSERT_NE(found, solid.m_triangleSamples.end());
        EXPECT_EQ(std::get<2>(*found), 0u);
        // Mesh positions undo the scale; the zero scale on z gives 0 there.
        EXPECT_FLOAT_EQ(std::get<3>(*found), 2.0f * all[particle][0]);
        EXPECT_FLOAT_EQ(std::get<4>(*found), 2.0f * all[particle][1]);
        EXPECT_EQ(std::get<5>(*found), 0.0f);
        EXPECT_LE(index + 1, solid.m_listSizes[list]);
    }

    ASSERT_EQ(solid.m_edges, (std::vector<std::pair<unsigned, unsigned>> { { 0, 1 }, { 0, 2 }, { 1, 2 } }));
    ASSERT_EQ(solid.m_vertexEdge.size(), 14u);
    std::set<std::uint32_t> particles;
    std::map<std::uint32_t, int> perSource;
    for (const MeshSolid::VertexEdgeCall& call : solid.m_vertexEdge) {
        EXPECT_TRUE(particles.insert(call.particle).second);
        ASSERT_GE(call.particle, 3u);
        ASSERT_LT(call.particle, 17u);
        EXPECT_FLOAT_EQ(call.meshPosition[0], 2.0f * all[call.particle][0]);
        EXPECT_FLOAT_EQ(call.meshPosition[1], 2.0f * all[call.particle][1]);
        ++perSource[call.source];
    }
    // Vertices 0, 1 and 2 once each; then the vertex count plus the edge index.
    EXPECT_EQ(perSource, (std::map<std::uint32_t, int> { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 3 }, { 4, 3 }, { 5, 5 } }));
}

TEST(MeshSampling, TheSampledSurfaceDoesNotDependOnTheThreadCount)
{
    // Triangles apart from each other, so that no two candidates share a thinning cell and the survivors of the
    // thinning do not depend on the order of the candidates.
    IndexedTriMesh mesh;
    for (int i = 0; i < 40; ++i) {
        const auto x = static_cast<float>(i) * 2.0f;
        const auto first = static_cast<std::uint32_t>(mesh.getNumVertices());
        for (const vec3f& p : { vec3f(x, 0, 0), vec3f(x + 1.3f, 0.1f, 0), vec3f(x + 0.4f, 1.7f, 0.2f * x) }) {
            TNPVertex vertex {};
            vertex.position = p;
            mesh.appendVertex(vertex);
        }
        mesh.getTriangles().emplace_back(first, first + 1, first + 2);
    }
    std::multiset<std::tuple<long, long, long>> reference;
    for (int threads : { 1, 4 }) {
        MaxThreadsGuard guard(threads);
        MeshSolid solid(mesh, 0.1);
        solid.sample();
        if (threads == 1)
            reference = keys(solid.particles());
        else
            EXPECT_EQ(keys(solid.particles()), reference);
    }
    EXPECT_GT(reference.size(), 1000u);
}

TEST(MeshSampling, ThinningKeepsTheSameCandidatesWhateverTheThreadCount)
{
    // A 50 x 50 grid of unit squares whose triangles each have their own vertices, the second one of a square
    // running its diagonal the other way: every inner edge and vertex is sampled by several triangles at the same
    // places (multiples of 1/16, exact in floats), so most thinning cells get several candidates. Its 70000
    // candidates take the parallel thinning sort on more than one thread.
    IndexedTriMesh mesh;
    const auto add = [&mesh](float x, float y) {
        TNPVertex vertex {};
        vertex.position = vec3f(x, y, 0);
        mesh.appendVertex(vertex);
    };
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) {
            const auto first = static_cast<std::uint32_t>(mesh.getNumVertices());
            const auto fx = static_cast<float>(x) * 0.75f;
            const auto fy = static_cast<float>(y) * 0.75f;
            for (const auto& [px, py] :
                { std::pair(fx, fy), std::pair(fx + 0.75f, fy), std::pair(fx + 0.75f, fy + 0.75f),
                    std::pair(fx + 0.75f, fy + 0.75f), std::pair(fx, fy + 0.75f), std::pair(fx, fy) })
                add(px, py);
            mesh.getTriangles().emplace_back(first, first + 1, first + 2);
            mesh.getTriangles().emplace_back(first + 3, first + 4, first + 5);
        }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reference;
    for (int threads : { 1, 3 }) {
        SCOPED_TRACE(threads);
        MaxThreadsGuard guard(threads);
        MeshSolid solid(mesh, 0.2);
        solid.m_hooks = true;
        solid.sample();
        // (particle, source) of every surviving edge or vertex particle: which candidate won each cell.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> survivors;
        for (const auto& call : solid.m_vertexEdge)
            survivors.emplace_back(call.particle - static_cast<std::uint32_t>(solid.m_triangleCount), call.source);
        std::sort(survivors.begin(), survivors.end());
        std::set<std::uint64_t> cells;
        const std::vector<vec3f> all = solid.particles();
        for (std::size_t i = solid.m_triangleCount; i < all.size(); ++i)
            ASSERT_TRUE(cells.insert(solid.computePositionIndex(all[i])).second);
        if (reference.empty())
            reference = survivors;
        else
            EXPECT_EQ(survivors, reference);
    }
    // One particle per place: 51 x 51 vertices, 3 points on each side and 5 on each diagonal.
    EXPECT_EQ(reference.size(), 51u * 51u + 3u * 2u * 50u * 51u + 5u * 50u * 50u);
}

TEST(MeshSampling, ThinningKeysSaturateInsteadOfOverflowing)
{
    MeshSolid solid(rightTriangle());
    solid.setSamplingGrid(vec3f(0, 0, 0), 10, 10);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float g = static_cast<float>(solid.particleGridSize());
    const struct
    {
        vec3f p;
        std::uint64_t key;
    } cases[] = {
        { { 1.5f * g, 2.5f * g, 0.5f * g }, 21 },
        { { nan, 2.5f * g, 0 }, 20 },
        { { -1.0f, -5.0f, -1e30f }, 0 },
        { { 1e30f, 0, 0 }, std::numeric_limits<std::uint64_t>::max() },
        { { std::numeric_limits<float>::infinity(), 0, 0 }, std::numeric_limits<std::uint64_t>::max() },
    };
    for (const auto& c : cases)
        EXPECT_EQ(solid.computePositionIndex(c.p), c.key) << c.p[0] << " " << c.p[1] << " " << c.p[2];
}

TEST(MeshSampling, ACountBeyondThirtyTwoBitsIsRefusedNamingTheSolid)
{
    EXPECT_EQ(SphRigid::checkedMeshSamplingCount(QStringLiteral("Wall"), 4294967295ull), 4294967295u);
    try {
        SphRigid::checkedMeshSamplingCount(QStringLiteral("Wall"), 4294967296ull);
        FAIL() << "a count that wraps in 32 bits was accepted";
    } catch (const std::length_error& error) {
        EXPECT_EQ(std::string(error.what()),
            "[Wall] The mesh sampling gives 4294967296 particles, more than a particle set holds (4294967295).");
    }
}

} // namespace MeshSamplingTests
