// A liquid column at rest in a closed tank: 20 x 20 x 40 particles of the main liquid, spacing 0.01 m, in walls of
// three layers of boundary particles, run two seconds through the scene handler. Prints the step count, the
// particles that left the tank and the largest error of the mean pressure of a pair of layers against ρ0·g·d, each
// pair's pressure averaged over the last half second; fails when a particle was lost or leaked or a pair misses
// ρ0·g·d by more than 5 % of it and by more than ρ0·g·s/2 (d is measured from a free surface the particles place
// only to about half a spacing s, an offset whose share of ρ0·g·d grows towards the top). The scene is written to
// the folder given as the first argument ("hydrostatic_column_output" in the current folder when none is given); a
// second argument sets the simulated seconds.

#include "hydrostatic_column/tank_scene.h"

#include "core/parallel/executable_settings.h"
#include "core/parallel/wait_policy.h"
#include "core/scene/merix_core.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication app(argc, argv);
    Merix::Core::MerixCore::registerCustomQVariantTypes();
    // Threads as the machine (or OMP_NUM_THREADS) allows, bound to cores as in a host.
    Merix::Core::ExecutableSettings::Instance()->init(true);
    const QString folder
        = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("hydrostatic_column_output")).absolutePath();
    if (!QDir().mkpath(folder + QStringLiteral("/untitled"))) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }
    try {
        Merix::Examples::TankLattice lattice;
        lattice.threeDimensional = true;
        lattice.cells[0] = 20;
        lattice.cells[1] = 20;
        lattice.cells[2] = 40;
        lattice.spacing = 0.01;
        // Damps the start from the lattice within the two seconds without limiting the time step below 1 ms.
        lattice.shearViscosity = 10.0;
        Merix::Examples::TankScene tank(lattice, folder);
        // A column of 40 layers needs the density-invariant solve ten times tighter than its default of 0.1 % mean
        // density error: at the default the column breathes and its pair pressures sway by 10 to 30 %.
        tank.liquid().setToleratedResidualDI(0.01);
        std::size_t leaked = 0;
        bool countKept = true;
        std::cout << "   time   time step   particles   leaked   largest pair error" << std::endl;
        int reported = 0;
        const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
        // The pressure of a liquid of particles carries sound waves of a few percent: the check compares each pair's
        // pressure averaged over the last half second (the last quarter of a shorter run) with its hydrostatic value.
        const double averageFrom = seconds - std::min(0.5, 0.25 * seconds);
        Merix::Examples::TankScene::PairPressureAverage average;
        const int steps = tank.runUntil(seconds, [&] {
            countKept = countKept && tank.liquid().getNumParticles() == tank.startCount();
            leaked = std::max(leaked, tank.leaked());
            const double time = tank.scene().sceneState().m_time;
            if (time >= averageFrom - 1e-9)
                average.add(tank.pairPressures());
            if (time >= 0.25 * (reported + 1) - 1e-9) {
                ++reported;
                std::printf("%7.3f   %9.6f   %9zu   %6zu   %17.2f %%\n", time, tank.scene().sceneState().m_timeStep,
                    tank.liquid().getNumParticles(), tank.leaked(), 100.0 * tank.largestPairError());
                std::fflush(stdout);
            }
        });
        const double error = average.largestError();
        std::printf("%d steps; %zu particles (%zu at the start); leaked %zu; largest error of a pair's pressure "
                    "averaged over the last %.2f s: %.2f %%\n",
            steps, tank.liquid().getNumParticles(), tank.startCount(), leaked, seconds - averageFrom, 100.0 * error);
        // Near the top a pair's share of ρ0·g·d judges where the free surface was placed, not the hydrostatics.
        const double placement = 0.5 * 1000.0 * 9.81 * lattice.spacing;
        const std::vector<Merix::Examples::TankScene::PairPressure> pairs = average.means();
        bool pairsHold = !pairs.empty();
        for (const auto& pair : pairs) {
            const double offset = pair.mean - pair.expected;
            const bool holds = std::abs(offset) <= std::max(0.05 * pair.expected, placement);
            pairsHold = pairsHold && holds;
            std::printf("  pair pressure %10.1f Pa, hydrostatic %10.1f Pa (%+.2f %%, %+.2f rho0 g s)%s\n", pair.mean,
                pair.expected, 100.0 * offset / pair.expected, offset / (2.0 * placement), holds ? "" : " MISSED");
        }
        const bool ok = countKept && leaked == 0 && pairsHold;
        std::cout << (ok ? "hydrostatic column: passed\n" : "hydrostatic column: FAILED\n");
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "hydrostatic column: " << error.what() << '\n';
        return 1;
    }
}
