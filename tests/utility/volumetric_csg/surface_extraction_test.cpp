// Both dual-contouring extractors on finely sampled analytic solids and on one particle: closed,
// outward-facing meshes of the right topology, close to the surface, the same for every thread count.

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"
#include "core/utility/volumetric_csg/solid_volume.h"

#include "common/max_threads_guard.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;

namespace {

/// A solid given by an exact signed distance (positive inside) and its outward normal.
class DistanceVolume : public SolidVolume
{
public:
    virtual float distance(const vec3f& p) const = 0;
    virtual vec3f normal(const vec3f& p) const = 0;

    void getSample(const vec3f& p, Sample& sample) const override
    {
        sample.m_Distance = distance(p);
        sample.m_Normal = normal(p);
        sample.m_ClosestPoint = p + sample.m_Normal * sample.m_Distance;
    }
    bool intersectsSurface(const AABB& box) const override
    {
        return std::fabs(distance(box.center())) <= 0.5f * box.size().length();
    }
    bool getSign(const vec3f& p) const override { return distance(p) >= 0.0f; }
    void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const override
    {
        node->computeSigns(octree, area, *this);
        node->computeEdges(octree, area, *this);
    }
};

class Spheres : public DistanceVolume
{
public:
    Spheres(std::vector<vec3f> centers, float radius)
        : m_centers(std::move(centers))
        , m_radius(radius)
    { }
    const vec3f& nearest(const vec3f& p) const
    {
        const vec3f* best = &m_centers[0];
        for (const vec3f& c : m_centers)
            if ((p - c).squaredLength() < (p - *best).squaredLength())
                best = &c;
        return *best;
    }
    float distance(const vec3f& p) const override { return m_radius - (p - nearest(p)).length(); }
    vec3f normal(const vec3f& p) const override { return (p - nearest(p)) / (p - nearest(p)).length(); }
    AABB getAABB() const override
    {
        AABB box(vec3f::filled(1e30f), vec3f::filled(-1e30f));
        for (const vec3f& c : m_centers) {
            box.insertPoint(c - vec3f::filled(m_radius));
            box.insertPoint(c + vec3f::filled(m_radius));
        }
        return box;
    }

    std::vector<vec3f> m_centers;
    float m_radius;
};

/// A ring about the z axis through `center`.
class Torus : public DistanceVolume
{
public:
    Torus(const vec3f& center, float major, float minor)
        : m_center(center)
        , m_major(major)
        , m_minor(minor)
    { }
    vec3f tubeOffset(const vec3f& p) const
    {
        const vec3f d = p - m_center;
        const float ring = std::sqrt(d[0] * d[0] + d[1] * d[1]);
        return vec3f(d[0] - d[0] / ring * m_major, d[1] - d[1] / ring * m_major, d[2]);
    }
    float distance(const vec3f& p) const override { return m_minor - tubeOffset(p).length(); }
    vec3f normal(const vec3f& p) const override { return tubeOffset(p) / tubeOffset(p).length(); }
    AABB getAABB() const override
    {
        const vec3f extent(m_major + m_minor, m_major + m_minor, m_minor);
        return AABB(m_center - extent, m_center + extent);
    }

