// The main liquid against a "Box" tank, run through the scene handler as a host runs a scene. The Box samples each
// wall as one layer of boundary particles, which the liquid sees backed by a second, virtual layer behind it: a
// block placed flush against the walls starts at rest, a block dropped into the tank stays inside its walls, and a
// lone particle thrown at the floor is stopped before the floor's particles.

#include "common/columns_by_id.h"
#include "common/lane_width_scope.h"
#include "core/buffers/buffer_set.h"
#include "core/fields/gravity.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"
#include "core/utility/math/cpu_features.h"
#include "core/utility/math/lane_width.h"
#include "core/utility/math/matrix.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace LiquidAgainstSolidsTest {

using namespace Merix;
using Math::vec3d;
using Math::vec3f;

constexpr double kRestDensity = 1000.0;
constexpr double kGravity = 9.81;

/// A liquid block of `cells` lattice places at `spacing` in a "Box" whose inner faces are `inner` wide (x, y) and
/// `height` high, floor at z = 0; the block's lowest layer starts `lift` above the floor, centred over it.
struct BoxTank
{
    int cells[3] = { 6, 6, 6 };
    double spacing = 0.02;
    double inner[2] = { 0.2, 0.2 };
    double height = 1.0;
    double lift = 0.0;
    /// One more particle, on its own, at `lonePosition` moving at `loneVelocity`.
    bool lone = false;
    vec3f lonePosition { 0.0f, 0.0f, 0.0f };
    vec3f loneVelocity { 0.0f, 0.0f, 0.0f };
    /// The "DFV/DIP" solver instead of the density-invariant one.
    bool divergenceFree = false;
    /// The scene's own thread count; 0 keeps the process default.
    int threads = 0;
};

