// A two-dimensional liquid lives in the plane z = 0 of a y-up scene; a "Box" around it samples its faces as sheets
// across z. The liquid sees only the Box's particles in its plane, with volumes summed as that plane's row, so the
// boundary's share of a particle's density next to a wall is the row's, whatever the Box's depth.

#include "core/buffers/buffer_set.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_box.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace LiquidPlaneSolidsTest {

using namespace Merix;
using Math::vec3d;
using Math::vec3f;

constexpr double kSpacing = 0.02;

struct BoundaryParticle
{
    vec3f position;
    float volume;
};

/// Particles the tank starts with besides its block, each with its velocity.
struct Sheet
{
    std::vector<vec3f> positions;
    vec3f velocity { 0.0f, 0.0f, 0.0f };
};

/// A liquid of 8 x 3 particles on the floor of a Box `length` long (0.4 m) and 0.3 m high, `depth` deep along z, in a
/// y-up scene, at the liquid's `spacing`; or, given a `sheet`, those particles alone.
class PlaneTank
{
public:
    PlaneTank(const QString& folder, double depth, bool twoDimensional, const Sheet* sheet = nullptr,
        double spacing = kSpacing, double length = 0.4)
    {
        using namespace Core;
        m_scene = m_handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
        m_scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
        m_liquid = dynamic_cast<MerixSolver*>(m_scene->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Water"), Constants::InitMode::New, 0));
        m_box = dynamic_cast<SphBox*>(
            m_scene->createObject(QStringLiteral("Box"), QStringLiteral("Tank"), Constants::InitMode::New, 0));
        if (!m_liquid || !m_box)
            throw std::runtime_error("The tank's objects could not be created.");
        m_liquid->setSolverDimension(
            twoDimensional ? ParticleSolver::TwoDimensional : ParticleSolver::ThreeDimensional);
        m_liquid->setSpacing(spacing);
        m_box->setScale(vec3d(length, 0.3, depth));
        m_box->setPosition(vec3d(0.0, 0.15, 0.0));
        m_box->updateWorldTransform();

        // As the examples run a splash: particles that would move too far in one step shorten the step.
        m_liquid->setOnCFLViolation(ParticleSolver::AdaptTimestep);

        BufferSet batch;
        BufferSet::TypedBufferRef<vec3f> position;
        batch.addUniqueBuffer<vec3f>("Position", true, &position, vec3f(0.0f, 0.0f, 0.0f));
        BufferSet::TypedBufferRef<vec3f> velocity;
        batch.addUniqueBuffer<vec3f>("Velocity", true, &velocity, vec3f(0.0f, 0.0f, 0.0f));
        if (sheet) {
            batch.resize(sheet->positions.size());
            for (std::size_t i = 0; i < sheet->positions.size(); ++i) {
                position[i] = sheet->positions[i];
                velocity[i] = sheet->velocity;
            }
        } else {
            batch.resize(24);
            std::size_t n = 0;
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 8; ++i)
                    position[n++] = vec3f(
                        static_cast<float>((i - 3.5) * kSpacing), static_cast<float>((j + 0.6) * kSpacing), 0.0f);
        }
        m_liquid->addParticles(batch, false);

        SceneState& state = m_scene->sceneState();
        state.m_isSimulating = true;
        state.m_isRunning = true;
        m_handler.prepareCurrentSceneForSimulation(true);
    }
    ~PlaneTank() { m_handler.finishSimulation(); }
    PlaneTank(const PlaneTank&) = delete;
    PlaneTank& operator=(const PlaneTank&) = delete;

    void step() { m_handler.updateSimAndSynchronizeSceneState(true, {}); }
    double time() const { return m_scene->sceneState().m_time; }
    const vec3f* positions() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    }
    Core::MerixSolver& liquid() { return *m_liquid; }

    /// The Box's particles that the collider holds, in world space, with their volumes.
    std::vector<BoundaryParticle> boundary() const
    {
        std::vector<BoundaryParticle> all;
        for (const std::unique_ptr<Core::UniformRigidSampling>& level : m_box->samplings())
            for (const Core::RigidParticleSubsampling* cell : level->activeSubsamplings()) {
                const vec3f* x = cell->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
                for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
                    all.push_back({ x[i], cell->particleVolumeScale(i) });
            }
        return all;
    }

