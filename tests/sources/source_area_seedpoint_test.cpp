#include "core/sources/source_area_seedpoint.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/scene/scene.h"
#include "core/solids/bullet_pointers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/sources/area_source.h"
#include "core/sources/seed_point.h"
#include "core/timing/scene_state.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"

#include "solvers/solver_scene_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec2f;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

constexpr float kGridTolerance = 1e-5f;

/// A solid of one closed cuboid, outside any scene.
class WallSolid : public SphRigid
{
public:
    explicit WallSolid(const AABB& box)
    {
        IndexedTriMesh mesh;
        MeshGenerator::addCuboidToMesh(&mesh, box);
        setTriMesh(mesh);
    }
};

/// A square duct along y: inner x in [cx - hx, cx + hx], z in [-hz, hz], walls 0.1 thick, y in [-1, 1].
struct Duct
{
    float cx = 0.0f;
    float hx = 0.52f;
    float hz = 0.32f;

    std::vector<AABB> walls() const
    {
        const float t = 0.1f;
        return { AABB(vec3f(cx - hx - t, -1.0f, -hz - t), vec3f(cx - hx, 1.0f, hz + t)),
            AABB(vec3f(cx + hx, -1.0f, -hz - t), vec3f(cx + hx + t, 1.0f, hz + t)),
            AABB(vec3f(cx - hx - t, -1.0f, -hz - t), vec3f(cx + hx + t, 1.0f, -hz)),
            AABB(vec3f(cx - hx - t, -1.0f, hz), vec3f(cx + hx + t, 1.0f, hz + t)) };
    }
    /// The free distance of (x, z) to the nearest inner wall, negative outside the channel.
    float clearance(float x, float z) const { return std::min(hx - std::abs(x - cx), hz - std::abs(z)); }
};

struct SeedpointScene
{
    SeedpointScene() { scene.setInitialized(); }

    /// A seed-point source of spacing 0.1 in the Y-up frame, its area recomputed whenever something changed.
    AreaSource* source(const vec3d& scale)
    {
        auto* made = dynamic_cast<AreaSource*>(
            scene.createObject(QStringLiteral("Area source"), QStringLiteral("Src"), Constants::InitMode::New, 0));
        made->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 0.0));
        made->syncWithWorldTransform();
        made->setAreaType(AreaSource::Seedpoint);
        made->setStaticSourceArea(false);
        made->setSourceSpacing(0.1);
        made->setScale(scale);
        return made;
    }
    WallSolid& wall(AreaSource* target, const AABB& box)
    {
        solids.push_back(std::make_unique<WallSolid>(box));
        ConnectionSlotInterface::connect_throw(
            &solids.back()->triangleMeshOutputSlot(), &target->rigidConnection().slot());
        return *solids.back();
    }
    void duct(AreaSource* target, const Duct& d)
    {
        for (const AABB& box : d.walls())
            wall(target, box);
    }
    SeedPoint* seed(AreaSource* target, const vec3d& position)
    {
        Node* node = managed.root.findManager(QStringLiteral("Point"))->createObject(QStringLiteral("Point"), {});
        managed.enter(node);
        auto* point = dynamic_cast<SeedPoint*>(node);
        point->initialize(Constants::InitMode::New);
        ConnectionSlotInterface::connect_throw(&point->seedPointOutputSlot(), &target->seedPointInputSlot());
        point->setPosition(position);
        return point;
    }

    Merix::Test::SolverScene solvers;
    Merix::Test::ManagedScene& managed = solvers.managed;
    Scene& scene = managed.scene;
    std::vector<std::unique_ptr<WallSolid>> solids;
};

PlanarSeedpointArea& area(AreaSource* source)
{
    return *dynamic_cast<PlanarSeedpointArea*>(source->sourceArea());
}

std::vector<vec3f> cached(const CachedParticleSourceArea& a)
{
    const vec3f* p = const_cast<BufferSet&>(a.cachedParticles()).positions().data();
    return std::vector<vec3f>(p, p + a.cachedParticles().numItems());
}

/// The points (x0 + i·0.1, 0, z0 + k·0.1) of an nx × nz grid that pass `keep`, ordered for comparison.
std::vector<vec3f> gridPoints(float x0, float z0, int nx, int nz, const std::function<bool(float, float)>& keep)
{
    std::vector<vec3f> points;
    for (int i = 0; i < nx; ++i)
        for (int k = 0; k < nz; ++k) {
            const auto x = static_cast<float>(x0 + i * 0.1);
            const auto z = static_cast<float>(z0 + k * 0.1);
            if (keep(x, z))
                points.emplace_back(x, 0.0f, z);
        }
    return points;
}

