// Solids in the liquid against hydrostatics ("solids"): the liquid built around a "Cuboid" in a Box, the loads a
// force sensor reads on both, a floating body's draft, and the particles a heavy body on the floor keeps.
#include "validation.h"

#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/sph_cuboid.h"

namespace Validation {

namespace {

constexpr double kSolidSpacing = 0.025;

/// A cube of `edge` in the middle of a block of liquid built around it (the source fills what the cube leaves).
Core::SphRigid* cubeInBlock(Core::Scene& scene, double edge, const vec3d& centre, double density, bool dynamic)
{
    using namespace Core;
    auto* cube = dynamic_cast<SphRigid*>(
        scene.createObject(QStringLiteral("Cuboid"), QStringLiteral("Cube"), Constants::InitMode::New, 0));
    VolumeSource* source = nullptr;
    for (const auto& entry : scene.nodes())
        if (auto* found = dynamic_cast<VolumeSource*>(entry.second))
            source = found;
    if (!cube || !source)
        throw std::runtime_error("The solid case's cube could not be created.");
    cube->setScale(vec3d(edge, edge, edge));
    cube->setPosition(centre);
    cube->updateWorldTransform();
    cube->setDensity(density);
    if (dynamic)
        cube->setRigidType(Rigid::dynamic);
    // The source leaves out the cube alone: the solids made before it (the tank) are joined to it on creation.
    source->setFillType(VolumeComponent::outside);
    TriangleMeshSlot::Input& solids = source->volumeComponent().triangleMeshInputSlot();
    for (const auto& entry : scene.nodes())
        if (auto* solid = dynamic_cast<SphRigid*>(entry.second))
            ConnectionSlotInterface::disconnect(&solid->triangleMeshOutputSlot(), &solids);
    ConnectionSlotInterface::connect_throw(&cube->triangleMeshOutputSlot(), &solids);
    return cube;
}

Core::ForceSensor* forceSensorOn(Core::Scene& scene, Core::SphRigid& solid, Core::SphLiquidSolver& liquid)
{
    using namespace Core;
    auto* sensor = dynamic_cast<ForceSensor*>(scene.createObject(
        QStringLiteral("Force sensor"), solid.objectName() + QStringLiteral(" loads"), Constants::InitMode::New, 0));
    if (!sensor)
        throw std::runtime_error("The solid case's force sensor could not be created.");
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &sensor->rigidInputSlot());
    if (sensor->particlesInputSlot().size() == 0)
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor->particlesInputSlot());
    return sensor;
}

/// The upward force (along y) the sensor measures on its solid now: the sum of its samples' three forces.
double upwardLoad(Core::ForceSensor& sensor, Core::SphRigid& solid)
{
    double sum = 0.0;
    sensor.updateStats(
        false, Core::MeshSensorHelper::sceneCollider(sensor), &solid, [](unsigned long) {},
        [](Core::ForceMapSamplingExtension*, unsigned long) {},
        [&](unsigned long, Core::ForceMapSamplingExtension*, unsigned long, vec3f, vec3f&,
            Core::ForceSensor::ForceSensorResult* result) {
            const double y = static_cast<double>(result->pressureForce[1] + result->adhesionForce[1])
                + static_cast<double>(result->frictionForce[1]);
#pragma omp atomic
            sum += y;
        });
    return sum;
}

/// A fixed cube in resting liquid and the tank around both: their loads averaged over the second second.
void fixedCubeLoads(const QString& folder)
{
    const double s = kSolidSpacing;
    const double edge = 0.15;
    CaseSetup setup;
    setup.name = "fixed cube in resting liquid";
    setup.spacing = s;
    // Five spacings of liquid over the cube: the layers under a free surface carry less than rho g d.
    setup.tank = vec3d(0.35, 0.45, 0.35);
    setup.block = vec3d(0.35, 0.35, 0.35);
    setup.blockCentre = vec3d(0.0, 0.175, 0.0);
    setup.seconds = 2.0;
    Core::SphRigid* cube = nullptr;
    Core::ForceSensor* cubeLoads = nullptr;
    Core::ForceSensor* tankLoads = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        cube = cubeInBlock(scene, edge, vec3d(0.0, 0.15, 0.0), 1000.0, false);
        cubeLoads = forceSensorOn(scene, *cube, liquid);
        for (const auto& entry : scene.nodes())
            if (auto* tank = dynamic_cast<Core::SphBox*>(entry.second))
                tankLoads = forceSensorOn(scene, *tank, liquid);
    };
    std::printf("%s: a cube of %.2f m in the middle of a %.2f m deep block in a %.2f x %.2f m Box, spacing %.3f m, "
                "%.1f s\n",
        setup.name.c_str(), edge, setup.block[1], setup.tank[0], setup.tank[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/fixed_cube"));
    double onCube = 0.0;
    double onTank = 0.0;
    int samples = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() < 1.0)
            continue;
        onCube += upwardLoad(*cubeLoads, *cube);
        onTank -= upwardLoad(*tankLoads, run.tank());
        ++samples;
    }
    const double buoyancy = kRestDensity * kGravity * edge * edge * edge;
    // The tank carries the liquid and, through it, the cube's buoyancy.
    const double carried = static_cast<double>(run.count()) * run.particleMass() * kGravity + buoyancy;
    const double cubeLoad = samples ? onCube / samples : 0.0;
    const double tankLoad = samples ? onTank / samples : 0.0;
    std::printf("    over %d steps of 1-2 s: cube %.2f N up (rho g V %.2f N), tank %.2f N down (carried %.2f N)\n",
        samples, cubeLoad, buoyancy, tankLoad, carried);
    report(setup.name + ": cube's upward load / rho g V - 1", std::abs(cubeLoad / buoyancy - 1.0), true, 0.15,
        "Archimedes: 0");
    report(setup.name + ": tank's downward load / weight it carries - 1", std::abs(tankLoad / carried - 1.0), true,
        0.05, "momentum balance: 0");
    reportIntegrity(run, setup.name);
}