    vec3f m_center;
    float m_major, m_minor;
};

std::shared_ptr<OctreeHermite> sample(const std::shared_ptr<SolidVolume>& volume, float cellSize = 1.0f)
{
    return OctreeHermite::sampleVolumeByCellSize(volume, cellSize, true, false, true);
}

struct MeshFacts
{
    double volume = 0.0;
    long euler = 0;
};

/// Checks that the mesh is closed and outward-facing (every directed edge once, its reverse once), that no
/// triangle repeats an index and every vertex is used, and every vertex lies within `tolerance` of the
/// surface; returns the enclosed volume and the Euler characteristic.
MeshFacts checkClosedMesh(
    const IndexedTriMesh& mesh, const std::function<float(const vec3f&)>& distance, float tolerance, const char* what)
{
    SCOPED_TRACE(what);
    MeshFacts facts;
    const std::size_t vertexCount = mesh.getNumVertices();
    EXPECT_GT(mesh.getNumTriangles(), 0u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directed;
    std::vector<char> used(vertexCount, 0);
    int bad = 0;
    for (const TriangleIndexed& t : mesh.getTriangles()) {
        const std::uint32_t v[3] = { t.first, t.second, t.third };
        if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2] || v[0] >= vertexCount || v[1] >= vertexCount
            || v[2] >= vertexCount) {
            ++bad;
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            directed.emplace_back(v[i], v[(i + 1) % 3]);
            used[v[i]] = 1;
        }
        const vec3f p0 = mesh.getPositions()[v[0]], p1 = mesh.getPositions()[v[1]], p2 = mesh.getPositions()[v[2]];
        facts.volume += double(p0.dot(vec3f::crossProduct(p1, p2))) / 6.0;
    }
    EXPECT_EQ(bad, 0) << "triangles repeating an index or naming a missing vertex";
    std::sort(directed.begin(), directed.end());
    const auto repeated = std::adjacent_find(directed.begin(), directed.end());
    EXPECT_TRUE(repeated == directed.end()) << "directed edge twice: " << repeated->first << " " << repeated->second;
    long unmatched = 0;
    for (const auto& [a, b] : directed)
        if (!std::binary_search(directed.begin(), directed.end(), std::make_pair(b, a)))
            ++unmatched;
    EXPECT_EQ(unmatched, 0) << "edges with one triangle";
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << "unused vertices";
    float worst = 0.0f;
    for (std::size_t i = 0; i < vertexCount; ++i)
        worst = std::max(worst, std::fabs(distance(mesh.getPositions()[i])));
    EXPECT_LE(worst, tolerance) << "vertex off the surface";
    EXPECT_GT(facts.volume, 0.0) << "inward-facing";
    facts.euler = static_cast<long>(vertexCount) - static_cast<long>(directed.size() / 2)
        + static_cast<long>(mesh.getNumTriangles());
    return facts;
}

enum class Extractor { GridNode, Octree };

void extract(OctreeHermite& octree, Extractor extractor, IndexedTriMesh& mesh)
{
    octree.generateMesh(mesh, extractor == Extractor::Octree, vec3f(1, 1, 1));
}

