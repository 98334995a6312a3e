// The renderer's surface-particle pass on lattice liquids: which particles are culled, the field weights and
// adaptive radii, noise frames, the tree annotation, agreement across thread counts and chunkings, and the
// refusal of liquids with unusable columns.

#include "common/message_capture.h"
#include "core/objects/material.h"
#include "core/parallel/omp_wrappers.h"
#include "core/rendering/surface_material.h"
#include "core/spatial/particle_bvh.h"
#include "fluid_surface_test_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>

using namespace Merix::Core;
using namespace Merix::Test::FluidSurface;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace {

using PositionKey = std::tuple<long, long, long>;

PositionKey keyOf(const vec3f& p)
{
    return { std::lround(p[0] / kLatticeSpacing), std::lround(p[1] / kLatticeSpacing),
        std::lround(p[2] / kLatticeSpacing) };
}

float nodeBound(const BVHNode* node)
{
    return std::bit_cast<float>(node->m_userData);
}

/// The number after "Culled non-surface particles" in the last such information message.
long culledCount(const MessageCapture& capture)
{
    long count = -1;
    for (const QString& text : capture.texts(QtInfoMsg))
        if (text.startsWith(QStringLiteral("Culled non-surface particles ")))
            count = text.section(QLatin1Char(' '), 3, 3).toLong();
    return count;
}

struct SurfaceParticles : FluidSurfaceScene
{
    ParticleSolver* ball = nullptr;

    void addBall()
    {
        ball = addLiquid("Liquid", kLatticeSpacing, latticeBall(kLatticeSpacing, 10.0f * kLatticeSpacing));
    }
    const MerixRenderer::FluidData& record() const { return renderer->fluidRecords().front(); }
};

TEST_F(SurfaceParticles, CullsTheBallsInteriorAndKeepsEveryParticleWithoutAFullLatticeNeighbourhood)
{
    addBall();
    renderer->setProperty("consoleDebug", true);
    const float radius2 = (1.6f * kLatticeSpacing) * (1.6f * kLatticeSpacing);
    struct Case
    {
        int minNeighbors;
        bool interiorCulled;
    };
    for (const Case c : { Case { 20, true }, Case { 1000, false } }) {
        SCOPED_TRACE(c.minNeighbors);
        renderer->setProperty("minNeighborCountForCulling", c.minNeighbors);
        MessageCapture capture;
        build();
        ASSERT_EQ(renderer->fluidRecords().size(), 1u);
        const std::size_t n = ball->getNumParticles();
        const vec3f* x = positions(ball);
        const float* r2 = record().squaredRadii;
        std::map<PositionKey, std::size_t> lattice;
        for (std::size_t i = 0; i < n; ++i)
            lattice[keyOf(x[i])] = i;

        long zeros = 0;
        int deep = 0;
        int exposed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            zeros += r2[i] == 0.0f ? 1 : 0;
            const float depth = 10.0f * kLatticeSpacing - x[i].length();
            if (depth > 2.0f * kLatticeSpacing + 1e-4f) {
                ++deep;
                EXPECT_FLOAT_EQ(r2[i], c.interiorCulled ? 0.0f : radius2) << "deep particle " << i;
            }
            const auto [a, b, k] = keyOf(x[i]);
            const bool full = lattice.count({ a + 1, b, k }) && lattice.count({ a - 1, b, k })
                && lattice.count({ a, b + 1, k }) && lattice.count({ a, b - 1, k }) && lattice.count({ a, b, k + 1 })
                && lattice.count({ a, b, k - 1 });
            if (!full) {
                ++exposed;
                EXPECT_FLOAT_EQ(r2[i], radius2) << "particle at the surface " << i;
            }
            EXPECT_GT(record().volumeScales[i], 0.0f);
        }
        EXPECT_GT(deep, 1000);
        EXPECT_GT(exposed, 500);
        EXPECT_EQ(culledCount(capture), zeros);
        if (!c.interiorCulled) {
            EXPECT_EQ(zeros, 0);
        }

        // Below every flagged node lie culled particles only; the root has surface particles below it.
        const ParticleBVH& tree = *record().particleTree;
        EXPECT_EQ(tree.root()->m_mask & 1u, 0u);
        int flaggedLeaves = 0;
        ParticleBVH::postOrderTraversal(
            tree.root(),
            [&](const BVHNode* node) {
                if (node->isInner() || !(node->m_mask & 1u))
                    return;
                ++flaggedLeaves;
                for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                    EXPECT_EQ(r2[i], 0.0f);
            },
            [](const BVHNode*) { return true; });
        EXPECT_EQ(flaggedLeaves > 0, c.interiorCulled);
        EXPECT_FLOAT_EQ(nodeBound(tree.root()), record().surfaceRadius * record().surfaceRadius);
    }
}