/// A cube of `density` floating in a Box, released at its Archimedes draft: its draft over the second second.
void floatingCubeDraft(const QString& folder, double density)
{
    const double s = kSolidSpacing;
    const double edge = 0.15;
    CaseSetup setup;
    char name[64];
    std::snprintf(name, sizeof name, "floating cube of %g kg/m^3", density);
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(0.45, 0.4, 0.45);
    setup.block = vec3d(0.45, 0.2, 0.45);
    setup.blockCentre = vec3d(0.0, 0.1, 0.0);
    setup.seconds = 2.0;
    const double archimedes = density / kRestDensity * edge;
    Core::SphRigid* cube = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cube = cubeInBlock(scene, edge, vec3d(0.0, setup.block[1] - archimedes + 0.5 * edge, 0.0), density, true);
    };
    std::printf("%s: a cube of %.2f m released at its draft on a %.2f m deep block in a %.2f x %.2f m Box, spacing "
                "%.3f m, %.1f s\n",
        setup.name.c_str(), edge, setup.block[1], setup.tank[0], setup.tank[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/floating_cube"));
    const double area = setup.tank[0] * setup.tank[2];
    double draft = 0.0;
    int samples = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() < 1.0)
            continue;
        // The level the liquid's volume (its particles at their rest volume) and the submerged part fill.
        const double bottom = cube->storedGlobalPosition()[1] - 0.5 * edge;
        const double liquid = static_cast<double>(run.count()) * run.liquid().particleVolume() / area;
        draft += (liquid - bottom) / (1.0 - edge * edge / area);
        ++samples;
    }
    draft = samples ? draft / samples : 0.0;
    std::printf("    draft %.4f m over %d steps of 1-2 s (Archimedes %.4f m)\n", draft, samples, archimedes);
    report(setup.name + ": draft / Archimedes' - 1", std::abs(draft / archimedes - 1.0), true, 0.05,
        "Archimedes: rho_b L / rho");
    reportIntegrity(run, setup.name);
}

/// A heavy cube dropped into a Box: the particles it keeps (none deleted, none through the floor), printed.
void heavyCubeOnFloor(const QString& folder)
{
    const double s = kSolidSpacing;
    const double edge = 0.15;
    CaseSetup setup;
    setup.name = "cube of 2500 kg/m^3 dropped onto the floor";
    setup.spacing = s;
    setup.tank = vec3d(0.5, 0.4, 0.4);
    setup.block = vec3d(0.5, 0.1, 0.4);
    setup.blockCentre = vec3d(0.0, 0.05, 0.0);
    setup.seconds = 1.0;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cubeInBlock(scene, edge, vec3d(0.0, 0.3, 0.0), 2500.0, true);
    };
    std::printf("%s: a cube of %.2f m from %.2f m above a %.2f m deep block, spacing %.3f m, %.1f s, %d threads\n",
        setup.name.c_str(), edge, 0.3 - 0.5 * edge - setup.block[1], setup.block[1], s, setup.seconds,
        Core::OMP::get_max_threads());
    CaseRun run(setup, folder + QStringLiteral("/heavy_cube"));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    inform(setup.name + ": particles lost (open: the last layer under it is crushed)", static_cast<double>(run.lost()),
        "a closed tank keeps every particle: 0");
    inform(setup.name + ": particles through the floor or a wall", static_cast<double>(run.throughWalls()),
        "walls hold the liquid: 0");
}

} // namespace

void solidCases(const QString& folder)
{
    fixedCubeLoads(folder);
    floatingCubeDraft(folder, 500.0);
    floatingCubeDraft(folder, 900.0);
    heavyCubeOnFloor(folder);
}

} // namespace Validation
