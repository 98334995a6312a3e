// The filling of a volume source's octree volume: the hexagonal columns, the surface samples and the removal of
// those in inside leaves, the distances each method keeps, the quality count, thread-count independence, the trim to
// a maximum volume under two sorting methods, and the dam-break block of a turned box source.

#include "core/sources/volume_filling.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/connections.h"
#include "core/parallel/sort.h"
#include "core/scene/merix_core.h"
#include "core/sources/volume_source.h"
#include "core/utility/aabb.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/poisson_sampling/dart_grid.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "solvers/test_particle_solver.h"
#include "sources/position_set_support.h"
#include "utility/volumetric_csg/analytic_sphere.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix44d;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;
namespace Fill = Merix::Core::VolumeFilling;

namespace VolumeFillingTest {

QString notReached(const QString& name)
{
    return QStringLiteral("Specified maximum volume will not be reached by ") + name
        + QStringLiteral(". If you want to emit the maximum volume, please increase the size of the volume source.");
}

using Merix::Test::positionSet;
using Merix::Test::positionsOf;

/// A ball of `radius` cells (cell size 1), off the lattice so that no corner lies on its surface.
std::shared_ptr<OctreeHermite> ballOctree(float radius)
{
    auto ball = std::make_shared<Merix::Test::AnalyticSphere>(vec3f(0.13f, 0.21f, 0.37f), radius);
    return OctreeHermite::sampleVolumeByCellSize(ball, 1.0f, false, false, false);
}

/// The smallest squared distance between a point of `a` and one of `b` (other than itself when both are one list).
float smallestSquaredDistance(const std::vector<vec3f>& a, const std::vector<vec3f>& b, bool same)
{
    float best = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = same ? i + 1 : 0; j < b.size(); ++j)
            best = std::min(best, (a[i] - b[j]).squaredLength());
    return best;
}

Fill::VolumeFillSettings settingsFor(int method, double spacing = 1.0)
{
    Fill::VolumeFillSettings settings;
    settings.method = method;
    settings.spacing = spacing;
    settings.fillType = VolumeComponent::seedpoint;
    return settings;
}

/// One fill of a fresh ball in its own frame (identity transforms).
std::vector<vec3f> fillBall(const Fill::VolumeFillSettings& settings, float radius = 2.8f)
{
    const auto octree = ballOctree(radius);
    BufferSet set = positionSet();
    Fill::fillVolume(octree->getAABB(), octree, matrix44d(), matrix44d(), settings, set);
    return positionsOf(set);
}

// --- hexagonal columns ---

TEST(VolumeFillHexagonal, ColumnRunsStartAtTheirEntryAndShiftedColumnsHalfACellHigher)
{
    struct Case
    {
        std::vector<float> crossings;
        int i;
        int j;
        bool aligned;
        std::vector<float> heights;
    };
    const Case cases[] = {
        // A run from 2 to 5 in an even and in a shifted column.
        { { 2.0f, 5.0f }, 0, 0, false, { 2.0f, 3.0f, 4.0f, 5.0f } },
        { { 2.0f, 5.0f }, 1, 0, false, { 2.5f, 3.5f, 4.5f, 5.5f } },
        { { 2.0f, 5.0f }, 3, 5, false, { 2.0f, 3.0f, 4.0f, 5.0f } },
        // Two runs; a run shorter than a cell still holds its entry.
        { { 1.0f, 2.0f, 6.2f, 6.9f }, 2, 2, false, { 1.0f, 2.0f, 6.2f } },
        // An entry without exit runs to the top, a half cell further in a shifted column.
        { { 5.0f }, 0, 0, false, { 5.0f, 6.0f, 7.0f, 8.0f } },
        { { 5.0f }, 0, 1, false, { 5.5f, 6.5f, 7.5f, 8.5f } },
        // With an alignment input entries move up to the next whole cell; whole entries stay.
        { { 3.0f, 4.5f }, 0, 0, true, { 3.0f, 4.0f } },
        { { 3.0f, 4.5f }, 1, 0, true, { 3.5f, 4.5f } },
        { { 3.2f, 4.5f }, 0, 0, true, { 4.0f } },
        { { 3.2f, 3.9f }, 0, 0, true, {} },
        // A crossing that is not a number makes nothing.
        { { std::nanf(""), 4.0f }, 0, 0, false, {} },
    };
    for (const Case& c : cases) {
        std::vector<float> heights;
        Fill::hexagonalColumnHeights(c.crossings.data(), c.crossings.size(), c.i, c.j, 8, c.aligned, heights);
        EXPECT_EQ(heights, c.heights) << "column (" << c.i << ", " << c.j << ") from " << c.crossings[0];
    }
}

