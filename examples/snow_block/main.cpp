// A block of snow lets go onto a plane with the implicit elastic solve on: 8 x 8 x 8 particles of a "Snow solver"
// (spacing 0.01 m, the snow's default material and its "Bicgstab" elastic solver), its source's box standing on a
// "Plane" solid (the lowest layer's centres half a spacing above it), released at rest under the scene's gravity (up
// axis y) and run through the scene handler as a host runs it: the block sinks onto the plane's boundary particles, its
// weight is taken up by the elastic stress and its jolt dies out. Prints every ten steps the time, the elastic solve's
// "Iterations" and average "Velocity Error", the block's lowest point above the plane and its largest speed; after the
// steps (50 unless a second argument gives another count) it fails when a particle was lost or is not finite, the
// block's lowest point is not above the plane, the block is not at rest (largest speed at most 0.05 m/s) or a solve did
// not iterate or missed its tolerance. Writes the scene's files into the folder given as the first argument
// ("snow_block_output" when none is given).
//
// With "Impulse" as the third argument the snow meets the plane by impulse collisions instead of boundary stresses:
// the block is dropped from 3 cm onto the plane, whose "Coefficient of Restitution" is 0.5 (200 steps unless the
// second argument gives another count). Prints the rebound height of the block's centre (the highest it rises after
// its mean velocity first turned upwards) beside e² times the drop that a rigid ball would reach, and, in either
// model, the "nr. of fall backs performed"; fails when a particle was lost or is not finite, the block passed through
// the plane, it did not rebound or it rose as high as it fell.

#include "core/buffers/buffer_set.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/sph_plane.h"
#include "core/solvers/snow/snow.h"
#include "core/sources/volume_source.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using namespace Merix;

/// The latest value of the snow's statistic `name` of type `type`; NaN before the first.
double latest(const Core::SnowSolver& snow, const std::string& name, const Core::StatisticTypeInfoInterface& type)
{
    using Core::StatisticMetaInfo;
    if (const Core::StatisticRegisterItemBase* item
        = snow.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, type)))
        for (const auto& [key, statistic] : item->statisticsSnapshot())
            if (statistic.value().isValid())
                return statistic.value().toDouble();
    return std::numeric_limits<double>::quiet_NaN();
}

struct BlockState
{
    double lowest = std::numeric_limits<double>::infinity();
    double largestSpeed = 0.0;
    double meanUpwardVelocity = 0.0;
    double centre = 0.0;
    bool finite = true;
};