class BoxTankScene
{
public:
    BoxTankScene(const BoxTank& tank, const QString& folder)
        : m_tank(tank)
    {
        using namespace Core;
        m_scene = m_handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
        m_liquid = dynamic_cast<MerixSolver*>(m_scene->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Water"), Constants::InitMode::New, 0));
        auto* box = dynamic_cast<SphRigid*>(
            m_scene->createObject(QStringLiteral("Box"), QStringLiteral("Tank"), Constants::InitMode::New, 0));
        Gravity* gravity = nullptr;
        for (const auto& entry : m_scene->nodes())
            if (!gravity)
                gravity = dynamic_cast<Gravity*>(entry.second);
        if (!gravity)
            gravity = dynamic_cast<Gravity*>(
                m_scene->createObject(QStringLiteral("Gravity"), {}, Constants::InitMode::New, 0));
        if (!m_liquid || !box || !gravity)
            throw std::runtime_error("The tank's objects could not be created.");
        m_box = box;
        m_liquid->setSpacing(tank.spacing);
        m_liquid->setRestDensity(kRestDensity);
        if (tank.divergenceFree)
            m_liquid->setSolverType(MerixSolver::MerixDFVDIP);
        if (tank.threads > 0) {
            m_scene->setIndividualNrOfThreads(true);
            m_scene->setThreads(tank.threads);
        }
        // As the examples run a splash: particles that would move too far in one step shorten the step.
        m_liquid->setOnCFLViolation(ParticleSolver::AdaptTimestep);
        gravity->setGravity(vec3d(0.0, 0.0, -kGravity));
        // A new "Box" stands on its own y axis, turned to the scene's z axis: its scale is (width, height, depth).
        box->setScale(vec3d(tank.inner[0], tank.height, tank.inner[1]));
        box->setPosition(vec3d(0.0, 0.0, 0.5 * tank.height));
        box->updateWorldTransform();

        BufferSet batch;
        BufferSet::TypedBufferRef<vec3f> position;
        batch.addUniqueBuffer<vec3f>("Position", true, &position, vec3f(0.0f, 0.0f, 0.0f));
        BufferSet::TypedBufferRef<vec3f> velocity;
        batch.addUniqueBuffer<vec3f>("Velocity", true, &velocity, vec3f(0.0f, 0.0f, 0.0f));
        const std::size_t block = static_cast<std::size_t>(tank.cells[0] * tank.cells[1] * tank.cells[2]);
        batch.resize(block + (tank.lone ? 1u : 0u));
        const double h = tank.spacing;
        std::size_t n = 0;
        for (int k = 0; k < tank.cells[2]; ++k)
            for (int j = 0; j < tank.cells[1]; ++j)
                for (int i = 0; i < tank.cells[0]; ++i)
                    position[n++] = vec3f(static_cast<float>((i + 0.5 - 0.5 * tank.cells[0]) * h),
                        static_cast<float>((j + 0.5 - 0.5 * tank.cells[1]) * h),
                        static_cast<float>(tank.lift + (k + 0.5) * h));
        if (tank.lone) {
            position[n] = tank.lonePosition;
            velocity[n] = tank.loneVelocity;
        }
        m_liquid->addParticles(batch, false);

        SceneState& state = m_scene->sceneState();
        state.m_isSimulating = true;
        state.m_isRunning = true;
        m_handler.prepareCurrentSceneForSimulation(true);
        m_startCount = m_liquid->getNumParticles();
    }
    ~BoxTankScene() { m_handler.finishSimulation(); }
    BoxTankScene(const BoxTankScene&) = delete;
    BoxTankScene& operator=(const BoxTankScene&) = delete;

    void step() { m_handler.updateSimAndSynchronizeSceneState(true, {}); }
    double time() const { return m_scene->sceneState().m_time; }
    std::size_t count() const { return m_liquid->getNumParticles(); }
    std::size_t startCount() const { return m_startCount; }

    const vec3f* positions() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    }
    const vec3f* velocities() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
    }
    const float* pressures() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<float>("Pressure")->typedData();
    }
    double largestPressure() const
    {
        const float* p = pressures();
        double largest = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            largest = std::max(largest, static_cast<double>(p[i]));
        return largest;
    }
    /// Kinetic energy over the particles' mass.
    double kineticEnergyPerMass() const
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            sum += 0.5 * static_cast<double>(velocities()[i].squaredLength());
        return sum;
    }
    /// Potential energy above the floor over the particles' mass.
    double potentialEnergyPerMass() const
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            sum += kGravity * static_cast<double>(positions()[i][2]);
        return sum;
    }
    Core::SphRigid& box() const { return *m_box; }
    Core::SceneHandler& handler() { return m_handler; }
    Core::MerixSolver& liquid() const { return *m_liquid; }
    /// Particles whose centre lies past an inner face by more than `tolerance` (or is not finite); the tank is
    /// open at the top.
    std::size_t outside(double tolerance) const
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count(); ++i) {
            const vec3f p = positions()[i];
            const bool in = std::abs(p[0]) <= 0.5 * m_tank.inner[0] + tolerance
                && std::abs(p[1]) <= 0.5 * m_tank.inner[1] + tolerance && p[2] >= -tolerance;
            n += in ? 0 : 1;
        }
        return n;
    }

private:
    BoxTank m_tank;
    Core::SceneHandler m_handler;
    Core::Scene* m_scene = nullptr;
    Core::MerixSolver* m_liquid = nullptr;
    Core::SphRigid* m_box = nullptr;
    std::size_t m_startCount = 0;
};