TEST(VolumeFillHexagonal, ParticlesOfABallKeepOneSpacingAndAlignedShiftedColumnsStandOnHalfCells)
{
    const std::vector<vec3f> points = fillBall(settingsFor(Fill::kHexagonal), 3.6f);
    ASSERT_GT(points.size(), 100u);
    EXPECT_GE(smallestSquaredDistance(points, points, true), 1.0f - 1e-5f);

    auto settings = settingsFor(Fill::kHexagonal);
    settings.aligned = true;
    const std::vector<vec3f> aligned = fillBall(settings, 3.6f);
    ASSERT_GT(aligned.size(), 100u);
    EXPECT_GE(smallestSquaredDistance(aligned, aligned, true), 1.0f - 1e-5f);
    const auto octree = ballOctree(3.6f);
    for (const vec3f& p : aligned) {
        const vec3f cell = (p - octree->m_origin) / octree->m_cellSize;
        const long i = std::lround(cell[0]);
        const long j = std::lround(cell[1]);
        const float expected = (i % 2 == j % 2) ? 0.0f : 0.5f;
        EXPECT_NEAR(cell[2] - std::floor(cell[2]), expected, 1e-4f) << i << ", " << j;
    }
}

TEST(VolumeFillHexagonal, AnOctreeTooDeepForTheRunLengthVolumeAddsNothing)
{
    const Area area(vec3i(0, 0, 0), 16, vec3f(0.0f, 0.0f, 0.0f), 65536.0f);
    const auto octree = std::make_shared<OctreeHermite>(area);
    BufferSet set = positionSet();
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { Fill::fillVolume(octree->getAABB(), octree, matrix44d(), matrix44d(), settingsFor(1), set); },
        "The memory required for run-length volume encoding exceeds the maximum.");
    EXPECT_EQ(set.numItems(), 0u);
}

// --- surface samples and the Poisson methods ---

TEST(VolumeFillSurface, SolidSurfacesOnlyWithoutBorderForInsideAndOutside)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::tuple<VolumeComponent::FillType, double, bool> cases[] = {
        { VolumeComponent::inside, 0.0, true },
        { VolumeComponent::outside, -0.0, true },
        { VolumeComponent::inside, 0.01, false },
        { VolumeComponent::outside, nan, false },
        { VolumeComponent::all, 0.0, false },
        { VolumeComponent::seedpoint, 0.0, false },
        { VolumeComponent::inflate_surface, 0.0, false },
    };
    for (const auto& [type, border, solids] : cases)
        EXPECT_EQ(Fill::usesSolidSurfaces(type, border), solids) << type << " " << border;
}

TEST(VolumeFillSurface, SamplesInInsideLeavesLeaveTheListAndTheDartGrid)
{
    // Root of 2 cells: child 0 is an inside leaf, the others outside.
    const Area area(vec3i(0, 0, 0), 1, vec3f(0.0f, 0.0f, 0.0f), 2.0f);
    OctreeHermite octree(area);
    auto root = std::make_unique<InnerNode>(area);
    for (int i = 0; i < 8; ++i)
        root->m_children[i] = std::make_unique<EmptyNode>(area.child(i), i == 0);
    octree.m_root = std::move(root);

    const float spacing = 0.25f;
    DartGrid grid;
    // Two inside, one on the face shared with child 1 (goes to the lower child 0), two outside.
    std::vector<vec3f> samples = { { 0.5f, 0.5f, 0.5f }, { 1.5f, 0.5f, 0.5f }, { 0.2f, 0.9f, 0.1f },
        { 0.5f, 0.5f, 1.0f }, { 1.5f, 1.5f, 1.5f } };
    for (const vec3f& s : samples)
        grid.insert(s / spacing);
    Fill::removeSamplesInInsideLeaves(octree, spacing, grid, samples);

    std::multiset<std::tuple<float, float, float>> left;
    for (const vec3f& s : samples)
        left.emplace(s[0], s[1], s[2]);
    EXPECT_EQ(left, (std::multiset<std::tuple<float, float, float>> { { 1.5f, 0.5f, 0.5f }, { 1.5f, 1.5f, 1.5f } }));
    EXPECT_EQ(grid.size(), 2u);
    EXPECT_FALSE(grid.conflicts(vec3f(0.5f, 0.5f, 0.5f) / spacing, 0.01f));
    EXPECT_TRUE(grid.conflicts(vec3f(1.5f, 0.5f, 0.5f) / spacing, 0.01f));
}