private:
    Core::SceneHandler m_handler;
    Core::Scene* m_scene = nullptr;
    Core::MerixSolver* m_liquid = nullptr;
    Core::SphBox* m_box = nullptr;
};

/// The boundary's share of the rest density at `point`: Σ V_b W(|point − x_b|) with the liquid's boundary kernel.
double boundaryShare(
    const Core::MerixSolver& liquid, const std::vector<BoundaryParticle>& particles, const vec3f& point)
{
    const auto& kernel = liquid.cubicSplineKernels().boundary();
    double sum = 0.0;
    for (const BoundaryParticle& b : particles)
        sum += static_cast<double>(b.volume) * kernel.radiusAgnosticValue((point - b.position).length());
    return sum;
}

/// The floor's particle nearest to x = 0.
vec3f floorParticleNextToTheMiddle(const std::vector<BoundaryParticle>& particles)
{
    vec3f best(1e9f, 1e9f, 1e9f);
    for (const BoundaryParticle& b : particles)
        if (std::abs(b.position[1]) < 1e-4f && std::abs(b.position[0]) < std::abs(best[0]))
            best = b.position;
    return best;
}

/// The same share of a straight row of particles at the boundary kernel's spacing along x at y = 0, each with the
/// volume one over its own kernel sum along the row.
double rowShare(const Core::MerixSolver& liquid, double height)
{
    const auto& kernel = liquid.cubicSplineKernels().boundary();
    const double r = kernel.spacing();
    double own = 0.0;
    double share = 0.0;
    for (int k = -40; k <= 40; ++k) {
        own += kernel.radiusAgnosticValue(static_cast<float>(std::abs(k) * r));
        share += kernel.radiusAgnosticValue(static_cast<float>(std::hypot(k * r, height)));
    }
    return share / own;
}

TEST(LiquidPlaneSolids, ATwoDimensionalLiquidSeesTheBoxRowInItsPlaneWhateverTheBoxDepth)
{
    for (double depth : { 0.2, 0.06 }) {
        SCOPED_TRACE(depth);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        PlaneTank tank(folder.path(), depth, true);
        tank.step();
        const std::vector<BoundaryParticle> particles = tank.boundary();
        ASSERT_FALSE(particles.empty());
        const double r = tank.liquid().cubicSplineKernels().boundary().spacing();
        for (const BoundaryParticle& b : particles)
            ASSERT_LT(std::abs(b.position[2]), 1e-6 * r) << "a particle off the liquid's plane";
        // Above the floor particle next to the middle of the tank, at the distances the liquid's first layer keeps
        // from the floor.
        const vec3f below = floorParticleNextToTheMiddle(particles);
        for (double distance : { 0.5, 0.55, 0.6 }) {
            const double height = distance * kSpacing;
            EXPECT_NEAR(boundaryShare(tank.liquid(), particles, below + vec3f(0.0f, static_cast<float>(height), 0.0f)),
                rowShare(tank.liquid(), height), 2e-3)
                << distance << " spacings above the floor";
        }
    }
}

TEST(LiquidPlaneSolids, AThreeDimensionalLiquidKeepsTheBoxSheetsAcrossZ)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    PlaneTank tank(folder.path(), 0.2, false);
    tank.step();
    const double r = tank.liquid().cubicSplineKernels().boundary().spacing();
    std::size_t offPlane = 0;
    for (const BoundaryParticle& b : tank.boundary())
        offPlane += std::abs(b.position[2]) < 1e-6 * r ? 0 : 1;
    EXPECT_GT(offPlane, 0u);
}