TEST_F(SurfaceParticles, AnInvisibleParticleIsCulledWithoutRadiusOrWeightAndKeepsItsLeafMates)
{
    addBall();
    renderer->setProperty("consoleDebug", true);
    build();
    const ParticleBVH& tree = *record().particleTree;
    // A leaf of the interior, all culled before.
    const BVHNode* interior = nullptr;
    ParticleBVH::postOrderTraversal(
        tree.root(),
        [&](const BVHNode* node) {
            if (!interior && !node->isInner() && node->numElements() > 1 && (node->m_mask & 1u))
                interior = node;
        },
        [](const BVHNode*) { return true; });
    ASSERT_NE(interior, nullptr);
    const std::uint32_t hidden = interior->m_begin;
    auto* colors = column<Color32>(ball, "Color");
    colors[hidden] = Color32(colors[hidden].red(), colors[hidden].green(), colors[hidden].blue(), 0);

    MessageCapture capture;
    renderer->identifySurfaceParticles();
    EXPECT_EQ(record().squaredRadii[hidden], 0.0f);
    EXPECT_EQ(record().volumeScales[hidden], 0.0f);
    for (std::uint32_t i = interior->m_begin + 1; i < interior->m_end; ++i) {
        EXPECT_GT(record().squaredRadii[i], 0.0f) << i;
        EXPECT_GT(record().volumeScales[i], 0.0f) << i;
    }
    EXPECT_EQ(interior->m_mask & 1u, 0u);
    long zeros = 0;
    for (std::size_t i = 0; i < ball->getNumParticles(); ++i)
        zeros += record().squaredRadii[i] == 0.0f ? 1 : 0;
    EXPECT_EQ(culledCount(capture), zeros);
}

TEST_F(SurfaceParticles, AnIsolatedParticleWeighsPiWithTheDensityCorrectionAndOneAdaptively)
{
    ParticleSolver* drop = addLiquid("Drop", kLatticeSpacing, { vec3f(0, 0, 0) });
    struct Case
    {
        MerixRenderer::SdfMethod method;
        float volumeScale;
    };
    for (const Case c :
        { Case { MerixRenderer::ZB_DensityCorrected, 3.14159265f }, Case { MerixRenderer::Density_Adaptive, 1.0f } }) {
        SCOPED_TRACE(c.method);
        renderer->setProperty("sdfMethod", static_cast<int>(c.method));
        build();
        ASSERT_EQ(renderer->fluidRecords().size(), 1u);
        EXPECT_NEAR(column<float>(drop, "rendererVolumeScale")[0], c.volumeScale, 1e-5f);
        EXPECT_FLOAT_EQ(
            column<float>(drop, "squaredParticleRadiusBuffer")[0], (1.6f * kLatticeSpacing) * (1.6f * kLatticeSpacing));
        if (c.method == MerixRenderer::Density_Adaptive) {
            // Alone, the particle is below the lower density bound: its kernel radius is 1.5 spacings.
            const float h = 1.5f * kLatticeSpacing;
            EXPECT_NEAR(column<float>(drop, "squaredInverseKernelRadius")[0], 1.0f / (h * h), 1e-2f);
            EXPECT_NEAR(nodeBound(record().particleTree->root()), h * h, 1e-9f);
        }
    }
}