TEST(VolumeFillSurface, SolidSamplesOutsideTheBoxAreNoParticles)
{
    // A cube of edge 2 around the origin, half of it inside the box.
    IndexedTriMesh cube;
    MeshGenerator::addCuboidToMesh(&cube, AABB(vec3f(-1.0f, -1.0f, -1.0f), vec3f(1.0f, 1.0f, 1.0f)));
    const AABB box(vec3f(0.0f, -1.5f, -1.5f), vec3f(1.5f, 1.5f, 1.5f));
    std::vector<Fill::SolidSurface> solids { { &cube, matrix44d() } };

    std::vector<vec3f> samples;
    Fill::sampleSolidSurfaces(solids, box, matrix44d(), 0.4f, std::make_shared<DartGrid>(), samples);
    const auto outside
        = std::count_if(samples.begin(), samples.end(), [&](const vec3f& p) { return !box.isInside(p); });
    ASSERT_GT(outside, 0) << "triangles crossing the box also sample outside it";

    auto settings = settingsFor(Fill::kPoissonSurface, 0.4);
    settings.fillType = VolumeComponent::inside;
    settings.solids = solids;
    const auto octree = ballOctree(2.0f);
    BufferSet set = positionSet();
    Fill::fillVolume(box, octree, matrix44d(), matrix44d(), settings, set);
    const std::vector<vec3f> particles = positionsOf(set);
    EXPECT_EQ(particles.size(), samples.size() - static_cast<std::size_t>(outside));
    for (const vec3f& p : particles)
        EXPECT_TRUE(box.isInside(p));
    EXPECT_GE(smallestSquaredDistance(particles, particles, true), 0.16f * (1.0f - 1e-4f));
}

TEST(VolumeFillPoisson, FullFillKeepsTheRadiusAndHybridLatticeKeepsClearOfTheSurfaceSamples)
{
    const float radius = 2.3f;
    const std::vector<vec3f> full = fillBall(settingsFor(Fill::kPoissonFull), radius);
    ASSERT_GT(full.size(), 30u);
    EXPECT_GE(smallestSquaredDistance(full, full, true), 0.99f);

    // The hybrid fill starts with the surface samples alone, then lattice points clear of them.
    const auto surfaceOctree = ballOctree(radius);
    std::vector<vec3f> surface;
    Fill::sampleOctreeSurface(*surfaceOctree, 1.0f, std::make_shared<DartGrid>(), surface);
    const std::vector<vec3f> hybrid = fillBall(settingsFor(Fill::kPoissonHybrid), radius);
    ASSERT_GT(hybrid.size(), surface.size());
    ASSERT_FALSE(surface.empty());
    EXPECT_TRUE(std::equal(surface.begin(), surface.end(), hybrid.begin()));
    const std::vector<vec3f> lattice(hybrid.begin() + static_cast<std::ptrdiff_t>(surface.size()), hybrid.end());
    EXPECT_GE(smallestSquaredDistance(lattice, surface, false), 1.05f);

    // Surface only: the same samples and nothing else.
    EXPECT_EQ(fillBall(settingsFor(Fill::kPoissonSurface), radius), surface);
}