bool lexLess(const vec3f& a, const vec3f& b)
{
    return std::tie(a[0], a[1], a[2]) < std::tie(b[0], b[1], b[2]);
}

/// Sorts both lists and compares them point by point within the grid tolerance.
void expectSamePoints(std::vector<vec3f> actual, std::vector<vec3f> expected, const char* what)
{
    std::sort(actual.begin(), actual.end(), lexLess);
    std::sort(expected.begin(), expected.end(), lexLess);
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[i][c], expected[i][c], kGridTolerance) << what << ", point " << i;
}

} // namespace

TEST(SeedpointArea, WithoutSolidsTheWholeInnerRectangleEmitsOnTheSpacingGrid)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(1.0, 1.0, 0.5));
    PlanarSeedpointArea& a = area(source);
    a.updateArea(nullptr);

    const std::vector<vec3f> layer = cached(a);
    expectSamePoints(layer, gridPoints(-0.45f, -0.2f, 10, 5, [](float, float) { return true; }), "layer");
    EXPECT_EQ(a.getNumParticlesPerLayer(), 50.0);
    EXPECT_NEAR(a.getSourceArea(), 0.5, 1e-6) << "(X - b) / b is whole: the area is X · Z";
    EXPECT_TRUE(a.backplaneOnlyPoints().empty()) << "k = 1: every fine point is emitted";

    BufferSet released;
    released.addUniqueBuffer<vec3f>("Position", true, nullptr, vec3f(9.0f, 9.0f, 9.0f));
    released.resize(2);
    a.releaseParticleLayer(&released);
    ASSERT_EQ(released.numItems(), 52u) << "appended after what the set held";
    const vec3f* p = released.positions().data();
    EXPECT_EQ(p[1], vec3f(9.0f, 9.0f, 9.0f));
    EXPECT_TRUE(std::equal(layer.begin(), layer.end(), p + 2)) << "in cache order";

    // The random sample picks cache item min(floor(n · u.x), n - 1).
    for (const auto& [u, index] : std::vector<std::pair<float, std::size_t>> {
             { 0.0f, 0 }, { 0.5f, 25 }, { 0.9999f, 49 }, { 1.0f, 49 }, { 7.0f, 49 }, { -0.5f, 0 } })
        EXPECT_EQ(a.getRandomAreaSample(vec2f(u, 0.3f)), layer[index]) << "u.x = " << u;
}

TEST(SeedpointArea, AnEmptyCacheSamplesTheSourceCentre)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(1.0, 1.0, 0.5));
    PlanarSeedpointArea& a = area(source);
    ASSERT_EQ(a.getNumParticlesPerLayer(), 0.0) << "not computed yet";
    for (const float u : { 0.0f, 0.5f, 1.0f })
        EXPECT_EQ(a.getRandomAreaSample(vec2f(u, u)), vec3f(0.0f, 0.0f, 0.0f));
    BufferSet released;
    released.addUniqueBuffer<vec3f>("Position", true);
    a.releaseParticleLayer(&released);
    EXPECT_EQ(released.numItems(), 0u);
}

TEST(SeedpointArea, AcrossAChannelOnlyItsSectionEmitsClearOfTheWalls)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(2.0, 1.5, 1.0));
    const Duct duct;
    s.duct(source, duct);
    PlanarSeedpointArea& a = area(source);
    a.updateArea(nullptr);

    const std::vector<vec3f> layer = cached(a);
    for (const vec3f& p : layer)
        EXPECT_GT(duct.clearance(p[0], p[2]), 0.99f * 0.1f) << p[0] << ", " << p[2];
    expectSamePoints(layer,
        gridPoints(-0.95f, -0.45f, 20, 10, [&](float x, float z) { return duct.clearance(x, z) > 0.099f; }),
        "emitted: the channel's points clear of its walls");

    std::vector<vec3f> all = layer;
    all.insert(all.end(), a.backplaneOnlyPoints().begin(), a.backplaneOnlyPoints().end());
    expectSamePoints(all,
        gridPoints(-0.95f, -0.45f, 20, 10, [&](float x, float z) { return duct.clearance(x, z) > 0.0f; }),
        "backplane: every fine point of the section");
    // Rows in the channel: 10 at 0.1 wide; each spans the section's 0.64 (z).
    EXPECT_NEAR(a.getSourceArea(), 10 * 0.1 * 0.64, 1e-4) << "the section's area, walls not counted";

    const auto layerWith = [&duct](int threads) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        SeedpointScene other;
        AreaSource* again = other.source(vec3d(2.0, 1.5, 1.0));
        other.duct(again, duct);
        area(again).updateArea(nullptr);
        return std::make_pair(cached(area(again)), area(again).backplaneOnlyPoints());
    };
    EXPECT_EQ(layerWith(1), layerWith(3)) << "the same points in the same order for any number of threads";
}