/// The mesh's triangles as position triples, each rotated to start at its smallest position, sorted:
/// equal for meshes that differ only in vertex numbering.
std::vector<std::array<float, 9>> geometry(const IndexedTriMesh& mesh)
{
    std::vector<std::array<float, 9>> out;
    for (const TriangleIndexed& t : mesh.getTriangles()) {
        std::array<vec3f, 3> p { mesh.getPositions()[t.first], mesh.getPositions()[t.second],
            mesh.getPositions()[t.third] };
        auto less = [](const vec3f& a, const vec3f& b) {
            return std::lexicographical_compare(&a[0], &a[0] + 3, &b[0], &b[0] + 3);
        };
        const int first = static_cast<int>(std::min_element(p.begin(), p.end(), less) - p.begin());
        std::array<float, 9> row;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                row[i * 3 + k] = p[(first + i) % 3][k];
        out.push_back(row);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool sameBytes(const IndexedTriMesh& a, const IndexedTriMesh& b)
{
    if (a.getNumVertices() != b.getNumVertices() || a.getTriangles() != b.getTriangles())
        return false;
    const std::size_t bytes = a.getNumVertices() * sizeof(vec3f);
    return std::memcmp(a.getPositions().data(), b.getPositions().data(), bytes) == 0
        && std::memcmp(a.getNormals().data(), b.getNormals().data(), bytes) == 0;
}

} // namespace

TEST(SurfaceExtraction, AnalyticSolidsGiveClosedMeshesOfTheirTopology)
{
    struct Case
    {
        const char* name;
        std::shared_ptr<DistanceVolume> volume;
        long euler;
    };
    const Case cases[] = {
        { "sphere", std::make_shared<Spheres>(std::vector<vec3f> { vec3f(0.3f, 0.2f, 0.1f) }, 9.7f), 2 },
        { "two spheres",
            std::make_shared<Spheres>(std::vector<vec3f> { vec3f(0.3f, 0.2f, 0.1f), vec3f(20.6f, 0.4f, -0.2f) }, 6.6f),
            4 },
        { "torus", std::make_shared<Torus>(vec3f(0.3f, 0.2f, 0.1f), 11.3f, 4.6f), 0 },
    };
    for (const Case& c : cases) {
        const auto distance = [&c](const vec3f& p) { return c.volume->distance(p); };
        for (const Extractor extractor : { Extractor::GridNode, Extractor::Octree }) {
            const auto octree = sample(c.volume);
            // The octree extractor adapts within a tenth of a cell; the grid-leaf one meshes uniformly.
            octree->setSimplificationThreshold(extractor == Extractor::Octree ? 0.1f : 0.0f, 0.05f);
            IndexedTriMesh mesh;
            extract(*octree, extractor, mesh);
            const std::string what = std::string(c.name) + (extractor == Extractor::Octree ? ", octree" : ", grid");
            const MeshFacts facts = checkClosedMesh(mesh, distance, 0.5f, what.c_str());
            EXPECT_EQ(facts.euler, c.euler) << what;
        }
    }
}

TEST(SurfaceExtraction, OneParticleGivesOneSphereOfItsRadius)
{
    auto set = std::make_unique<BufferSet>();
    set->addUniqueBuffer<vec3f>("Position", true);
    set->resize(1);
    const vec3f center(0.31f, -0.12f, 0.07f);
    set->getTypedBuffer<vec3f>("Position")->typedData()[0] = center;
    auto volume = std::make_shared<ParticleVolume>(4.0f, 1.0f, 1.0f, *set, false);
    volume->m_sdfMethod = ParticleVolume::kZhouBridson;
    const float pi = std::numbers::pi_v<float>;

    // Placed at the crossings' mass point (no projection) the vertices lie on chords, inside the sphere; the
    // full projection meets the crossings' tangent planes, just outside it (by about a 32nd of a cell here).
    struct Case
    {
        Extractor extractor;
        int iterations;
        float largest;
    };
    for (const Case c : { Case { Extractor::GridNode, 0, 1.001f }, Case { Extractor::Octree, 0, 1.001f },
             Case { Extractor::GridNode, 20, 1.005f }, Case { Extractor::Octree, 20, 1.005f } }) {
        const auto octree = sample(volume, 0.1f);
        octree->m_maxVertexIterations = c.iterations;
        octree->setSimplificationThreshold(c.extractor == Extractor::Octree ? 0.002f : 0.0f, 0.01f);
        IndexedTriMesh mesh;
        extract(*octree, c.extractor, mesh);
        const MeshFacts facts = checkClosedMesh(
            mesh, [&](const vec3f& p) { return 1.0f - (p - center).length(); }, 0.05f, "one particle");
        EXPECT_EQ(facts.euler, 2);
        EXPECT_NEAR(facts.volume, 4.0 / 3.0 * pi, 0.03 * 4.0 / 3.0 * pi);
        float smallest = 1e9f, largest = 0.0f;
        for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
            const float radius = (mesh.getPositions()[i] - center).length();
            smallest = std::min(smallest, radius);
            largest = std::max(largest, radius);
        }
        EXPECT_GE(smallest, 0.98f) << int(c.extractor) << " " << c.iterations;
        EXPECT_LE(largest, c.largest) << int(c.extractor) << " " << c.iterations;
    }
}