TEST(VolumeFillQuality, TheParticleCountFollowsTheEnclosedVolume)
{
    // The volume generation insets the surface by half a spacing; the quality fill gives that border back, so its
    // particles stand for the ball grown by half a cell, where the uniform lattice stands for the ball itself.
    for (float radius : { 6.3f, 10.3f }) {
        const double ball = 4.0 / 3.0 * 3.14159265358979 * radius * radius * radius;
        const double grown = 4.0 / 3.0 * 3.14159265358979 * std::pow(radius + 0.5, 3.0);
        const auto uniform = static_cast<double>(fillBall(settingsFor(Fill::kUniform), radius).size());
        const auto quality = static_cast<double>(fillBall(settingsFor(Fill::kQuality), radius).size());
        EXPECT_NEAR(uniform, ball, 0.01 * ball) << radius;
        EXPECT_NEAR(quality, grown, 0.05 * grown) << radius;
    }
}

TEST(VolumeFillMethods, UnknownMethodsFillNothingAndEveryMethodIsTheSameOnOneAndEightThreads)
{
    for (int method : { -1, 6, 100 }) {
        auto settings = settingsFor(method);
        EXPECT_TRUE(fillBall(settings).empty()) << method;
        settings.useMaxVolume = true;
        settings.maxVolume = 3.0;
        settings.particleVolume = 1.0;
        MessageCapture capture;
        EXPECT_TRUE(fillBall(settings).empty()) << method;
        EXPECT_TRUE(capture.contains(QtWarningMsg, notReached(QString()))) << method;
    }
    for (int method = Fill::kUniform; method <= Fill::kQuality; ++method) {
        std::vector<vec3f> one;
        {
            MaxThreadsGuard threads(1);
            one = fillBall(settingsFor(method));
        }
        MaxThreadsGuard threads(8);
        EXPECT_FALSE(one.empty()) << method;
        EXPECT_EQ(fillBall(settingsFor(method)), one) << method;
    }
}

TEST(VolumeFillMethods, AnEmptyVolumeGivesNoParticlesAndNoMessage)
{
    const Area area(vec3i(0, 0, 0), 5, vec3f(-16.0f, -16.0f, -16.0f), 32.0f);
    for (int method = Fill::kUniform; method <= Fill::kQuality; ++method) {
        const auto octree = std::make_shared<OctreeHermite>(area);
        BufferSet set = positionSet();
        MessageCapture capture;
        Fill::fillVolume(octree->getAABB(), octree, matrix44d(), matrix44d(), settingsFor(method), set);
        EXPECT_EQ(set.numItems(), 0u) << method;
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty() && capture.texts(QtCriticalMsg).empty()) << method;
    }
}

TEST(VolumeFillMethods, PositionsAreCarriedIntoWorldSpaceProjectively)
{
    matrix44d toWorld;
    toWorld[12] = 4.0; // translation x
    toWorld[13] = -1.0;
    toWorld[15] = 2.0; // w
    toWorld[1] = 1.0; // x feeds y
    BufferSet set = positionSet();
    set.resize(2);
    vec3f* p = set.getTypedBuffer<vec3f>("Position")->typedData();
    p[0] = vec3f(2.0f, 4.0f, 6.0f);
    p[1] = vec3f(0.0f, 0.0f, 0.0f);
    Fill::transformPositions(set, toWorld);
    EXPECT_EQ(positionsOf(set), (std::vector<vec3f> { { 3.0f, 2.5f, 3.0f }, { 2.0f, -0.5f, 0.0f } }));
}

TEST(VolumeFillMethods, AMissingOrMistypedPositionColumnIsRefused)
{
    const auto octree = ballOctree(3.0f);
    BufferSet none;
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { Fill::fillVolume(octree->getAABB(), octree, matrix44d(), matrix44d(), settingsFor(0), none); },
        "Buffer Position does not exist!");
    BufferSet wrong;
    wrong.addUniqueBuffer<float>("Position", true);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { Fill::fillVolume(octree->getAABB(), octree, matrix44d(), matrix44d(), settingsFor(1), wrong); },
        "Buffer has wrong type!");
}

// --- maximum volume ---