TEST(SeedpointArea, SeedPointsChooseWhichChannelsEmit)
{
    const Duct left { -0.5f, 0.27f, 0.32f };
    const Duct right { 0.5f, 0.27f, 0.32f };
    struct Case
    {
        const char* name;
        std::vector<vec3d> seeds;
        bool inLeft;
        bool inRight;
    };
    for (const Case& c : std::vector<Case> { { "left seed", { vec3d(-0.5, 0.0, 0.0) }, true, false },
             { "right seed", { vec3d(0.48, 0.0, 0.05) }, false, true },
             { "both", { vec3d(-0.5, 0.0, 0.0), vec3d(0.5, 0.0, 0.0) }, true, true } }) {
        SeedpointScene s;
        AreaSource* source = s.source(vec3d(2.0, 1.5, 1.0));
        s.duct(source, left);
        s.duct(source, right);
        for (const vec3d& seed : c.seeds)
            s.seed(source, seed);
        area(source).updateArea(nullptr);
        expectSamePoints(cached(area(source)),
            gridPoints(-0.95f, -0.45f, 20, 10,
                [&](float x, float z) {
                    return (c.inLeft && left.clearance(x, z) > 0.099f) || (c.inRight && right.clearance(x, z) > 0.099f);
                }),
            c.name);
    }
}

TEST(SeedpointArea, ANewComputationNeedsAChangeAndMarksTheBackplane)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(2.0, 1.5, 1.0));
    SphRigid* backplane = source->backPlane();
    ASSERT_NE(backplane, nullptr);
    const Duct duct;
    s.duct(source, duct);
    PlanarSeedpointArea& a = area(source);
    a.updateArea(backplane);
    EXPECT_TRUE(backplane->isParticleSamplingDirty());
    const std::vector<vec3f> first = cached(a);
    const double firstArea = a.getSourceArea();

    backplane->setDirtyParticleSampling(false);
    Merix::Test::MessageCapture capture;
    source->setProperty("consoleDebug", true);
    a.updateArea(backplane);
    EXPECT_FALSE(backplane->isParticleSamplingDirty()) << "nothing changed";
    EXPECT_EQ(cached(a), first);
    EXPECT_EQ(a.getSourceArea(), firstArea);
    EXPECT_FALSE(capture.contains(QtInfoMsg, QStringLiteral("Updating cached source particles!")));

    // Narrowing the channel: its left wall moves in by 0.2.
    s.solids.front()->setPosition(vec3d(0.2, 0.0, 0.0));
    a.updateArea(backplane);
    EXPECT_TRUE(backplane->isParticleSamplingDirty());
    EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("Updating cached source particles!")));
    EXPECT_LT(cached(a).size(), first.size());

    // A static area waits for the next simulation start, whatever moved.
    source->setStaticSourceArea(true);
    const std::size_t narrowed = cached(a).size();
    s.solids.front()->setPosition(vec3d(0.0, 0.0, 0.0));
    a.updateArea(backplane);
    EXPECT_EQ(cached(a).size(), narrowed);
    a.prepareForSimulation();
    a.updateArea(backplane);
    EXPECT_EQ(cached(a).size(), first.size());
}