TEST(SurfaceExtraction, ThreadCountsAndTheZeroErrorHandOver)
{
    const auto torus = std::make_shared<Torus>(vec3f(0.3f, 0.2f, 0.1f), 11.3f, 4.6f);
    const auto octree = sample(torus);
    IndexedTriMesh single, many;
    {
        Merix::Test::MaxThreadsGuard threads(1);
        octree->setSimplificationThreshold(0.05f, 0.05f);
        extract(*octree, Extractor::GridNode, single);
    }
    {
        Merix::Test::MaxThreadsGuard threads(4);
        octree->setSimplificationThreshold(0.05f, 0.05f);
        extract(*octree, Extractor::GridNode, many);
    }
    EXPECT_TRUE(sameBytes(single, many));
    // After the extraction the links are stale and the grid-leaf list is gone.
    EXPECT_EQ(octree->m_dcNeighborsStamp, OctreeHermite::kNeverBuilt);
    EXPECT_TRUE(octree->m_gridNodes.empty());

    {
        Merix::Test::MaxThreadsGuard threads(1);
        octree->setSimplificationThreshold(0.1f, 0.05f);
        extract(*octree, Extractor::Octree, single);
    }
    {
        Merix::Test::MaxThreadsGuard threads(4);
        extract(*octree, Extractor::Octree, many);
    }
    EXPECT_EQ(single.getNumVertices(), many.getNumVertices());
    EXPECT_EQ(geometry(single), geometry(many));
    // The octree extractor leaves its links valid.
    EXPECT_EQ(octree->m_dcNeighborsStamp, octree->m_modificationCount);

    // With an error of exactly zero the octree extractor is the grid-leaf one.
    octree->setSimplificationThreshold(0.0f, 0.05f);
    extract(*octree, Extractor::Octree, single);
    extract(*octree, Extractor::GridNode, many);
    EXPECT_TRUE(sameBytes(single, many));
}

TEST(SurfaceExtraction, EmptyOctreeEmptiesTheMesh)
{
    for (const Extractor extractor : { Extractor::GridNode, Extractor::Octree }) {
        OctreeHermite octree(Area(vec3i(0, 0, 0), 6, vec3f(), 64.0f));
        octree.setSimplificationThreshold(0.1f, 0.05f);
        IndexedTriMesh mesh;
        mesh.resize(3, 1);
        mesh.getTriangles()[0] = TriangleIndexed(0, 1, 2);
        extract(octree, extractor, mesh);
        EXPECT_EQ(mesh.getNumVertices(), 0u);
        EXPECT_EQ(mesh.getNumTriangles(), 0u);
    }
}

TEST(SurfaceExtraction, VerboseExtractionTimesItsPhasesAndCountsTheResult)
{
    const auto octree = sample(std::make_shared<Spheres>(std::vector<vec3f> { vec3f(0.3f, 0.2f, 0.1f) }, 5.2f));
    octree->m_verbose = true;
    IndexedTriMesh mesh;
    Merix::Test::MessageCapture capture;
    extract(*octree, Extractor::GridNode, mesh);
    const auto texts = capture.texts(QtInfoMsg);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_TRUE(texts[0].startsWith("[OctreeSF::extractMesh_GridNodeDC] Preparation took "));
    EXPECT_TRUE(texts[1].startsWith("[OctreeSF::extractMesh_GridNodeDC] Vertex generation took "));
    EXPECT_TRUE(texts[2].startsWith("[OctreeSF::extractMesh_GridNodeDC] Index generation took "));
    EXPECT_TRUE(texts[3].startsWith("[OctreeHermite::generateMesh] Took "));
    EXPECT_EQ(texts[4],
        QString("[OctreeHermite::generateMesh] Generated %1 triangles and %2 vertices.")
            .arg(mesh.getNumTriangles())
            .arg(mesh.getNumVertices()));
}

TEST(SurfaceExtraction, AdaptiveMeshOfALargeSphereIsSmallerAndStillClosed)
{
    const auto sphere = std::make_shared<Spheres>(std::vector<vec3f> { vec3f(0.3f, 0.2f, 0.1f) }, 64.0f);
    const auto octree = sample(sphere);
    octree->m_maxVertexIterations = 20;
    IndexedTriMesh uniform, adaptive;
    octree->setSimplificationThreshold(0.0f, 0.2f);
    extract(*octree, Extractor::GridNode, uniform);
    octree->setSimplificationThreshold(0.2f, 0.2f);
    extract(*octree, Extractor::Octree, adaptive);
    const auto distance = [&](const vec3f& p) { return sphere->distance(p); };
    const MeshFacts u = checkClosedMesh(uniform, distance, 0.5f, "uniform");
    const MeshFacts a = checkClosedMesh(adaptive, distance, 0.5f, "adaptive");
    EXPECT_LT(adaptive.getNumTriangles(), uniform.getNumTriangles());
    EXPECT_EQ(a.euler, 2);
    EXPECT_NEAR(a.volume, u.volume, 0.01 * u.volume);
}