TEST_F(SurfaceParticles, NoiseFramesTurnTheAxesOntoTheGradientAndStraightUpOrDownIsTheIdentity)
{
    // A slab three particles thick: its top and bottom faces have vertical gradients.
    std::vector<vec3f> slab;
    for (int i = -6; i <= 6; ++i)
        for (int j = -6; j <= 6; ++j)
            for (int k = 0; k < 3; ++k)
                slab.emplace_back(i * kLatticeSpacing, j * kLatticeSpacing, k * kLatticeSpacing);
    ParticleSolver* liquid = addLiquid("Slab", kLatticeSpacing, slab);
    auto* material = make<SurfaceMaterial>("Surface material", "Water");
    material->setProperty("noiseAmplitudeMultiplier", 1.0);
    ConnectionSlotInterface::connect(&liquid->materialInputSlot(), &material->materialOutputSlot());
    build();
    ASSERT_TRUE(record().tangentFrames);
    const vec3f* x = positions(liquid);
    const vec3f* t = column<vec3f>(liquid, "rendererTangent");
    const vec3f* b = column<vec3f>(liquid, "rendererBitangent");
    const float* strength = column<float>(liquid, "noiseStrength");
    ASSERT_TRUE(t && b && strength);
    int faces = 0;
    int edges = 0;
    for (std::size_t i = 0; i < liquid->getNumParticles(); ++i) {
        const bool centre = std::abs(x[i][0]) < 0.5f * kLatticeSpacing && std::abs(x[i][1]) < 0.5f * kLatticeSpacing;
        if (centre && x[i][2] != kLatticeSpacing) {
            ++faces;
            EXPECT_GT(strength[i], 0.0f);
            EXPECT_NEAR(t[i][0], 1.0f, 1e-5f);
            EXPECT_NEAR(t[i][2], 0.0f, 1e-5f);
            EXPECT_NEAR(b[i][1], 1.0f, 1e-5f);
            EXPECT_NEAR(b[i][2], 0.0f, 1e-5f);
        }
        // A particle in the middle of a side face: the frame's z axis points along ±x.
        if (std::abs(std::abs(x[i][0]) - 6.0f * kLatticeSpacing) < 1e-4f && std::abs(x[i][1]) < 0.5f * kLatticeSpacing
            && x[i][2] == kLatticeSpacing) {
            ++edges;
            ASSERT_GT(strength[i], 0.0f);
            const vec3f z = vec3f::crossProduct(t[i], b[i]);
            EXPECT_NEAR(std::abs(z[0]), 1.0f, 1e-4f);
            EXPECT_NEAR(t[i].dot(b[i]), 0.0f, 1e-5f);
        }
        EXPECT_LE(strength[i], 1.0f);
    }
    EXPECT_EQ(faces, 2);
    EXPECT_EQ(edges, 2);
}

TEST_F(SurfaceParticles, OneAndSeveralThreadsAndAnyChunkingAgree)
{
    addBall();
    for (const MerixRenderer::SdfMethod method :
        { MerixRenderer::ZB_DensityCorrected, MerixRenderer::Density_Adaptive }) {
        SCOPED_TRACE(method);
        renderer->setProperty("sdfMethod", static_cast<int>(method));
        build();
        ParticleBVH& tree = *renderer->fluidRecords().front().particleTree;
        const std::size_t n = ball->getNumParticles();
        struct Run
        {
            int threads;
            float ratio;
        };
        std::vector<std::vector<float>> scales;
        std::vector<std::vector<float>> radii;
        const int before = Merix::Core::OMP::get_max_threads();
        for (const Run run : { Run { 1, 1.0f }, Run { 4, 1.0f }, Run { 4, 40.0f } }) {
            Merix::Core::OMP::set_num_threads(run.threads);
            // Another chunk size each time, so that pairs move between the inside and the across-chunk queries.
            tree.m_nodeChunkSize = -2;
            tree.setupNodeChunkCache(run.ratio, 0);
            renderer->identifySurfaceParticles();
            const MerixRenderer::FluidData& data = renderer->fluidRecords().front();
            scales.emplace_back(data.volumeScales, data.volumeScales + n);
            radii.emplace_back(data.squaredRadii, data.squaredRadii + n);
            if (method == MerixRenderer::Density_Adaptive)
                radii.back().insert(
                    radii.back().end(), data.squaredInverseKernelRadii, data.squaredInverseKernelRadii + n);
        }
        Merix::Core::OMP::set_num_threads(before);
        for (std::size_t r = 1; r < scales.size(); ++r) {
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_NEAR(scales[r][i], scales[0][i], 1e-5f * scales[0][i]) << r << " " << i;
            for (std::size_t i = 0; i < radii[0].size(); ++i)
                ASSERT_NEAR(radii[r][i], radii[0][i], 1e-5f * radii[0][i]) << r << " " << i;
        }
    }
}