TEST(SeedpointArea, AScaleBelowTheBoundarySpacingEmitsNothingWithAWarning)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(1.0, 1.0, 0.5));
    PlanarSeedpointArea& a = area(source);
    a.updateArea(nullptr);
    ASSERT_EQ(a.getNumParticlesPerLayer(), 50.0);

    Merix::Test::MessageCapture capture;
    source->setScale(vec3d(1.0, 1.0, 0.05));
    a.updateArea(nullptr);
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, QStringLiteral("Src: Scale of area source is too small to generate any particles!")));
    EXPECT_EQ(a.getNumParticlesPerLayer(), 0.0);
    EXPECT_EQ(a.getSourceArea(), 0.0) << "an empty cache has no area";
    EXPECT_TRUE(a.backplaneOnlyPoints().empty());
}

TEST(SeedpointArea, AnOddRowFailsOnTheCallingThreadAfterEveryRowRan)
{
    const Merix::Test::MaxThreadsGuard threads(4);
    PlanarSeedpointArea::RowSampling grid;
    grid.boundarySpacing = 0.1;
    grid.clearanceSpacing = 0.1;
    grid.origin = vec3f(-0.45f, 0.0f, -0.2f);
    grid.firstColumn = 0.0f;
    grid.lastColumn = 4.0f;
    std::vector<RLEVolume::HitList> rows(10);
    for (RLEVolume::HitList& row : rows) {
        row.push_back(RLEVolume::RayHit { -0.05f, 0u });
        row.push_back(RLEVolume::RayHit { 0.45f, 0u });
    }
    std::vector<PlanarSeedpointArea::CachedParticle> out;
    EXPECT_NEAR(PlanarSeedpointArea::sampleRows(rows.data(), rows.size(), nullptr, 0, nullptr, grid, out), 0.5, 1e-6);
    EXPECT_EQ(out.size(), 50u);

    rows[6].push_back(RLEVolume::RayHit { 0.5f, 0u });
    Merix::Test::MessageCapture capture;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { PlanarSeedpointArea::sampleRows(rows.data(), rows.size(), nullptr, 0, nullptr, grid, out); },
        "RLE volume is ambiguous!");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u) << "reported once, not per thread";
}

TEST(SeedpointArea, TheBackplaneColumnMustBeAVec3fColumnOfThatName)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(1.0, 1.0, 0.5));
    PlanarSeedpointArea& a = area(source);
    a.updateArea(nullptr);
    BufferSet missing;
    missing.addUniqueBuffer<vec3f>("Position", true);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { a.fillBackplaneBufferSet(&missing, "objectSpacePosition"); },
        "Buffer objectSpacePosition does not exist!");
    BufferSet wrong;
    wrong.addUniqueBuffer<float>("objectSpacePosition", true);
    wrong.resize(3);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { a.fillBackplaneBufferSet(&wrong, "objectSpacePosition"); }, "Buffer has wrong type!");
    EXPECT_EQ(wrong.numItems(), 3u) << "a refused set keeps its items";
}

// Backplane.

TEST(AreaSourceBackplane, WithoutASourceItHasNoParticlesAndNoError)
{
    SphAreaSourceBackplane backplane(nullptr);
    Merix::Test::MessageCapture capture;
    backplane.setDirtyParticleSampling(true);
    backplane.regenerateParticles(false);
    EXPECT_EQ(backplane.getNumParticles(), 0u);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_EQ(backplane.getScriptedVelocityForNearbyFluidParticles(vec3f(1.0f, 2.0f, 3.0f)), vec3f(0.0f, 0.0f, 0.0f));

    backplane.setScale(vec3d(3.0, 0.5, 2.0));
    EXPECT_EQ(backplane.volume(), 1.0) << "whatever the scale";
    EXPECT_FALSE(backplane.serializeParticleSamplingToDisk());
    EXPECT_FALSE(backplane.rigidTypeSupportsLazySampling());
    EXPECT_FALSE(backplane.createMeshForGeometry());
    const BulletPointers shape = backplane.computeBulletCollisionShape();
    EXPECT_NE(shape.m_shape, nullptr);
    EXPECT_TRUE(shape.m_childShapes.empty());
}

