// A block of liquid falls into a closed box and settles: 20 x 20 x 20 particles of the main liquid, spacing 0.01 m,
// dropped from 0.1 m under gravity into a box (0.3 x 0.3 x 1.5 m inside) whose walls the solid samples from its box
// mesh, half a boundary spacing outside the inner faces, run two seconds through the scene handler. Prints per frame
// the time, the particle count, the largest speed and the "DI Density Error", then the time per particle and step;
// writes the liquid's statistics history and CSV export into the folder given as the first argument
// ("liquid_box_output" when none is given). A second argument limits the run to that many steps. Fails when a particle
// is lost, leaves the box (its centre more than a quarter spacing past an inner face, where the first layer of boundary
// particles begins), a value is not finite or the block has not settled (the latest mean "DI Density Error" not below
// 0.1 %).

#include "hydrostatic_column/tank_scene.h"

#include "core/geometry/mesh_generator.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/wait_policy.h"
#include "core/scene/merix_core.h"
#include "core/sources/volume_source.h"
#include "core/statistics/float_recorder_exporter.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace {

/// The latest average of the liquid's density-invariant solve ("DI Density Error", percent); NaN before the first.
double densityError(const Merix::Core::MerixSolver& liquid)
{
    using Merix::Core::StatisticMetaInfo;
    const Merix::Core::StatisticRegisterItemBase* item = liquid.getBaseByIdentifier(
        StatisticMetaInfo::Identifier("DI Density Error", Merix::Core::StatisticType::Average()));
    if (item)
        for (const auto& [name, statistic] : item->statisticsSnapshot())
            if (statistic.value().isValid())
                return statistic.value().toDouble();
    return std::numeric_limits<double>::quiet_NaN();
}

