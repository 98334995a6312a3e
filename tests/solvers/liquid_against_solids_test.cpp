// The main liquid against a "Box" tank, run through the scene handler as a host runs a scene: a block placed flush
// against the walls starts at rest.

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
#include <stdexcept>
#include <vector>

namespace LiquidAgainstSolidsTest {

using namespace Merix;
using Math::vec3d;
using Math::vec3f;

constexpr double kRestDensity = 1000.0;
constexpr double kGravity = 9.81;

/// A liquid block of `cells` lattice places at spacing `spacing` in a "Box" whose inner faces are `inner` wide
/// (x, y) and `height` high, floor at z = 0; the block's lowest layer starts `lift` above the floor.
struct BoxTank
{
    int cells[3] = { 6, 6, 6 };
    double spacing = 0.02;
    double inner[2] = { 0.12, 0.12 };
    double height = 0.3;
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
                    position[n++] = vec3f(static_cast<float>(-0.5 * tank.inner[0] + (i + 0.5) * h),
                        static_cast<float>(-0.5 * tank.inner[1] + (j + 0.5) * h),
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
    double largestPressure() const
    {
        const float* p = m_liquid->particlesConst()->getTypedBuffer<float>("Pressure")->typedData();
        return count() ? static_cast<double>(*std::max_element(p, p + count())) : 0.0;
    }
    double particleMass() const { return kRestDensity * std::pow(m_tank.spacing, 3); }
    double kineticEnergy() const
    {
        const vec3f* v = m_liquid->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
        double sum = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            sum += static_cast<double>(v[i].dot(v[i]));
        return 0.5 * particleMass() * sum;
    }
    /// Potential energy above the floor.
    double potentialEnergy() const
    {
        const vec3f* x = positions();
        double sum = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            sum += static_cast<double>(x[i][2]);
        return particleMass() * kGravity * sum;
    }
    /// Mean height of the block's top layer: the particles ranked highest, as many as a layer holds.
    double surfaceHeight() const
    {
        std::vector<float> z(count());
        for (std::size_t i = 0; i < z.size(); ++i)
            z[i] = positions()[i][2];
        const auto layer = static_cast<std::size_t>(m_tank.cells[0] * m_tank.cells[1]);
        std::sort(z.begin(), z.end());
        double sum = 0.0;
        for (std::size_t i = z.size() - layer; i < z.size(); ++i)
            sum += z[i];
        return sum / static_cast<double>(layer);
    }
    double highest() const
    {
        double top = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            top = std::max(top, static_cast<double>(positions()[i][2]));
        return top;
    }
    /// Particles whose centre lies past an inner face by more than `tolerance` (or is not finite).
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

TEST(LiquidAgainstSolids, ABlockFlushAgainstTheWallsStartsAtRest)
{
    struct Case
    {
        const char* name;
        BoxTank tank;
    };
    // The first centres lie half a spacing from the wall particles, which the Box samples on its inner faces: the
    // block fills the tank's interior exactly.
    const Case cases[] = {
        { "a cube of 8 x 8 x 8", BoxTank { { 8, 8, 8 }, 0.02, { 0.16, 0.16 }, 0.3, 0.0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        BoxTankScene scene(c.tank, folder.path());
        ASSERT_EQ(scene.startCount(), static_cast<std::size_t>(c.tank.cells[0] * c.tank.cells[1] * c.tank.cells[2]));
        const double h = c.tank.spacing;
        const double column = c.tank.cells[2] * h;
        scene.step();
        // The pressure a placement that is not at rest needs to push its layers apart is many times ρ·g·H.
        EXPECT_LE(scene.largestPressure(), 1.5 * kRestDensity * kGravity * column);
        const double potential = scene.potentialEnergy();
        const double surface = scene.surfaceHeight();
        EXPECT_NEAR(surface, column - 0.5 * h, 0.1 * h);
        double kinetic = 0.0;
        double moved = 0.0;
        std::size_t outside = 0;
        while (scene.time() < 0.5 - 1e-9) {
            scene.step();
            kinetic = std::max(kinetic, scene.kineticEnergy());
            moved = std::max(moved, std::abs(scene.surfaceHeight() - surface));
            outside = std::max(outside, scene.outside(0.0));
        }
        EXPECT_LT(kinetic, 0.01 * potential);
        EXPECT_LT(moved, 0.1 * h);
        EXPECT_EQ(outside, 0u);
        EXPECT_EQ(scene.count(), scene.startCount());
    }
}

} // namespace LiquidAgainstSolidsTest