BlockState blockState(const Core::SnowSolver& snow)
{
    BlockState s;
    const auto* x = snow.particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
    const auto* v = snow.particlesConst()->getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    for (std::size_t i = 0; i < snow.getNumParticles(); ++i) {
        const double speed = v[i].length();
        s.finite = s.finite && std::isfinite(speed) && std::isfinite(x[i][1]);
        s.lowest = std::min(s.lowest, static_cast<double>(x[i][1]));
        s.largestSpeed = std::max(s.largestSpeed, speed);
        s.meanUpwardVelocity += v[i][1];
        s.centre += x[i][1];
    }
    if (snow.getNumParticles() > 0) {
        s.meanUpwardVelocity /= static_cast<double>(snow.getNumParticles());
        s.centre /= static_cast<double>(snow.getNumParticles());
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication app(argc, argv);
    Core::MerixCore::registerCustomQVariantTypes();
    Core::ExecutableSettings::Instance()->init(true);
    const QString folder
        = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("snow_block_output")).absolutePath();
    const bool impulse = argc > 3 && std::string(argv[3]) == "Impulse";
    if (argc > 3 && !impulse && std::string(argv[3]) != "Stress") {
        std::cerr << "The boundary model is \"Stress\" or \"Impulse\", not \"" << argv[3] << "\".\n";
        return 1;
    }
    const long steps = argc > 2 ? std::strtol(argv[2], nullptr, 10) : (impulse ? 200 : 50);
    if (!QDir().mkpath(folder + QStringLiteral("/untitled"))) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }
    try {
        constexpr double kSpacing = 0.01;
        constexpr int kEdge = 8;
        Core::SceneHandler handler;
        Core::Scene* scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(folder));
        // Up along y before anything is made: the plane's normal and the scene's gravity then lie along y.
        scene->setCameraUpAxis(Core::Constants::CameraUpAxis::AXIS_Y);
        auto* snow = dynamic_cast<Core::SnowSolver*>(scene->createObject(
            QStringLiteral("Snow solver"), QStringLiteral("Snow"), Core::Constants::InitMode::New, 0));
        auto* plane = dynamic_cast<Core::SphPlane*>(
            scene->createObject(QStringLiteral("Plane"), QStringLiteral("Floor"), Core::Constants::InitMode::New, 0));
        auto* source = dynamic_cast<Core::VolumeSource*>(scene->createObject(
            QStringLiteral("Volume Source"), QStringLiteral("Block"), Core::Constants::InitMode::New, 0));
        if (!snow || !plane || !source)
            throw std::runtime_error("The scene's objects could not be created.");
        snow->setSpacing(kSpacing);
        constexpr double kDrop = 0.03;
        constexpr double kRestitution = 0.5;
        if (impulse) {
            snow->setBoundaryModel(Core::SnowSolver::Impulse);
            plane->setRestitutiveCoefficient(kRestitution);
        }
        // The plane at y = 0, a square of 0.4 m.
        plane->setScale(Math::vec3d(0.4, 1.0, 0.4));
        plane->updateWorldTransform();
        // The source's box is filled on the snow's lattice as the run starts, standing on the plane.
        const double edge = kEdge * kSpacing;
        source->setFillType(Core::VolumeComponent::all);
        source->setFillMethod(Core::VolumeSource::uniform);
        source->setScale(Math::vec3d(edge, edge, edge));
        source->setPosition(Math::vec3d(0.0, 0.5 * edge + (impulse ? kDrop : 0.0), 0.0));
        source->updateWorldTransform();

        Core::SceneState& state = scene->sceneState();
        state.m_isSimulating = true;
        state.m_isRunning = true;
        handler.prepareCurrentSceneForSimulation(true);

        std::cout << "  step    time   Iterations   Velocity Error   lowest point   largest speed\n";
        std::size_t count = 0;
        bool lost = false;
        double mostIterations = 0.0;
        double fewestIterations = std::numeric_limits<double>::infinity();
        double worstError = 0.0;
        // The bounce: the lowest point's lowest height, and the block's centre: whether it has touched (its mean
        // velocity turned upwards), its lowest height then and the highest it rose after that.
        double deepest = std::numeric_limits<double>::infinity();
        bool touched = false;
        double centreAtContact = std::numeric_limits<double>::infinity();
        double rebound = -std::numeric_limits<double>::infinity();
        for (long step = 1; step <= steps; ++step) {
            handler.updateSimAndSynchronizeSceneState(true, {});
            if (step == 1)
                count = snow->getNumParticles();
            lost = lost || snow->getNumParticles() != count;
            const double iterations = latest(*snow, "Iterations", Core::StatisticType::None());
            const double error = latest(*snow, "Velocity Error", Core::StatisticType::Average());
            mostIterations = std::max(mostIterations, iterations);
            fewestIterations = std::min(fewestIterations, std::isfinite(iterations) ? iterations : 0.0);
            worstError = std::max(worstError, std::isfinite(error) ? error : std::numeric_limits<double>::infinity());
            const BlockState now = blockState(*snow);
            deepest = std::min(deepest, now.lowest);
            if (!touched && now.meanUpwardVelocity > 0.0) {
                touched = true;
                centreAtContact = now.centre;
            }
            if (touched)
                rebound = std::max(rebound, now.centre);
            if (step % 10 == 0 || step == steps) {
                const BlockState& s = now;
                std::printf("%6ld  %6.3f   %10.0f   %10.3e m/s   %10.5f m   %9.4f m/s\n", step, state.m_time,
                    iterations, error, s.lowest, s.largestSpeed);
            }
        }
        const BlockState s = blockState(*snow);
        const double tolerance = snow->elasticTolerance();
        handler.finishSimulation();

        const double fallbacks = latest(*snow, Core::SnowSolver::m_NrOfFallbacksPerformedStatStr.toStdString(),
            Core::StatisticType::None());
        const bool filled = count == static_cast<std::size_t>(kEdge * kEdge * kEdge);
        std::printf("particles: %zu (%s); lost: %s; finite: %s\n", count, filled ? "the whole block" : "NOT the block",
            lost ? "yes" : "no", s.finite ? "yes" : "no");
        std::printf("nr. of fall backs performed: %.0f\n", fallbacks);
        bool ok = filled && !lost && s.finite;
        if (impulse) {
            // Through the plane means below the plane's own boundary layer.
            const bool held = deepest > 0.0;
            const double height = rebound - centreAtContact;
            const bool bounced = touched && height > 0.0 && height < kDrop;
            std::printf("dropped from %.4f m: lowest point at least %.5f m above the plane (%s)\n", kDrop, deepest,
                held ? "held" : "NOT held");
            std::printf("rebound height of the block's centre %.5f m (%s; a rigid ball: e^2 * drop = %.5f m)\n", height,
                bounced ? "bounced, below the drop" : "NO bounce below the drop",
                kRestitution * kRestitution * kDrop);
            ok = ok && held && bounced;
        } else {
            const bool above = s.lowest > 0.0;
            const bool resting = s.largestSpeed <= 0.05;
            const bool solved = fewestIterations >= 1.0 && worstError < tolerance;
            std::printf("lowest point %.5f m above the plane (%s); largest speed %.4f m/s (%s)\n", s.lowest,
                above ? "above" : "NOT above", s.largestSpeed, resting ? "at rest" : "NOT at rest");
            std::printf("elastic solve: %.0f to %.0f iterations per step, largest average velocity error %.3e m/s "
                        "(tolerance %.3g: %s)\n",
                fewestIterations, mostIterations, worstError, tolerance, solved ? "met" : "MISSED");
            ok = ok && above && resting && solved;
        }
        std::cout << (ok ? "snow block: passed\n" : "snow block: FAILED\n");
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "snow block: " << error.what() << '\n';
        return 1;
    }
}