TEST(VolumeFillMaxVolume, ParticleCountOfAMaximumVolume)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::tuple<double, double, std::optional<std::uint64_t>> cases[] = {
        { 0.0625, 1.25e-4, 500u },
        { 2.5, 1.0, 3u }, // halves away from zero
        { 2.49, 1.0, 2u },
        { 0.0, 1.0, 0u },
        { -3.0, 1.0, 0u },
        { 1.0, 0.0, std::nullopt }, // no particle volume (no receiver): no count can be reached
        { inf, 1.0, std::nullopt },
        { nan, 1.0, std::nullopt },
        { 1e30, 1e-10, std::nullopt },
        { 1.8446744073709550e19, 1.0, 18446744073709549568u },
    };
    for (const auto& [volume, particle, count] : cases)
        EXPECT_EQ(Fill::maxVolumeParticleCount(volume, particle), count) << volume << " / " << particle;
}

TEST(VolumeFillMaxVolume, TheJitterIsPerChunkOfTenThousandAndIndependentOfTheThreadCount)
{
    const double spacing = 0.1;
    std::vector<float> one;
    {
        MaxThreadsGuard threads(1);
        one = Fill::maxVolumeJitter(25001, spacing);
    }
    MaxThreadsGuard threads(8);
    const std::vector<float> eight = Fill::maxVolumeJitter(25001, spacing);
    EXPECT_EQ(one, eight);
    // The first draws of the minimal standard generator from state 1: 16807, 282475249.
    const float first = static_cast<float>(((16807.0 - 1.0) / 2147483645.0 * 0.5 - 0.25) * spacing);
    const float second = static_cast<float>(((282475249.0 - 1.0) / 2147483645.0 * 0.5 - 0.25) * spacing);
    for (std::size_t chunk : { 0u, 10000u, 20000u }) {
        EXPECT_EQ(eight[chunk], first) << chunk;
        EXPECT_EQ(eight[chunk + 1], second) << chunk;
    }
    for (float j : eight)
        ASSERT_TRUE(j >= -0.025f && j <= 0.025f) << j;
}

TEST(VolumeFillMaxVolume, HeightsAndOffsetsAreAddedInSinglePrecision)
{
    const vec3f positions[] = { { 0.0f, 0.0f, 1.0f }, { 0.0f, 0.0f, 0.5f }, { 0.0f, 0.0f, 0.2f } };
    const float offsets[] = { -0.25f, 0.25f, 0.0f };
    const Fill::JitteredHeightLess less { positions, offsets };
    EXPECT_FALSE(less(0, 1));
    EXPECT_FALSE(less(1, 0));
    EXPECT_TRUE(less(2, 0));
    EXPECT_FALSE(less(0, 2));
}

TEST(VolumeFillMaxVolume, TrimmingKeepsTheLowestAndWarnsWhenTheVolumeIsNotReached)
{
    // Three layers of four particles, z = 2, 0, 1, with a tag column that must follow its particle.
    auto layered = [] {
        BufferSet set = positionSet();
        auto* tags = set.addUniqueBuffer<unsigned int>("tag", true);
        set.resize(12);
        vec3f* p = set.getTypedBuffer<vec3f>("Position")->typedData();
        for (unsigned int k = 0; k < 12; ++k) {
            p[k] = vec3f(static_cast<float>(k % 4), 0.0f, static_cast<float>((k / 4 + 2) % 3));
            tags->typedData()[k] = k;
        }
        return set;
    };
    struct Case
    {
        std::optional<std::uint64_t> keep;
        std::size_t left;
        bool warned;
    };
    const Case cases[] = { { 12u, 12, false }, { 13u, 12, true }, { std::nullopt, 12, true }, { 0u, 0, false },
        { 4u, 4, false }, { 6u, 6, false } };
    for (const Case& c : cases) {
        BufferSet set = layered();
        const std::vector<vec3f> before = positionsOf(set);
        MessageCapture capture;
        Fill::trimToMaxVolume(set, c.keep, 0.5, QStringLiteral("Block"));
        const std::vector<vec3f> after = positionsOf(set);
        ASSERT_EQ(after.size(), c.left);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_TRUE(capture.contains(QtWarningMsg, notReached(QStringLiteral("Block"))));
        }
        if (c.left == 12) {
            EXPECT_EQ(after, before) << "nothing is reordered";
            continue;
        }
        const unsigned int* tags = set.getTypedBuffer<unsigned int>("tag")->typedData();
        for (std::size_t k = 0; k < after.size(); ++k) {
            EXPECT_EQ(after[k], before[tags[k]]);
            EXPECT_LE(after[k][2], k < 4 ? 0.0f : 1.0f) << "the lowest layer survives whole";
        }
    }
}