TEST(LiquidPlaneSolids, TheBoxRowInTheLiquidsPlaneClosesTheCornersBetweenFloorAndWalls)
{
    // A Box's mesh sampling puts its rows across z at cell centres, half a solid spacing either side of the plane,
    // and moves the points next to an edge a little off their row. With the plane's row kept at the edge of the
    // window (world z in [-s/2, s/2)), those points fell out: the walls' row began 1.5 solid spacings above the
    // floor's, and a sheet running along the floor left the tank through the hole.
    struct Case
    {
        double spacing;
        double length;
        double depth;
    };
    // The last is the validation program's dam-break tank at 25 particles across the column.
    const Case cases[] = { { kSpacing, 0.4, 0.2 }, { kSpacing, 0.4, 0.06 }, { 0.004, 0.5, 0.04 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "spacing " << c.spacing << ", depth " << c.depth);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        PlaneTank tank(folder.path(), c.depth, true, nullptr, c.spacing, c.length);
        tank.step();
        const std::vector<BoundaryParticle> particles = tank.boundary();
        const double r = tank.liquid().cubicSplineKernels().boundary().spacing();
        const auto nearest = [&](const vec3f& point) {
            double best = 1e9;
            for (const BoundaryParticle& b : particles)
                best = std::min(best, static_cast<double>((point - b.position).length()));
            return best;
        };
        // Along the floor and up each wall within three liquid spacings of a corner: in a row at spacing r no
        // point lies further than r / 2 from a particle.
        const auto half = static_cast<float>(0.5 * c.length);
        for (const float side : { -1.0f, 1.0f }) {
            double floor = 0.0;
            double wall = 0.0;
            for (int k = 0; k <= 60; ++k) {
                const auto t = static_cast<float>(k * 0.05 * c.spacing);
                floor = std::max(floor, nearest(vec3f(side * (half - t), 0.0f, 0.0f)));
                wall = std::max(wall, nearest(vec3f(side * half, t, 0.0f)));
            }
            EXPECT_LE(floor / r, 0.55) << "along the floor, corner at x = " << side * half;
            EXPECT_LE(wall / r, 0.55) << "up the wall at x = " << side * half;
        }
    }
}

TEST(LiquidPlaneSolids, ASheetRunningAlongTheFloorIntoACornerStaysInTheTank)
{
    // The sheet one particle thick that a dam break's front spreads along the floor, running into the far wall at
    // the front's speed: it reached the wall 0.4 spacings above the floor's particles, under the walls' lowest one,
    // and left through the corner.
    struct Case
    {
        const char* name;
        int count;
        float height;
        float speed;
    };
    const Case cases[] = {
        { "six particles 0.3 spacings up at 2.5 m/s", 6, 0.3f, 2.5f },
        { "six particles 0.4 spacings up at 2.5 m/s", 6, 0.4f, 2.5f },
        { "twelve particles 0.4 spacings up at 3 m/s", 12, 0.4f, 3.0f },
        { "twelve particles 0.3 spacings up at 2 m/s", 12, 0.3f, 2.0f },
    };
    // The validation program's dam-break tank at 25 particles across the column.
    const double s = 0.004;
    const double half = 0.25;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sheet sheet;
        for (int i = 0; i < c.count; ++i)
            sheet.positions.emplace_back(
                static_cast<float>(half - 3.0 * s - i * s), static_cast<float>(c.height * s), 0.0f);
        sheet.velocity = vec3f(c.speed, 0.0f, 0.0f);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        PlaneTank tank(folder.path(), 0.04, true, &sheet, s, 2.0 * half);
        std::size_t outside = 0;
        while (tank.time() < 0.05 - 1e-9) {
            tank.step();
            const vec3f* x = tank.positions();
            std::size_t now = 0;
            for (std::size_t i = 0; i < tank.liquid().getNumParticles(); ++i)
                now += std::abs(x[i][0]) > half + 0.25 * s || x[i][1] < -0.25 * s ? 1 : 0;
            outside = std::max(outside, now);
        }
        EXPECT_EQ(outside, 0u);
        EXPECT_EQ(tank.liquid().getNumParticles(), sheet.positions.size());
    }
}

} // namespace LiquidPlaneSolidsTest
