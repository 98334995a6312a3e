// A dynamic solid's start state on the path of a script's run: the velocity and spin a script sets before the run
// are where the run starts, and in zero gravity the solid moves and turns freely at them.

#include "validation.h"

#include "core/solids/rigid.h"
#include "core/utility/math/quat.h"

namespace Validation {

using namespace Core;

void solidStartMotion(const QString& folder)
{
    constexpr double kSpeed = 0.5;
    constexpr double kSpin = std::numbers::pi;
    constexpr double kSeconds = 0.4;
    std::cout << "solid start motion: a dynamic 0.1 m cuboid in zero gravity, set to " << kSpeed << " m/s along x and "
              << kSpin << " rad/s about z before the run\n";
    const QString path = folder + QStringLiteral("/solid_start");
    if (!QDir().mkpath(path))
        throw std::runtime_error("Cannot create the folder " + path.toStdString());
    SceneHandler handler;
    Scene* scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(path));
    // The rigid-body world steps with a liquid in the scene; this one holds no particle.
    auto* liquid
        = scene->createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0);
    auto* crate = dynamic_cast<Rigid*>(
        scene->createObject(QStringLiteral("Cuboid"), QStringLiteral("Crate"), Constants::InitMode::New, 0));
    if (!liquid || !crate)
        throw std::runtime_error("The solid case's objects could not be created.");
    for (const auto& entry : scene->nodes())
        if (auto* gravity = dynamic_cast<Gravity*>(entry.second))
            gravity->setGravity(vec3d(0.0, 0.0, 0.0));
    crate->setScale(vec3d(0.1, 0.1, 0.1));
    crate->setPosition(vec3d(0.0, 1.0, 0.0));
    crate->setRigidType(Rigid::dynamic);
    // As a script writes them: through the settings.
    crate->setProperty("linearVelocity", QVariant::fromValue(vec3d(kSpeed, 0.0, 0.0)));
    crate->setProperty("angularVelocity", QVariant::fromValue(vec3d(0.0, 0.0, kSpin)));
    const double x0 = crate->globalPosition()[0];

    // The run of simulate(0, ...): the start frame is loaded again, then the run starts from it.
    handler.synchronizeWithModelFrame(0, true);
    handler.startSimulationRun();
    while (scene->sceneState().m_time < kSeconds - 1e-9)
        handler.updateSimAndSynchronizeSceneState(true, {});
    const double t = scene->sceneState().m_time;
    handler.finishSimulation();

    const double x = crate->globalPosition()[0] - x0;
    const Math::quatd q = crate->globalOrientation();
    const double theta = 2.0 * std::atan2(q.z(), q.w());
    report("solid start velocity: |x(t) - v t| / (v t)", std::abs(x - kSpeed * t) / (kSpeed * t), true, 1e-9,
        "free motion: x = v t");
    report("solid start spin: |theta(t) - omega t| / (omega t)", std::abs(theta - kSpin * t) / (kSpin * t), true, 1e-4,
        "free rotation about a principal axis: theta = omega t");
}

} // namespace Validation