TEST(VolumeFillingTrim, KeepsTheParticlesAndOrderOfASortOfTheIndicesByJitteredHeight)
{
    // Offsets repeat every 10000 particles and heights every 10: triples of equal keys, whose order only an
    // identical sequence of comparisons and moves reproduces.
    const std::size_t count = 25000;
    const std::uint64_t keep = 12345;
    const auto block = [count] {
        BufferSet set = positionSet();
        auto* tags = set.addUniqueBuffer<unsigned int>("tag", true);
        set.resize(count);
        vec3f* p = set.getTypedBuffer<vec3f>("Position")->typedData();
        for (std::size_t k = 0; k < count; ++k) {
            p[k] = vec3f(static_cast<float>(k % 7), static_cast<float>(k % 13), 0.5f * static_cast<float>(k % 10));
            tags->typedData()[k] = static_cast<unsigned int>(k);
        }
        return set;
    };
    Sort& sort = InlineSingleton<Sort>::Instance();
    const Sort::SortingMethod previous = sort.sortingMethod;
    for (const Sort::SortingMethod method :
        { Sort::SortingMethod::FullyParallelSort, Sort::SortingMethod::ParallelStableSort }) {
        for (const int threads : { 1, 4 }) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(method) << " at " << threads);
            const MaxThreadsGuard guard(threads);
            sort.sortingMethod = method;
            BufferSet set = block();
            const std::vector<vec3f> before = positionsOf(set);
            const std::vector<float> jitter = Fill::maxVolumeJitter(count, 0.5);
            std::vector<unsigned int> expected(count);
            std::iota(expected.begin(), expected.end(), 0u);
            sort.sort(expected.begin(), expected.end(), static_cast<std::uint32_t>(threads),
                Fill::JitteredHeightLess { before.data(), jitter.data() });
            expected.resize(keep);

            Fill::trimToMaxVolume(set, keep, 0.5, QStringLiteral("Block"));
            ASSERT_EQ(set.numItems(), keep);
            const unsigned int* tags = set.getTypedBuffer<unsigned int>("tag")->typedData();
            EXPECT_EQ(std::vector<unsigned int>(tags, tags + keep), expected);
            const std::vector<vec3f> after = positionsOf(set);
            for (std::size_t k = 0; k < keep; ++k)
                ASSERT_EQ(after[k], before[expected[k]]) << k;
        }
    }
    sort.sortingMethod = previous;
}

// --- the volume source ---