TEST(LiquidAgainstSolids, ABlockDroppedIntoABoxStaysInsideItsWalls)
{
    // At the impact the block's lower edges spread in a sheet one particle thick along the floor at several m/s and
    // run up the walls. Those particles have few neighbours, so only the walls' own share of their density can
    // stop them: a wall of one layer that stands for too little volume lets them slide through the edge between
    // floor and wall (16 of these 216 particles left the tank within 0.04 s of the impact when each wall particle
    // counted with its lattice volume).
    struct Case
    {
        const char* name;
        BoxTank tank;
        double seconds;
    };
    const Case cases[] = {
        { "a 6 x 6 x 6 block falling 0.4 m", BoxTank { { 6, 6, 6 }, 0.02, { 0.2, 0.2 }, 1.0, 0.4 }, 0.4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        BoxTankScene scene(c.tank, folder.path());
        ASSERT_EQ(scene.startCount(), static_cast<std::size_t>(c.tank.cells[0] * c.tank.cells[1] * c.tank.cells[2]));
        std::size_t outside = 0;
        double outsideSince = -1.0;
        while (scene.time() < c.seconds - 1e-9) {
            scene.step();
            const std::size_t now = scene.outside(0.25 * c.tank.spacing);
            if (now > outside && outsideSince < 0.0)
                outsideSince = scene.time();
            outside = std::max(outside, now);
        }
        EXPECT_EQ(outside, 0u) << "first outside at " << outsideSince << " s";
        EXPECT_EQ(scene.count(), scene.startCount());
    }
}

TEST(LiquidAgainstSolids, EveryWallParticleOfABoxHasTheNormalOfItsWall)
{
    // The layer behind a wall lies along each particle's normal; a particle without one (or with one along the
    // wall) would have no layer behind it, or one in front of the liquid resting against the wall.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const BoxTank tank { { 2, 2, 2 }, 0.02, { 0.1, 0.14 }, 0.12, 0.0 };
    BoxTankScene scene(tank, folder.path());
    Core::SphRigid& box = scene.box();
    ASSERT_TRUE(box.backsWallWithVirtualLayer());
    // The Box's frame: (width, height, depth), the floor at the bottom of its y axis.
    const float half[3] = { 0.5f * static_cast<float>(tank.inner[0]), 0.5f * static_cast<float>(tank.height),
        0.5f * static_cast<float>(tank.inner[1]) };
    std::size_t checked = 0;
    for (std::size_t c = 0; c < box.getNumParticleChunks(); ++c) {
        const Core::ParticleProvider::ParticleChunk chunk = box.getParticleChunk(c);
        const auto* cell = static_cast<const Core::RigidParticleSubsampling*>(chunk.array);
        const Core::VirtualWallLayer layer = Core::VirtualWallLayer::of(*cell, 0.01f, 3);
        ASSERT_TRUE(layer) << "cell " << c;
        EXPECT_TRUE(Core::VirtualWallLayer::of(*cell, 0.01f, 2)) << "a two-dimensional liquid sees the layer too";
        EXPECT_FALSE(Core::VirtualWallLayer::of(*cell, 0.01f, 1)) << "a one-dimensional liquid sees none";
        const vec3f* x = cell->objectSpacePositions();
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            SCOPED_TRACE(testing::Message() << "particle at " << x[i][0] << ", " << x[i][1] << ", " << x[i][2]);
            const vec3f n = layer.normalAt(x[i]);
            int axis = 0;
            for (int k = 1; k < 3; ++k)
                if (std::abs(n[k]) > std::abs(n[axis]))
                    axis = k;
            ASSERT_FLOAT_EQ(n.length(), 1.0f);
            EXPECT_FLOAT_EQ(std::abs(n[axis]), 1.0f);
            // On the wall that axis is normal to (the floor is the bottom one), within a quarter of the walls'
            // spacing: rows near a corner are spread to meet it and end a little off the other wall's plane.
            EXPECT_NEAR(axis == 1 ? -x[i][1] : std::abs(x[i][axis]), half[axis], 0.125f * tank.spacing);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

TEST(LiquidAgainstSolids, AWallsSampleAndItsLayerPartnerGiveThePressureOfTheOnePairTermsBitForBit)
{
    // The forces on solids sum a backed wall's sample and its partner behind it in one pass over the pair and skip
    // both past the boundary kernel's support. Every pair of the liquid and the Box after two steps gives the sum of
    // the one-pair pressure terms of the sample and of its partner, in that order, bit for bit.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const BoxTank tank { { 4, 4, 4 }, 0.02, { 0.1, 0.14 }, 0.12, 0.0 };
    BoxTankScene scene(tank, folder.path());
    scene.step();
    scene.step();
    const Core::MerixSolver& liquid = scene.liquid();
    Core::SphRigid& box = scene.box();
    // At rest the particles lie farther from the floor's samples than the layer's depth short of the boundary
    // kernel's support, where the partners add nothing: the block is lowered to within a third of the liquid's
    // spacing of them (the pressures of the steps kept), so that the partners of the floor's samples count.
    auto* x = const_cast<vec3f*>(scene.positions());
    for (std::size_t i = 0; i < scene.count(); ++i)
        x[i][2] -= static_cast<float>(0.45 * tank.spacing);
    const vec3f still(0.0f, 0.0f, 0.0f);
    std::size_t reached = 0;
    std::size_t partners = 0;
    for (std::size_t c = 0; c < box.getNumParticleChunks(); ++c) {
        const Core::ParticleProvider::ParticleChunk chunk = box.getParticleChunk(c);
        const auto* cell = static_cast<const Core::RigidParticleSubsampling*>(chunk.array);
        const Core::VirtualWallLayer layer
            = Core::VirtualWallLayer::of(*cell, static_cast<float>(liquid.rigidSpacing()), liquid.dimensionExponent());
        ASSERT_TRUE(layer);
        const float areaFactor = cell->fluidAreaFactor(liquid);
        const Core::SphLiquidSolver::RigidForceTerms terms = liquid.rigidForceTerms(*cell, areaFactor);
        const vec3f* samples = cell->positionRef().data();
        for (auto j = static_cast<std::uint32_t>(chunk.begin); j < chunk.end; ++j) {
            for (std::uint32_t i = 0; i < scene.count(); ++i) {
                vec3f pressure(0.0f, 0.0f, 0.0f);
                vec3f friction(0.0f, 0.0f, 0.0f);
                vec3f adhesion(0.0f, 0.0f, 0.0f);
                liquid.computeRigidForce(terms, j, &still, i, layer, pressure, friction, adhesion);
                const vec3f d = x[i] - samples[j];
                const auto weight = static_cast<float>(static_cast<double>(cell->particleVolumeScale(j))
                    * liquid.samplingCorrection() * static_cast<double>(areaFactor));
                const float counted = weight * layer.m_volumeFactor;
                vec3f expected(0.0f, 0.0f, 0.0f);
                expected += liquid.computeRigidPressureForce(i, counted, d, d.length());
                float share = 0.0f;
                const vec3f behind = layer.partner(j, d, share);
                const vec3f partner = share > 0.0f
                    ? liquid.computeRigidPressureForce(i, counted * share, behind, behind.length())
                    : vec3f(0.0f, 0.0f, 0.0f);
                expected += partner;
                ASSERT_EQ(pressure, expected) << "sample " << j << " of cell " << c << ", particle " << i;
                reached += expected != vec3f(0.0f, 0.0f, 0.0f) ? 1 : 0;
                partners += partner != vec3f(0.0f, 0.0f, 0.0f) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(reached, 10u);
    EXPECT_GT(partners, 10u);
}

TEST(LiquidAgainstSolids, ABlockFlushAgainstTheFloorAndWallsOfABoxStartsAtRest)
{
    // The block's first centres lie half a spacing from the walls' particles, where a liquid resting against a
    // wall lies. Walls whose particles counted with more than their lattice volume pushed such a block apart on its
    // first step (220 rho g H in the validation program's 8 x 16 x 8 column) and threw its corners up.
    const BoxTank tank { { 6, 6, 6 }, 0.02, { 0.12, 0.12 }, 0.3, 0.0 };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    BoxTankScene scene(tank, folder.path());
    const double height = tank.cells[2] * tank.spacing;
    const double rhoGH = kRestDensity * kGravity * height;
    scene.step();
    EXPECT_LE(scene.largestPressure(), 1.5 * rhoGH);
    // Potential energy above the floor is what the block could turn into motion. An over-dense first layer
    // throws the block apart within a few steps (63 % of it as kinetic energy in the validation program's column).
    // Later the block settles with about 1 % (0.8 % in the validation program's column), which that program holds.
    const double potential = scene.potentialEnergyPerMass();
    double kinetic = 0.0;
    while (scene.time() < 0.05 - 1e-9) {
        scene.step();
        kinetic = std::max(kinetic, scene.kineticEnergyPerMass());
    }
    EXPECT_LT(kinetic, 0.01 * potential);
    while (scene.time() < 0.3 - 1e-9)
        scene.step();
    EXPECT_EQ(scene.outside(0.25 * tank.spacing), 0u);
    EXPECT_EQ(scene.count(), scene.startCount());
}

TEST(LiquidAgainstSolids, AColumnFlushInABoxHoldsHydrostaticPressures)
{
    // A wall's samples stand for the liquid beyond it, whose pressure grows with depth. Counted with the particle's
    // own pressure only, the walls held the particles beside them up less than the liquid would, so the whole
    // column needed a steeper pressure: 6 to 20 % above rho g d in the validation program's 8 x 16 x 8 column.
    const BoxTank tank { { 6, 6, 12 }, 0.02, { 0.12, 0.12 }, 0.5, 0.0 };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    BoxTankScene scene(tank, folder.path());
    const double top = (tank.cells[2] - 0.5) * tank.spacing;
    while (scene.time() < 0.3 - 1e-9)
        scene.step();
    // Layers 2 to 8 from the floor, averaged over the rest of the run: below the free surface's last layers.
    const std::size_t perLayer = static_cast<std::size_t>(tank.cells[0] * tank.cells[1]);
    double measured = 0.0;
    double expected = 0.0;
    while (scene.time() < 0.4 - 1e-9) {
        scene.step();
        const vec3f* x = scene.positions();
        const float* p = scene.pressures();
        std::vector<std::size_t> order(scene.count());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [x](std::size_t l, std::size_t r) { return x[l][2] < x[r][2]; });
        for (std::size_t k = 2 * perLayer; k < 9 * perLayer; ++k) {
            measured += p[order[k]];
            expected += kRestDensity * kGravity * (top + 0.5 * tank.spacing - x[order[k]][2]);
        }
    }
    EXPECT_NEAR(measured / expected, 1.0, 0.03);
    EXPECT_EQ(scene.outside(0.25 * tank.spacing), 0u);
}

TEST(LiquidAgainstSolids, ALoneParticleThrownAtTheFloorIsStoppedBeforeTheFloorsParticles)
{
    // The sheet one particle thick that a falling block spreads along the floor has too few liquid neighbours for
    // the clamped density to rise above the rest density, unless the wall's share does it before the particle reaches
    // the floor's particles: the layer behind the floor makes that share grow as the particle comes closer than
    // half a spacing. A particle at 2.5 m/s reached the floor's plane and slid through the edge into a wall before.
    struct Case
    {
        const char* name;
        vec3f velocity;
    };
    const Case cases[] = {
        { "straight down", vec3f(0.0f, 0.0f, -2.5f) },
        { "diagonally into an edge", vec3f(1.8f, 0.0f, -1.8f) },
        { "diagonally into a corner", vec3f(1.5f, 1.5f, -1.5f) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxTank tank { { 0, 0, 0 }, 0.02, { 0.1, 0.1 }, 0.3, 0.0 };
        tank.lone = true;
        tank.lonePosition = vec3f(0.0f, 0.0f, 0.03f);
        tank.loneVelocity = c.velocity;
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        BoxTankScene scene(tank, folder.path());
        double lowest = 1.0;
        while (scene.time() < 0.1 - 1e-9) {
            scene.step();
            for (std::size_t i = 0; i < scene.count(); ++i)
                lowest = std::min(lowest, static_cast<double>(scene.positions()[i][2]));
        }
        EXPECT_GT(lowest, 0.0);
        EXPECT_EQ(scene.outside(0.0), 0u);
        EXPECT_EQ(scene.count(), scene.startCount());
    }
}

TEST(LiquidAgainstSolids, EightAndFourLanesComputeTheSameColumnsBitForBit)
{
    // The eight-lane forms of the pressure and divergence iterations, the system assembly, the quality cohesion's
    // liquid and boundary kernels and the pair queries of the neighbour search must give the four-lane bits. A
    // block of 7 x 6 x 5 (leaves and neighbour lists of every length) dropped 3 cm into the box (it meets the floor
    // after 0.078 s) and run past the impact, with the walls 1 cm away, by both solvers, once in each width; every
    // column is compared item by item.
    if (!Math::processorRunsAvx2())
        GTEST_SKIP() << "the processor has no AVX2: only the four-lane forms run here";
    for (const bool divergenceFree : { false, true }) {
        SCOPED_TRACE(divergenceFree ? "DFV/DIP" : "density invariant");
        std::map<std::string, std::string> columns[2];
        std::size_t steps[2] = { 0, 0 };
        for (int run = 0; run < 2; ++run) {
            const Merix::Test::LaneWidthScope lanes(run == 0 ? Math::LaneWidth::Four : Math::LaneWidth::Eight);
            ASSERT_EQ(Math::eightLaneLoops(), run == 1);
            BoxTank tank { { 7, 6, 5 }, 0.02, { 0.16, 0.14 }, 0.3, 0.03 };
            tank.divergenceFree = divergenceFree;
            tank.threads = 1;
            QTemporaryDir folder;
            ASSERT_TRUE(folder.isValid());
            BoxTankScene scene(tank, folder.path());
            // The defaults run the quality cohesion in a pass of its own, with its own tree search.
            ASSERT_EQ(scene.liquid().cohesionModel(), Core::SphLiquidSolver::CohesionModel::PotentialForce);
            ASSERT_EQ(scene.liquid().cohesionPerformanceMode(), Core::SphLiquidSolver::PerformanceMode::Quality);
            while (scene.time() < 0.09 - 1e-9) {
                scene.step();
                ++steps[run];
            }
            columns[run] = Merix::Test::plainColumnsById(*scene.liquid().particlesConst());
        }
        EXPECT_EQ(steps[0], steps[1]);
        ASSERT_FALSE(columns[0].empty());
        for (const auto& [name, bytes] : columns[0]) {
            const auto other = columns[1].find(name);
            ASSERT_NE(other, columns[1].end()) << name;
            EXPECT_TRUE(bytes == other->second) << "column " << name << " differs";
        }
        EXPECT_EQ(columns[0].size(), columns[1].size());
    }
}

TEST(LiquidAgainstSolids, TwoTanksRunFromTwoThreadsAtOnceGiveTheColumnsOfTheirRunsAlone)
{
    // A host drives the handlers of two scenes from two threads at once. The process runs one scene's work at a
    // time: every step takes the engine's turn of its scene, or a thread holds it over its whole run and the other
    // scene waits for that run. Every column of both liquids, by particle ID, and the time reached are those of the
    // scene run alone, in every repetition (the steps of the two scenes once interleaved shared the pools of their
    // neighbour lists and crashed).
    BoxTank tanks[2] = { BoxTank { { 6, 6, 6 }, 0.02, { 0.2, 0.2 }, 1.0, 0.1 },
        BoxTank { { 5, 4, 3 }, 0.025, { 0.16, 0.14 }, 0.5, 0.05 } };
    for (BoxTank& tank : tanks)
        tank.threads = 2;
    constexpr int kSteps = 8;
    struct Outcome
    {
        std::map<std::string, std::string> columns;
        double time = 0.0;
    };
    const auto run = [](BoxTankScene& scene, bool wholeRun, std::string& error) {
        try {
            std::optional<ParallelUtils::EngineTurn> turn;
            if (wholeRun)
                turn.emplace(scene.handler().engineTurn());
            for (int i = 0; i < kSteps; ++i)
                scene.step();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    const auto outcomeOf = [](BoxTankScene& scene) {
        return Outcome { Merix::Test::plainColumnsById(*scene.liquid().particlesConst()), scene.time() };
    };
    Outcome alone[2];
    for (int i = 0; i < 2; ++i) {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        BoxTankScene scene(tanks[i], folder.path());
        std::string error;
        run(scene, false, error);
        ASSERT_EQ(error, "");
        alone[i] = outcomeOf(scene);
        ASSERT_FALSE(alone[i].columns.empty());
    }
    for (const bool wholeRun : { false, true }) {
        for (int repetition = 0; repetition < 3; ++repetition) {
            SCOPED_TRACE(std::string(wholeRun ? "whole runs" : "steps") + ", repetition " + std::to_string(repetition));
            QTemporaryDir folders[2];
            std::unique_ptr<BoxTankScene> scenes[2];
            for (int i = 0; i < 2; ++i)
                scenes[i] = std::make_unique<BoxTankScene>(tanks[i], folders[i].path());
            std::string errors[2];
            std::thread threads[2];
            for (int i = 0; i < 2; ++i)
                threads[i] = std::thread(run, std::ref(*scenes[i]), wholeRun, std::ref(errors[i]));
            for (std::thread& thread : threads)
                thread.join();
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(i == 0 ? "first tank" : "second tank");
                EXPECT_EQ(errors[i], "");
                const Outcome outcome = outcomeOf(*scenes[i]);
                EXPECT_EQ(outcome.time, alone[i].time);
                ASSERT_EQ(outcome.columns.size(), alone[i].columns.size());
                for (const auto& [name, bytes] : alone[i].columns)
                    EXPECT_TRUE(outcome.columns.at(name) == bytes) << "column " << name << " differs";
            }
        }
    }
}

} // namespace LiquidAgainstSolidsTest
