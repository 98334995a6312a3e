// A dynamic solid's start state on every path of a script's run: the velocity and spin a script sets before the run
// are where the run starts. Thrown up in free flight, the solid moves along x at its speed, rises and falls as
// z = w t - g t^2 / 2 and turns freely at its spin; so it does again on a second run from frame 0 (the frames of the
// first run stored, the velocity setting now the last frame's), after the stored frames are reset, and in the scene
// saved with its last frame shown and opened again.

#include "validation.h"

#include "core/persistence/save_as_request_data.h"
#include "core/persistence/scene_serializer.h"
#include "core/solids/rigid.h"
#include "core/utility/math/quat.h"

namespace Validation {

using namespace Core;

namespace {

constexpr double kSpeed = 0.5;
constexpr double kRise = 1.0;
constexpr double kSpin = std::numbers::pi;
constexpr double kSeconds = 0.4;

Rigid* findCrate(Scene& scene)
{
    for (const auto& entry : scene.nodes())
        if (auto* rigid = dynamic_cast<Rigid*>(entry.second); rigid && rigid->objectName() == QLatin1String("Crate"))
            return rigid;
    throw std::runtime_error("The solid case's crate is not in the scene.");
}

/// A run from frame 0 as simulate(0, ...) makes it: the start frame loaded again, then stepped for kSeconds. The
/// figures of the path, from the placed pose at the origin: the travel against v t, the height against
/// w t - g t^2 / 2 and the turn against omega t.
void runFromStart(SceneHandler& handler, const std::string& path)
{
    Scene& scene = *handler.currentScene();
    Rigid& crate = *findCrate(scene);
    handler.synchronizeWithModelFrame(0, true);
    handler.startSimulationRun();
    while (scene.sceneState().m_time < kSeconds - 1e-9)
        handler.updateSimAndSynchronizeSceneState(true, {});
    const double t = scene.sceneState().m_time;
    handler.finishSimulation();

    const double x = crate.globalPosition()[0];
    const double z = crate.globalPosition()[2];
    const double fall = 0.5 * kGravity * t * t;
    const Math::quatd q = crate.globalOrientation();
    const double theta = 2.0 * std::atan2(q.z(), q.w());
    report("solid start velocity" + path + ": |x(t) - v t| / (v t)", std::abs(x - kSpeed * t) / (kSpeed * t), true,
        1e-9, "free motion: x = v t");
    // Semi-implicit Euler falls g dt t / 2 further than the parabola: 0.5 % of the fall at steps of 2 ms.
    report("solid start rise" + path + ": |z(t) - (w t - g t^2 / 2)| / (g t^2 / 2)",
        std::abs(z - (kRise * t - fall)) / fall, true, 0.02, "free flight: z = w t - g t^2 / 2");
    report("solid start spin" + path + ": |theta(t) - omega t| / (omega t)", std::abs(theta - kSpin * t) / (kSpin * t),
        true, 1e-4, "free rotation about a principal axis: theta = omega t");
}

} // namespace

void solidStartMotion(const QString& folder)
{
    std::cout << "solid start motion: a dynamic 0.1 m cuboid in free flight, set to (" << kSpeed << ", 0, " << kRise
              << ") m/s and " << kSpin
              << " rad/s about z before the run; run, run again from frame 0, saved and opened again\n";
    const QString path = folder + QStringLiteral("/solid_start");
    if (!QDir().mkpath(path))
        throw std::runtime_error("Cannot create the folder " + path.toStdString());
    QString saved;
    {
        SceneHandler handler;
        Scene* scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(path));
        // The rigid-body world steps with a liquid in the scene; this one holds no particle.
        auto* liquid = scene->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0);
        auto* crate = dynamic_cast<Rigid*>(
            scene->createObject(QStringLiteral("Cuboid"), QStringLiteral("Crate"), Constants::InitMode::New, 0));
        if (!liquid || !crate)
            throw std::runtime_error("The solid case's objects could not be created.");
        for (const auto& entry : scene->nodes())
            if (auto* gravity = dynamic_cast<Gravity*>(entry.second))
                gravity->setGravity(vec3d(0.0, 0.0, -kGravity));
        crate->setScale(vec3d(0.1, 0.1, 0.1));
        crate->setPosition(vec3d(0.0, 0.0, 0.0));
        crate->setRigidType(Rigid::dynamic);
        // As a script writes them: through the settings.
        crate->setProperty("linearVelocity", QVariant::fromValue(vec3d(kSpeed, 0.0, kRise)));
        crate->setProperty("angularVelocity", QVariant::fromValue(vec3d(0.0, 0.0, kSpin)));
        runFromStart(handler, "");
        // The first run's frames are stored: frame 0 holds the start, the velocity setting now the run's last.
        runFromStart(handler, ", second run from frame 0");
        // A reset removes the stored frames: the run after it starts from the placed pose with the set velocity and
        // spin, not from the pose and velocities the last frame showed.
        handler.resetSimulationData();
        runFromStart(handler, ", after a reset");

        // Saved as a user saves after a run, with its last frame shown.
        SceneSerializer& serializer = scene->serializer();
        const QString name = QStringLiteral("solid_start_saved");
        Storage::SaveAsRequestData request(serializer.absoluteCacheDirectory(), serializer.isUntitled(), name, path);
        if (serializer.saveAs(name, path, request, [](const SceneSerializer::Job& job) { job(nullptr); }) != 1)
            throw std::runtime_error("The solid case's scene could not be saved.");
        saved = path + QStringLiteral("/") + name + QStringLiteral(".mxscene");
    }
    SceneHandler handler;
    if (!handler.openScene(SceneBuilder(), saved, nullptr, nullptr, false))
        throw std::runtime_error("The solid case's saved scene could not be opened: " + saved.toStdString());
    runFromStart(handler, ", saved and opened again");
}

} // namespace Validation