TEST(AreaSourceBackplane, ItsParticlesAreTheCacheThenTheBackplaneOnlyPoints)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(2.0, 1.5, 1.0));
    auto* backplane = dynamic_cast<SphAreaSourceBackplane*>(source->backPlane());
    ASSERT_NE(backplane, nullptr);
    s.duct(source, Duct {});
    PlanarSeedpointArea& a = area(source);
    a.updateArea(backplane);
    ASSERT_FALSE(a.backplaneOnlyPoints().empty()) << "the walls leave points near them to the backplane";

    ASSERT_TRUE(backplane->regenerateParticles(false));
    const std::vector<vec3f> layer = cached(a);
    const std::size_t n = layer.size() + a.backplaneOnlyPoints().size();
    ASSERT_EQ(backplane->getNumParticles(), n);
    const vec3f* object = backplane->singularSubsampling(false)->objectSpacePositions();
    EXPECT_TRUE(std::equal(layer.begin(), layer.end(), object));
    EXPECT_TRUE(std::equal(a.backplaneOnlyPoints().begin(), a.backplaneOnlyPoints().end(), object + layer.size()));

    // The scripted velocity is the source's emission velocity there.
    for (const vec3f& p : { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.3f, -0.1f, 0.2f) })
        EXPECT_EQ(backplane->getScriptedVelocityForNearbyFluidParticles(p),
            source->pointVelocity(p, vec3f(0.0f, 0.0f, 0.0f)));
}

TEST(AreaSourceBackplane, AnotherAreaIsRefused)
{
    SeedpointScene s;
    AreaSource* source = s.source(vec3d(1.0, 1.0, 1.0));
    source->setAreaType(AreaSource::Rectangle);
    SphAreaSourceBackplane backplane(nullptr);
    ConnectionSlotInterface::connect_throw(&source->transformOutputSlot(), &backplane.transformInputSlot());
    backplane.ensureHasSingleSubsampling();
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { backplane.generateBoundaryParticles(); },
        "SphAreaSourceBackplane is only compatible with CachedParticleSourceArea!");

    EXPECT_EQ(source->backplanePointProvider(), nullptr);

    // A transform parent that is no area source is no error: the sampling stays dirty.
    ConnectionSlotInterface::disconnect(&source->transformOutputSlot(), &backplane.transformInputSlot());
    Spatial plain;
    ConnectionSlotInterface::connect_throw(&plain.transformOutputSlot(), &backplane.transformInputSlot());
    Merix::Test::MessageCapture capture;
    backplane.generateBoundaryParticles();
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_TRUE(backplane.isParticleSamplingDirty()) << "retried at the next regeneration";
}

TEST(SeedpointArea, TheFinestLiquidSetsTheFineGridAndEveryKthPointEmits)
{
    // A liquid without boundary gap halves its boundary spacing; a refined liquid lends its own.
    for (const bool refined : { false, true }) {
        SeedpointScene s;
        auto* liquid = dynamic_cast<SphLiquidSolver*>(s.scene.createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        ASSERT_NE(liquid, nullptr);
        liquid->setSpacing(0.1);
        if (refined) {
            auto* fine = dynamic_cast<SphLiquidSolver*>(s.scene.createObject(
                QStringLiteral("Merix Solver"), QStringLiteral("Fine"), Constants::InitMode::New, 0));
            ConnectionSlotInterface::connect_throw(
                &liquid->fluidRefinementOutputSlot(), &fine->fluidRefinementInputSlot());
            fine->setSpacing(0.05);
            fine->setNoBoundaryGap(false);
            liquid->setNoBoundaryGap(false);
            liquid->setSpacing(0.1);
            ASSERT_EQ(fine->spacing(), 0.05);
        } else {
            liquid->setNoBoundaryGap(true);
        }
        AreaSource* source = s.source(vec3d(1.0, 1.0, 0.5));
        if (source->receiver() != liquid)
            ConnectionSlotInterface::connect_throw(
                &source->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
        source->setSourceSpacing(0.1);
        PlanarSeedpointArea& a = area(source);
        a.updateArea(nullptr);

        expectSamePoints(cached(a), gridPoints(-0.475f, -0.225f, 10, 5, [](float, float) { return true; }),
            refined ? "refined: every second point of the 0.05 grid" : "no gap: every second point of the 0.05 grid");
        EXPECT_EQ(a.backplaneOnlyPoints().size(), 20u * 10u - 50u) << "the rest of the fine grid";
        EXPECT_NEAR(a.getSourceArea(), 0.5, 1e-6);

        // A step releases one copy of the cache into the liquid.
        SceneState& state = s.scene.sceneState();
        state.m_timeStep = 0.01;
        state.m_isSimulating = true;
        const std::size_t before = liquid->getNumParticles();
        source->update(state, state.m_timeStep);
        EXPECT_EQ(liquid->getNumParticles() - before, 50u);
    }
}
