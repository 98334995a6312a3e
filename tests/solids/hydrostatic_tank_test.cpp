// A two-dimensional liquid column resting in a tank of three wall layers of a solid's boundary particles, stepped
// through the scene handler: no particle is lost or leaves the tank, and the pressures become hydrostatic.

#include "hydrostatic_column/tank_scene.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QtCore/QTemporaryDir>

namespace {

using Merix::Examples::TankLattice;
using Merix::Examples::TankScene;

TEST(HydrostaticTank, ALiquidColumnInABoundaryParticleTankSettlesHydrostatically)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TankLattice lattice; // 10 x 20 particles, spacing 0.1 m
    lattice.shearViscosity = 50.0; // damps the start from the lattice within the two seconds
    TankScene tank(lattice, folder.path());
    ASSERT_EQ(tank.startCount(), 200u);

    std::size_t worstLeak = 0;
    bool countKept = true;
    // Single pressures carry sound waves whose phase at the end depends on the thread count: the check compares
    // the pair pressures averaged over the last half second.
    TankScene::PairPressureAverage average;
    const int steps = tank.runUntil(2.0, [&] {
        countKept = countKept && tank.liquid().getNumParticles() == tank.startCount();
        worstLeak = std::max(worstLeak, tank.leaked());
        if (tank.scene().sceneState().m_time >= 1.5 - 1e-9)
            average.add(tank.pairPressures());
    });
    EXPECT_GT(steps, 0);
    EXPECT_TRUE(countKept);
    EXPECT_EQ(worstLeak, 0u);
    const std::vector<TankScene::PairPressure> pairs = average.means();
    ASSERT_FALSE(pairs.empty());
    for (const TankScene::PairPressure& pair : pairs)
        EXPECT_NEAR(pair.mean, pair.expected, 0.05 * pair.expected);
}

} // namespace