TEST(SurfaceExtraction, OneParticleThroughTheFluidMesherOnAndOffTheLatticeIsClosed)
{
    // The fluid mesher's own settings (one vertex per cube, topological safety, its simplification threshold)
    // on a particle of radius 1 at cell 0.1, centred on a lattice corner, on a cell centre and off the lattice.
    const float pi = std::numbers::pi_v<float>;
    for (const vec3f center : { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.05f, 0.05f, 0.05f), vec3f(0.31f, -0.12f, 0.07f) }) {
        for (const int iterations : { 0, 20 }) {
            auto set = std::make_unique<BufferSet>();
            set->addUniqueBuffer<vec3f>("Position", true);
            set->resize(1);
            set->getTypedBuffer<vec3f>("Position")->typedData()[0] = center;
            DualContouringMesher::Settings settings;
            settings.cellSizeMultiplier = 0.1;
            settings.sdfGenerationMethod = DualContouringMesher::SDFGenerationMethods::ZhouBridson;
            settings.meshingMethod = DualContouringMesher::MeshingMethods::DualContouring_Grid;
            settings.dcMaxIterations = iterations;
            IndexedTriMesh mesh;
            const auto report = DualContouringMesher::meshParticles(*set, 1.0f, settings, false, mesh);
            ASSERT_EQ(report.outcome, DualContouringMesher::MeshingOutcome::Meshed);
            const std::string what = "centre " + std::to_string(center[0]) + " iterations " + std::to_string(iterations);
            const MeshFacts facts = checkClosedMesh(
                mesh, [&](const vec3f& p) { return 1.0f - (p - center).length(); }, 0.005f, what.c_str());
            EXPECT_EQ(facts.euler, 2) << what;
            EXPECT_NEAR(facts.volume, 4.0 / 3.0 * pi, 0.02 * 4.0 / 3.0 * pi) << what;
        }
    }
}

TEST(SurfaceExtraction, OneParticleSampledWithoutNormalsIsClosed)
{
    // A particle volume of one particle (radius 1, weights reaching 2, "ZhouBridson") sampled at cell 0.1 without
    // normals and meshed by the grid-node extractor at its default grouping: all crossings of a cube share its
    // vertex, placed at their mass point on chords of the sphere, so the mesh lies just inside it (radii about
    // 0.9964 to 0.9997, volume about 4.1405 against 4.18879). With normals the crossings' own directions group.
    const double sphere = 4.0 / 3.0 * std::numbers::pi;
    for (const vec3f center : { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.05f, 0.05f, 0.05f), vec3f(0.31f, -0.12f, 0.07f) }) {
        auto set = std::make_unique<BufferSet>();
        set->addUniqueBuffer<vec3f>("Position", true);
        set->resize(1);
        set->getTypedBuffer<vec3f>("Position")->typedData()[0] = center;
        for (const bool normals : { false, true }) {
            auto volume = std::make_shared<ParticleVolume>(2.0f, 1.0f, 1.0f, *set, false);
            volume->m_sdfMethod = ParticleVolume::kZhouBridson;
            const auto octree = OctreeHermite::sampleVolumeByCellSize(volume, 0.1f, true, false, normals);
            IndexedTriMesh mesh;
            extract(*octree, Extractor::GridNode, mesh);
            const std::string what
                = "centre " + std::to_string(center[0]) + (normals ? " with" : " without") + " normals";
            const MeshFacts facts = checkClosedMesh(
                mesh, [&](const vec3f& p) { return 1.0f - (p - center).length(); }, 0.005f, what.c_str());
            EXPECT_EQ(facts.euler, 2) << what;
            EXPECT_NEAR(facts.volume, sphere, 0.015 * sphere) << what;
        }
    }
}