/// A dam-break block: a box source of scale (1, 0.5, 0.25) turned and moved, filled uniformly at spacing 0.05.
struct DamBreak
{
    DamBreak()
    {
        MerixCore::registerCustomQVariantTypes();
        solver.setSpacing(0.05);
        ConnectionSlotInterface::connect_throw(&source.particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
        source.initializeProperties();
        source.setObjectName(QStringLiteral("Dam"));
        source.setSourceSpacing(0.05);
        source.setScale(vec3d(1.0, 0.5, 0.25));
        source.setPosition(vec3d(1.0, 2.0, 3.0));
        source.setOrientationPSI(90.0);
        source.setFillType(VolumeComponent::all);
        source.setProperty("fillMethod", 0);
    }

    std::vector<vec3f> fill()
    {
        matrix44d toLocal;
        matrix44d toWorld;
        AABB box;
        const auto octree = source.volumeComponent().generateVolume(&toLocal, &toWorld, &box);
        EXPECT_TRUE(octree);
        BufferSet& set = *source.particles();
        set.clear();
        source.fillVolumeWithParticles(box, octree, toLocal, toWorld);
        local.clear();
        const std::vector<vec3f> world = positionsOf(set);
        const matrix44d back = toLocal;
        for (const vec3f& p : world) {
            const vec3d q = back * vec3d(p[0], p[1], p[2]);
            local.emplace_back(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
        }
        return world;
    }

    Merix::Test::TestParticleSolver solver;
    VolumeSource source { nullptr };
    std::vector<vec3f> local;
};

/// The lattice index of a local coordinate on the block's lattice from `lowest` in steps of 0.05, or -1.
int latticeIndex(float value, float lowest)
{
    const float steps = (value - lowest) / 0.05f;
    const float nearest = std::round(steps);
    return std::abs(steps - nearest) < 1e-3f ? static_cast<int>(nearest) : -1;
}

TEST(VolumeSourceFilling, ADamBreakBlockIsTheLatticeAroundTheTurnedSource)
{
    DamBreak dam;
    const std::vector<vec3f> world = dam.fill();
    ASSERT_EQ(world.size(), 1000u);
    const auto turn = dam.source.globalOrientation();
    ASSERT_GT(turn.rotatedVector(vec3d(1.0, 0.0, 0.0))[1], 0.99) << "the block is turned";
    std::set<std::tuple<int, int, int>> cells;
    for (std::size_t k = 0; k < world.size(); ++k) {
        const vec3f& p = dam.local[k];
        const int i = latticeIndex(p[0], -0.475f);
        const int j = latticeIndex(p[1], -0.225f);
        const int l = latticeIndex(p[2], -0.1f);
        ASSERT_TRUE(i >= 0 && i < 20 && j >= 0 && j < 10 && l >= 0 && l < 5) << p[0] << " " << p[1] << " " << p[2];
        cells.emplace(i, j, l);
        const vec3d expected = vec3d(1.0, 2.0, 3.0) + turn.rotatedVector(vec3d(p[0], p[1], p[2]));
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(world[k][a], expected[a], 1e-5);
    }
    EXPECT_EQ(cells.size(), 1000u);
}

TEST(VolumeSourceFilling, AMaximumVolumeKeepsTheLowestLayersUnderBothSortingMethods)
{
    Sort& sort = InlineSingleton<Sort>::Instance();
    const Sort::SortingMethod previous = sort.sortingMethod;
    for (Sort::SortingMethod method :
        { Sort::SortingMethod::FullyParallelSort, Sort::SortingMethod::ParallelStableSort }) {
        sort.sortingMethod = method;
        DamBreak dam;
        dam.source.setProperty("useMaxVolume", true);
        dam.source.setProperty("maxVolume", 0.0625);
        MessageCapture capture;
        ASSERT_EQ(dam.fill().size(), 500u);
        std::map<int, int> layers;
        for (const vec3f& p : dam.local)
            ++layers[latticeIndex(p[2], -0.1f)];
        EXPECT_EQ(layers, (std::map<int, int> { { 0, 200 }, { 1, 200 }, { 2, 100 } })) << static_cast<int>(method);
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    }
    sort.sortingMethod = previous;
}

TEST(VolumeSourceFilling, WithoutAReceiverTheMaximumVolumeIsNeverReached)
{
    MerixCore::registerCustomQVariantTypes();
    VolumeSource source(nullptr);
    source.initializeProperties();
    source.setObjectName(QStringLiteral("Loose"));
    source.setSourceSpacing(0.1);
    source.setFillType(VolumeComponent::all);
    source.setProperty("fillMethod", 0);
    source.setProperty("useMaxVolume", true);
    source.setProperty("maxVolume", 0.001);
    matrix44d toLocal;
    matrix44d toWorld;
    AABB box;
    const auto octree = source.volumeComponent().generateVolume(&toLocal, &toWorld, &box);
    ASSERT_TRUE(octree);
    MessageCapture capture;
    source.fillVolumeWithParticles(box, octree, toLocal, toWorld);
    EXPECT_EQ(source.particlesConst()->numItems(), 1000u);
    EXPECT_TRUE(capture.contains(QtWarningMsg, notReached(QStringLiteral("Loose"))));
}

} // namespace VolumeFillingTest