float largestSpeed(const Merix::Core::MerixSolver& liquid)
{
    const auto* v = liquid.particlesConst()->getTypedBuffer<Merix::Math::vec3f>("Velocity")->typedData();
    float largest = 0.0f;
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        largest
            = std::isfinite(v[i].length()) ? std::max(largest, v[i].length()) : std::numeric_limits<float>::infinity();
    return largest;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    using namespace Merix;
    QCoreApplication app(argc, argv);
    Core::MerixCore::registerCustomQVariantTypes();
    // Threads as the machine (or OMP_NUM_THREADS) allows, bound to cores as in a host.
    Core::ExecutableSettings::Instance()->init(true);
    const QString folder
        = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("liquid_box_output")).absolutePath();
    const long stepLimit = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;
    if (!QDir().mkpath(folder + QStringLiteral("/untitled"))) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }
    try {
        Examples::TankLattice box;
        box.threeDimensional = true;
        box.closed = true;
        box.cells[0] = 30;
        box.cells[1] = 30;
        // A few particles climb the box's vertical corners as thin jets up to a lid 1.5 m high: the liquid's total
        // energy never grows, but at the impact particles pinned dense in the floor's corners fire their thin
        // neighbours upward with several times their share of it. The lid is that high so that they arrive
        // slowly: pressed into a corner of a lower lid, a particle counted as stuck in the solid and was deleted.
        box.cells[2] = 150;
        box.spacing = 0.01;
        // The block is a volume source's box of 20 spacings per side, filled on the liquid's lattice as the run
        // starts: its lowest layer 0.1 m above the floor, centred over it.
        const auto addBlock = [&box](Core::Scene& scene) {
            auto* source = dynamic_cast<Core::VolumeSource*>(scene.createObject(
                QStringLiteral("Volume Source"), QStringLiteral("Block"), Core::Constants::InitMode::New, 0));
            if (!source)
                throw std::runtime_error("The volume source could not be created.");
            source->setFillType(Core::VolumeComponent::all);
            source->setFillMethod(Core::VolumeSource::uniform);
            const double edge = 20 * box.spacing;
            source->setScale(Math::vec3d(edge, edge, edge));
            source->setPosition(Math::vec3d(15 * box.spacing, 15 * box.spacing, 20 * box.spacing));
            source->updateWorldTransform();
        };
        Examples::TankScene scene(box, folder, {}, addBlock);
        Core::MerixSolver& liquid = scene.liquid();
        std::cout << "block emitted by the volume source: " << scene.startCount() << " particles\n";
        if (scene.startCount() != 8000)
            throw std::runtime_error("The volume source did not fill the block of 20 x 20 x 20 particles.");
        // The walls are the surface sampling of the box's mesh, which replaces the lattice layers placed by hand.
        Examples::HandFilledSolid& walls = scene.walls();
        const double out = 0.5 * walls.spacing();
        const auto upper = [&](int axis) { return static_cast<float>(box.cells[axis] * box.spacing + out); };
        Core::IndexedTriMesh wallMesh;
        Core::MeshGenerator::addCuboidToMesh(&wallMesh,
            Core::AABB(Math::vec3f(static_cast<float>(-out), static_cast<float>(-out), static_cast<float>(-out)),
                Math::vec3f(upper(0), upper(1), upper(2))));
        walls.setTriMesh(wallMesh);
        walls.setParticleSamplingMethod(Core::SphRigid::Mesh_Independent);
        if (!walls.regenerateParticles(false) || walls.getNumParticles() == 0)
            throw std::runtime_error("The walls could not be sampled.");
        std::cout << "wall particles sampled from the box mesh: " << walls.getNumParticles() << '\n';
        // The splash at the impact would otherwise cost the particles that move too far in one step.
        liquid.setOnCFLViolation(Core::ParticleSolver::AdaptTimestep);
        const Core::FrameMapper& frames = scene.scene().sceneState().m_simulationFrameMapper;

        std::cout << "   time   particles   largest speed   DI Density Error\n";
        int lastFrame = frames.computeFrameNumber(0.0);
        bool lost = false;
        std::size_t outside = 0;
        double deepest = 0.0;
        // Boundary particles hold the liquid's particles about half a spacing from their centres, at the inner
        // faces: a particle pressed up to a quarter spacing past a face at the impact is still inside the box.
        const double tolerance = 0.25 * box.spacing;
        long steps = 0;
        const auto start = std::chrono::steady_clock::now();
        while (scene.scene().sceneState().m_time < 2.0 - 1e-9 && (stepLimit < 0 || steps < stepLimit)) {
            scene.handler().updateSimAndSynchronizeSceneState(true, {});
            ++steps;
            lost = lost || liquid.getNumParticles() != scene.startCount();
            outside = std::max(outside, scene.leaked(tolerance));
            deepest = std::max(deepest, scene.deepestPenetration());
            const double time = scene.scene().sceneState().m_time;
            const int frame = frames.computeFrameNumber(time);
            if (frame != lastFrame) {
                lastFrame = frame;
                std::printf("%7.3f   %9zu   %11.4f m/s   %14.4f %%\n", time, liquid.getNumParticles(),
                    largestSpeed(liquid), densityError(liquid));
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double perParticleStep
            = steps > 0 ? 1e6 * seconds / (static_cast<double>(steps) * static_cast<double>(scene.startCount())) : 0.0;
        std::printf(
            "%ld steps of %zu particles: %.3f us per particle-step\n", steps, scene.startCount(), perParticleStep);

        const QString csv = folder + QStringLiteral("/liquid_statistics.csv");
        const bool csvWritten = Core::FloatRecorderExporter::exportCSV(
            *liquid.statisticsRecorder(), Core::FloatRecorderExporter::selectAll(), std::nullopt, csv);
        scene.handler().finishSimulation();
        std::cout << "statistics history: " << liquid.absoluteStatisticsFilePath().toStdString() << '\n';
        std::cout << "statistics CSV:     " << (csvWritten ? csv.toStdString() : std::string("not written")) << '\n';

        const double error = densityError(liquid);
        const bool finite = std::isfinite(largestSpeed(liquid));
        std::printf("lost: %s; outside the box: %zu (deepest past an inner face: %.2f spacings); finite: %s; "
                    "settled (DI Density Error below 0.1 %%): %s\n",
            lost ? "yes" : "no", outside, deepest / box.spacing, finite ? "yes" : "no", error < 0.1 ? "yes" : "no");
        const bool ok = !lost && outside == 0 && finite && error < 0.1 && csvWritten;
        std::cout << (ok ? "liquid box: passed\n" : "liquid box: FAILED\n");
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "liquid box: " << error.what() << '\n';
        return 1;
    }
}
