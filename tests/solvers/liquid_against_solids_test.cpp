// The main liquid against a "Box" tank, run through the scene handler as a host runs a scene: a block dropped into
// the tank stays inside its walls, which the Box samples as one layer of boundary particles.

#include "core/buffers/buffer_set.h"
#include "core/fields/gravity.h"
#include "core/scene/scene.h"
#include "core/scene/scene_handler.h"
#include "core/scene/scene_state.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/utility/file_path.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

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
        m_liquid->setSpacing(tank.spacing);
        m_liquid->setRestDensity(kRestDensity);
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
        batch.resize(static_cast<std::size_t>(tank.cells[0] * tank.cells[1] * tank.cells[2]));
        const double h = tank.spacing;
        std::size_t n = 0;
        for (int k = 0; k < tank.cells[2]; ++k)
            for (int j = 0; j < tank.cells[1]; ++j)
                for (int i = 0; i < tank.cells[0]; ++i)
                    position[n++] = vec3f(static_cast<float>((i + 0.5 - 0.5 * tank.cells[0]) * h),
                        static_cast<float>((j + 0.5 - 0.5 * tank.cells[1]) * h),
                        static_cast<float>(tank.lift + (k + 0.5) * h));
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

} // namespace LiquidAgainstSolidsTest