TEST_F(SurfaceParticles, AnEmptyLeafIsFlaggedAllCulledWithBoundZeroAdaptively)
{
    addBall();
    for (const MerixRenderer::SdfMethod method :
        { MerixRenderer::ZB_DensityCorrected, MerixRenderer::Density_Adaptive }) {
        SCOPED_TRACE(method);
        renderer->setProperty("sdfMethod", static_cast<int>(method));
        build();
        ParticleBVH& tree = *renderer->fluidRecords().front().particleTree;
        // Few large chunks: a leaf of the surface lies well below the chunk size.
        tree.m_nodeChunkSize = -2;
        tree.setupNodeChunkCache(1.0f / static_cast<float>(Merix::Core::OMP::get_max_threads()), 0);
        BVHNode* leaf = nullptr;
        ParticleBVH::postOrderTraversal(
            tree.root(),
            [&](BVHNode* node) {
                if (!leaf && !node->isInner() && node->numElements() > 1 && !(node->m_mask & 1u))
                    leaf = node;
            },
            [](const BVHNode*) { return true; });
        ASSERT_NE(leaf, nullptr);
        const std::uint32_t end = leaf->m_end;
        leaf->m_end = leaf->m_begin;
        renderer->identifySurfaceParticles();
        EXPECT_EQ(leaf->m_mask, 1u);
        if (method == MerixRenderer::Density_Adaptive) {
            EXPECT_EQ(nodeBound(leaf), 0.0f);
        }
        leaf->m_end = end;
    }
}

TEST_F(SurfaceParticles, AGroupLiquidWithoutUsableColoursIsRefusedBeforeAnyParallelWork)
{
    // Two resolution levels with one material render as one group under the adaptive method.
    ParticleSolver* coarse = addLiquid("Coarse", kLatticeSpacing, latticeBall(kLatticeSpacing, 4.0f * kLatticeSpacing));
    std::vector<vec3f> finePoints = latticeBall(0.5f * kLatticeSpacing, 2.0f * kLatticeSpacing);
    for (vec3f& p : finePoints)
        p = p + vec3f(0.1f, 0.0f, 0.0f);
    ParticleSolver* fine = addLiquid("Fine", 0.5f * kLatticeSpacing, finePoints);
    ConnectionSlotInterface::connect(&fine->fluidRefinementInputSlot(), &coarse->fluidRefinementOutputSlot());
    renderer->setProperty("sdfMethod", static_cast<int>(MerixRenderer::Density_Adaptive));
    build();
    ASSERT_EQ(renderer->fluidGroups().size(), 1u);
    ASSERT_EQ(renderer->fluidGroups()[0]->size(), 2u);

    struct Case
    {
        bool wrongType;
        const char* message;
    };
    for (const Case c : { Case { false, "Buffer Color does not exist!" }, Case { true, "Buffer has wrong type!" } }) {
        SCOPED_TRACE(c.message);
        BufferSet& particles = fine->particleColumns();
        if (BufferSet::AbstractBuffer* colors = particles.findBuffer("Color"))
            particles.removeBuffer(colors);
        if (c.wrongType)
            particles.addUniqueBuffer<float>("Color", false, nullptr, 0.0f);
        MessageCapture capture;
        try {
            renderer->identifySurfaceParticles();
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.message)));
        if (BufferSet::AbstractBuffer* colors = particles.findBuffer("Color"))
            particles.removeBuffer(colors);
    }
}

} // namespace
