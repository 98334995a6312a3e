// Solids in the liquid against hydrostatics ("loads"): the liquid built around a "Cuboid" in a Box, the loads a
// force sensor reads on both, a floating body's draft, and a closed tank that keeps every particle with a heavy body
// landing on its floor.
#include "validation.h"

#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/sph_cuboid.h"

namespace Validation {

namespace {

constexpr double kSolidSpacing = 0.025;
/// The liquid built around a solid settles from its lattice within this time; loads and drafts are averaged after
/// it, to the end of the run.
constexpr double kSettled = 0.75;

/// A solid of `shape` ("Cuboid", "Sphere", "Cylinder"), `edge` across (a cylinder as tall), in the middle of a block of
/// liquid built around it (the source fills what the solid leaves).
Core::SphRigid* solidInBlock(
    Core::Scene& scene, const QString& shape, double edge, const vec3d& centre, double density, bool dynamic)
{
    using namespace Core;
    auto* solid = dynamic_cast<SphRigid*>(scene.createObject(
        shape, shape == QStringLiteral("Cuboid") ? QStringLiteral("Cube") : shape, Constants::InitMode::New, 0));
    if (!solid)
        throw std::runtime_error("The solid case's " + shape.toStdString() + " could not be created.");
    solid->setScale(vec3d(edge, edge, edge));
    solid->setPosition(centre);
    solid->updateWorldTransform();
    solid->setDensity(density);
    if (dynamic)
        solid->setRigidType(Rigid::dynamic);
    leaveOutOfBlock(scene, *solid);
    return solid;
}

Core::ForceSensor* forceSensorOn(Core::Scene& scene, Core::SphRigid& solid, Core::SphLiquidSolver& liquid)
{
    using namespace Core;
    // The sensors log their statistics at every step, so that a window of steps averages what a user reads.
    scene.setUpdateSensorsAtSubsteps(true);
    auto* sensor = dynamic_cast<ForceSensor*>(scene.createObject(
        QStringLiteral("Force sensor"), solid.objectName() + QStringLiteral(" loads"), Constants::InitMode::New, 0));
    if (!sensor)
        throw std::runtime_error("The solid case's force sensor could not be created.");
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &sensor->rigidInputSlot());
    if (sensor->particlesInputSlot().size() == 0)
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor->particlesInputSlot());
    return sensor;
}

/// The upward force (along y) the sensor's own statistic "Tot. Force" logged last: what a user reads.
double loggedUpwardForce(const Core::ForceSensor& sensor)
{
    const auto snapshots = sensor.statisticsSnapshots();
    const auto found = snapshots.find("Tot. Force Y");
    if (found == snapshots.end())
        throw std::runtime_error("The force sensor logs no \"Tot. Force Y\".");
    return found->second.value().toDouble();
}

/// The sensor's statistic against the sum of its samples' results over the same steps: one measurement, so they
/// agree to the statistic's single precision.
void reportStatisticAgainstSamples(const std::string& name, const std::string& what, double logged, double summed)
{
    report(name + ": " + what + "'s \"Tot. Force\" / its samples' summed force - 1",
        std::abs(logged / (std::abs(summed) > 1e-12 ? summed : 1e-12) - 1.0), true, 1e-3,
        "the statistic is the sum of the samples: 0");
}

/// A signed figure's band: `low` <= value <= `high`, each side near the figure's own spread over thread counts, so
/// that a fault of a few per cent either way misses one side.
struct Band
{
    double low;
    double high;
};

/// Reports `value` against both sides of `band`, as two figures.
void reportWithin(const std::string& name, double value, const Band& band, const std::string& reference)
{
    report(name + ", at least", value, false, band.low, reference);
    report(name + ", at most", value, true, band.high, reference);
}

/// The bands of a fixed solid's figures: its load, the tank's, and a cube's inner top and bottom faces (read for a
/// cube only).
struct FixedBands
{
    Band load;
    Band tank;
    Band innerTop;
    Band innerBottom;
};

/// The bands of a floating cube's draft and of the load its sensor reads.
struct FloatingBands
{
    Band draft;
    Band sensor;
};

/// The upward forces (along y) the sensor measures on its solid's samples now: all of them, and those of the top
/// and the bottom face (`centre` and `half` the cube's), each also within their inner part, a spacing `s` in from
/// the edges.
struct UpwardLoads
{
    double total = 0.0;
    double top = 0.0;
    double bottom = 0.0;
    double innerTop = 0.0;
    double innerBottom = 0.0;
};

UpwardLoads upwardLoads(Core::ForceSensor& sensor, Core::SphRigid& solid, const vec3d& centre, double half, double s)
{
    UpwardLoads loads;
    sensor.updateStats(
        false, Core::MeshSensorHelper::sceneCollider(sensor), &solid, [](unsigned long) {},
        [](Core::ForceMapSamplingExtension*, unsigned long) {},
        [&](unsigned long, Core::ForceMapSamplingExtension*, unsigned long, vec3f p, vec3f&,
            Core::ForceSensor::ForceSensorResult* result) {
            const double y = static_cast<double>(result->pressureForce[1] + result->adhesionForce[1])
                + static_cast<double>(result->frictionForce[1]);
            const double dy = static_cast<double>(p[1]) - centre[1];
            const bool top = dy > half - 0.25 * s;
            const bool bottom = dy < 0.25 * s - half;
            const bool inner = std::abs(static_cast<double>(p[0]) - centre[0]) < half - s
                && std::abs(static_cast<double>(p[2]) - centre[2]) < half - s;
#pragma omp critical(validation_upward_loads)
            {
                loads.total += y;
                if (top)
                    (inner ? loads.innerTop : loads.top) += y;
                if (bottom)
                    (inner ? loads.innerBottom : loads.bottom) += y;
            }
        });
    loads.top += loads.innerTop;
    loads.bottom += loads.innerBottom;
    return loads;
}

/// Where the cube's excess sits: each face against rho g d over its area, d its depth under the block's top (where
/// the liquid's volume stands), and the inner part of each face, a spacing `s` in from its edges, against its share.
void reportFaces(const CaseSetup& setup, const UpwardLoads& loads, double n, const vec3d& centre, double edge, double s,
    const FixedBands& bands)
{
    const double area = edge * edge;
    const double topDepth = setup.block[1] - (centre[1] + 0.5 * edge);
    const double innerShare = (edge - 2.0 * s) * (edge - 2.0 * s) / area;
    const double topReference = kRestDensity * kGravity * topDepth * area;
    const double bottomReference = kRestDensity * kGravity * (topDepth + edge) * area;
    // Away from the edges each face carries the liquid's rho g d; the rims of both faces carry less than their
    // share (the edge rows' loads lean across the edge), the bottom's about as much as the top's.
    inform(setup.name + ": top face's downward load / rho g d A", -loads.top / n / topReference,
        "hydrostatics: 1; its rim a little less");
    reportWithin(setup.name + ": top face's inner part's load / rho g d of that part - 1",
        -loads.innerTop / n / (innerShare * topReference) - 1.0, bands.innerTop, "hydrostatics: 0");
    inform(setup.name + ": bottom face's upward load / rho g d A", loads.bottom / n / bottomReference,
        "hydrostatics: 1; its rim a little less");
    reportWithin(setup.name + ": bottom face's inner part's load / rho g d of that part - 1",
        loads.innerBottom / n / (innerShare * bottomReference) - 1.0, bands.innerBottom, "hydrostatics: 0");
}

/// A fixed cube, sphere or cylinder ("Cuboid", "Sphere", "Cylinder", 0.15 m across) in resting liquid and the tank
/// around it: their loads averaged once the liquid has settled; the cube's also split by face.
void fixedSolidLoads(const QString& folder, const QString& shape, const FixedBands& bands)
{
    const double s = kSolidSpacing;
    const double edge = 0.15;
    const bool isCube = shape == QStringLiteral("Cuboid");
    const std::string kind = isCube ? "cube" : shape.toLower().toStdString();
    CaseSetup setup;
    setup.name = "fixed " + kind + " in resting liquid";
    setup.spacing = s;
    // Five spacings of liquid over the solid, four beside it and three under it.
    setup.tank = vec3d(0.35, 0.45, 0.35);
    setup.block = vec3d(0.35, 0.35, 0.35);
    setup.blockCentre = vec3d(0.0, 0.175, 0.0);
    setup.seconds = 1.5;
    Core::SphRigid* solid = nullptr;
    Core::ForceSensor* solidLoads = nullptr;
    Core::ForceSensor* tankLoads = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        solid = solidInBlock(scene, shape, edge, vec3d(0.0, 0.15, 0.0), 1000.0, false);
        solidLoads = forceSensorOn(scene, *solid, liquid);
        for (const auto& entry : scene.nodes())
            if (auto* tank = dynamic_cast<Core::SphBox*>(entry.second))
                tankLoads = forceSensorOn(scene, *tank, liquid);
    };
    std::printf("%s: a %s of %.2f m in the middle of a %.2f m deep block in a %.2f x %.2f m Box, spacing %.3f m, "
                "%.1f s\n",
        setup.name.c_str(), kind.c_str(), edge, setup.block[1], setup.tank[0], setup.tank[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/fixed_") + QString::fromStdString(kind));
    const vec3d centre(0.0, 0.15, 0.0);
    UpwardLoads onSolid;
    double onTank = 0.0;
    double loggedSolid = 0.0;
    double loggedTank = 0.0;
    int samples = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() < kSettled)
            continue;
        loggedSolid += loggedUpwardForce(*solidLoads);
        loggedTank -= loggedUpwardForce(*tankLoads);
        const UpwardLoads now = upwardLoads(*solidLoads, *solid, centre, 0.5 * edge, s);
        onSolid.total += now.total;
        onSolid.top += now.top;
        onSolid.bottom += now.bottom;
        onSolid.innerTop += now.innerTop;
        onSolid.innerBottom += now.innerBottom;
        onTank -= upwardLoads(*tankLoads, run.tank(), centre, 0.5 * edge, s).total;
        ++samples;
    }
    const double buoyancy = kRestDensity * kGravity * solid->volume();
    // The tank carries the liquid and, through it, the solid's buoyancy.
    const double carried = static_cast<double>(run.count()) * run.particleMass() * kGravity + buoyancy;
    const double n = samples ? static_cast<double>(samples) : 1.0;
    // The loads judged are the sensors' own statistics; the samples' sums split them by face.
    const double solidLoad = loggedSolid / n;
    const double tankLoad = loggedTank / n;
    std::printf("    over %d steps of 0.75-1.5 s: %s %.2f N up (rho g V %.2f N), tank %.2f N down (carried %.2f N), "
                "as the sensors' \"Tot. Force\"; their samples summed: %.2f N and %.2f N\n",
        samples, kind.c_str(), solidLoad, buoyancy, tankLoad, carried, onSolid.total / n, onTank / n);
    reportStatisticAgainstSamples(setup.name, kind, loggedSolid, onSolid.total);
    reportStatisticAgainstSamples(setup.name, "tank", loggedTank, onTank);
    if (isCube)
        reportFaces(setup, onSolid, n, centre, edge, s, bands);
    reportWithin(setup.name + ": " + kind + "'s upward load / rho g V - 1", solidLoad / buoyancy - 1.0, bands.load,
        "Archimedes: 0");
    reportWithin(setup.name + ": tank's downward load / weight it carries - 1", tankLoad / carried - 1.0, bands.tank,
        "momentum balance: 0");
    reportIntegrity(run, setup.name);
}

/// A cube of `density` floating in a Box, released at its Archimedes draft: its draft and the load its own force
/// sensor reads over a second once the liquid has settled.
void floatingCubeDraft(const QString& folder, double density, const FloatingBands& bands, double s = kSolidSpacing)
{
    const double edge = 0.15;
    CaseSetup setup;
    char name[96];
    if (s == kSolidSpacing)
        std::snprintf(name, sizeof name, "floating cube of %g kg/m^3", density);
    else
        std::snprintf(name, sizeof name, "floating cube of %g kg/m^3, %.0f spacings across", density, edge / s);
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(0.45, 0.4, 0.45);
    setup.block = vec3d(0.45, 0.2, 0.45);
    setup.blockCentre = vec3d(0.0, 0.1, 0.0);
    setup.seconds = kSettled + 1.0;
    const double archimedes = density / kRestDensity * edge;
    Core::SphRigid* cube = nullptr;
    Core::ForceSensor* cubeLoads = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        cube = solidInBlock(scene, QStringLiteral("Cuboid"), edge,
            vec3d(0.0, setup.block[1] - archimedes + 0.5 * edge, 0.0), density, true);
        cubeLoads = forceSensorOn(scene, *cube, liquid);
    };
    std::printf("%s: a cube of %.2f m released at its draft on a %.2f m deep block in a %.2f x %.2f m Box, spacing "
                "%.3f m, %.1f s\n",
        setup.name.c_str(), edge, setup.block[1], setup.tank[0], setup.tank[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/floating_cube_%1_%2").arg(qRound(density)).arg(qRound(edge / s)));
    const double area = setup.tank[0] * setup.tank[2];
    double draft = 0.0;
    double logged = 0.0;
    double summed = 0.0;
    int samples = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() < kSettled)
            continue;
        logged += loggedUpwardForce(*cubeLoads);
        summed += upwardLoads(*cubeLoads, *cube, cube->storedGlobalPosition(), 0.5 * edge, s).total;
        // The level the liquid's volume (its particles at their rest volume) and the submerged part fill.
        const double bottom = cube->storedGlobalPosition()[1] - 0.5 * edge;
        const double liquid = static_cast<double>(run.count()) * run.liquid().particleVolume() / area;
        draft += (liquid - bottom) / (1.0 - edge * edge / area);
        ++samples;
    }
    draft = samples ? draft / samples : 0.0;
    const double weight = cube->mass() * kGravity;
    const double load = samples ? logged / samples : 0.0;
    std::printf("    draft %.4f m over %d steps of %.2f-%.2f s (Archimedes %.4f m); its sensor's \"Tot. Force\" %.2f N "
                "up (its samples summed %.2f N), its weight %.2f N\n",
        draft, samples, kSettled, setup.seconds, archimedes, load, samples ? summed / samples : 0.0, weight);
    reportWithin(
        setup.name + ": draft / Archimedes' - 1", draft / archimedes - 1.0, bands.draft, "Archimedes: rho_b L / rho");
    reportStatisticAgainstSamples(setup.name, "cube", logged, summed);
    reportWithin(setup.name + ": its sensor's upward load averaged over a second / its weight - 1", load / weight - 1.0,
        bands.sensor, "a body at rest: the liquid carries its weight, 0");
    reportIntegrity(run, setup.name);
}

/// A heavy cube dropped into a Box at `threads` threads: it comes to rest on the floor a liquid layer off it, the
/// tank keeps every particle (none deleted, none through the floor) and the cube never comes back up faster than it
/// landed.
void heavyCubeOnFloor(const QString& folder, int threads)
{
    const double s = kSolidSpacing;
    const double edge = 0.15;
    CaseSetup setup;
    char name[96];
    std::snprintf(name, sizeof name, "cube of 2500 kg/m^3 dropped onto the floor, %d thread%s", threads,
        threads == 1 ? "" : "s");
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(0.5, 0.4, 0.4);
    setup.block = vec3d(0.5, 0.1, 0.4);
    setup.blockCentre = vec3d(0.0, 0.05, 0.0);
    setup.seconds = 1.0;
    Core::SphRigid* cube = nullptr;
    Core::Scene* scene = nullptr;
    setup.addObjects = [&](Core::Scene& made, Core::SphLiquidSolver&) {
        cube = solidInBlock(made, QStringLiteral("Cuboid"), edge, vec3d(0.0, 0.3, 0.0), 2500.0, true);
        // The scene's own thread count, within what the process allows.
        made.setIndividualNrOfThreads(true);
        made.setThreads(threads);
        scene = &made;
    };
    std::printf("%s: a cube of %.2f m from %.2f m above a %.2f m deep block, spacing %.3f m, %.1f s\n",
        setup.name.c_str(), edge, 0.3 - 0.5 * edge - setup.block[1], setup.block[1], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/heavy_cube_%1").arg(threads));
    double landing = 0.0;
    double rebound = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        const double v = cube->linearVelocity()[1];
        if (v < landing) {
            landing = v;
            rebound = 0.0;
        } else {
            rebound = std::max(rebound, v);
        }
    }
    const double gap = (cube->storedGlobalPosition()[1] - 0.5 * edge) / s;
    std::printf("    %d thread(s) in use: lands at %.2f m/s, comes back up at most at %.2f m/s, rests %.2f spacings off the "
                "floor\n",
        scene ? scene->threadInformation().simThreads() : 0, -landing, rebound, gap);
    report(setup.name + ": largest upward speed after landing / landing speed", -rebound / std::min(landing, -1e-9),
        true, 1.0, "energy never grows: below 1");
    inform(setup.name + ": its bottom's height over the floor's particles / spacing", gap,
        "one liquid layer between two wet solids: about 1");
    reportIntegrity(run, setup.name);
}

/// A fixed 0.2 m cube `gap` spacings over the floor of 0.3 m of liquid in a 0.6 m square Box: one liquid layer
/// (1.3, where the 900 kg/m^3 cube of the group "solids" comes down after touching the floor) or between one and two
/// (1.6). What lies between the two boundaries sits further from each than open liquid's first layer does from a
/// face, and the solids' reaction from it is scaled to carry its pressure (RigidReactionScale): the cube's lift,
/// 0.91-0.92 and 0.77 rho g V without it, a dip a light cube had to climb through to float again, over rho g V - 1
/// must lie within `band`.
void fixedCubeOverFloor(const QString& folder, double gap, const char* what, const Band& band, const char* expected)
{
    const double s = kSolidSpacing;
    const double edge = 0.2;
    CaseSetup setup;
    setup.name = std::string("fixed cube ") + what + " over the floor";
    setup.spacing = s;
    setup.tank = vec3d(0.6, 0.6, 0.6);
    setup.block = vec3d(0.6, 0.3, 0.6);
    setup.blockCentre = vec3d(0.0, 0.15, 0.0);
    setup.seconds = 1.5;
    const vec3d centre(0.0, gap * s + 0.5 * edge, 0.0);
    Core::SphRigid* solid = nullptr;
    Core::ForceSensor* solidLoads = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        solid = solidInBlock(scene, QStringLiteral("Cuboid"), edge, centre, 1000.0, false);
        solidLoads = forceSensorOn(scene, *solid, liquid);
    };
    std::printf("%s: a %.2f m cube %.1f spacings over the floor of a %.2f m deep block in a %.2f x %.2f m Box, "
                "spacing %.3f m, %.1f s\n",
        setup.name.c_str(), edge, gap, setup.block[1], setup.tank[0], setup.tank[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/fixed_cube_over_floor_%1").arg(qRound(10.0 * gap)));
    const double bottom = centre[1] - 0.5 * edge;
    const double inner = 0.5 * edge - s;
    UpwardLoads on;
    // The liquid under the face's inner part and the open liquid beside the cube below the face's height, each
    // particle's pressure against rho g d at its own depth.
    double layer = 0.0;
    double open = 0.0;
    std::size_t inLayer = 0;
    std::size_t inOpen = 0;
    int samples = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() < kSettled)
            continue;
        const vec3f* x = run.positions();
        const float* p = run.pressures();
        for (std::size_t i = 0; i < run.count(); ++i) {
            const double y = x[i][1];
            if (y > bottom)
                continue;
            const double across = std::max(std::abs(x[i][0]), std::abs(x[i][2]));
            const double ratio = static_cast<double>(p[i]) / (kRestDensity * kGravity * (setup.block[1] - y));
            if (across < inner) {
                layer += ratio;
                ++inLayer;
            } else if (across > 0.5 * edge + 2.0 * s && across < 0.5 * setup.tank[0] - 1.5 * s) {
                open += ratio;
                ++inOpen;
            }
        }
        const UpwardLoads now = upwardLoads(*solidLoads, *solid, centre, 0.5 * edge, s);
        on.total += now.total;
        on.bottom += now.bottom;
        on.innerBottom += now.innerBottom;
        ++samples;
    }
    const double n = samples ? static_cast<double>(samples) : 1.0;
    layer /= static_cast<double>(std::max<std::size_t>(inLayer, 1));
    open /= static_cast<double>(std::max<std::size_t>(inOpen, 1));
    const double buoyancy = kRestDensity * kGravity * solid->volume();
    const double depth = setup.block[1] - bottom;
    const double innerArea = (edge - 2.0 * s) * (edge - 2.0 * s);
    const double innerLoad = on.innerBottom / n / (kRestDensity * kGravity * depth * innerArea);
    std::printf("    over %d steps of %.2f-%.1f s: %.1f particles under the face's inner part, their pressure %.3f "
                "rho g d (the open liquid's at their heights %.3f); the inner face %.3f rho g d, the cube %.2f N up "
                "(rho g V %.2f N)\n",
        samples, kSettled, setup.seconds, static_cast<double>(inLayer) / n, layer, open, innerLoad, on.total / n,
        buoyancy);
    inform(setup.name + ": the liquid's pressure under the face / the open liquid's at its heights", layer / open,
        "hydrostatics: 1 (one layer 1.02-1.03, between one and two 0.93-1.00)");
    inform(setup.name + ": the face's inner part's load / the liquid's pressure under it", innerLoad / layer,
        "hydrostatics: 1; open liquid 0.97 (the fixed cube's inner bottom); without the layer's reaction scale one "
        "layer 0.90, between 0.80");
    reportWithin(setup.name + ": cube's upward load / rho g V - 1", on.total / n / buoyancy - 1.0, band, expected);
    reportIntegrity(run, setup.name);
}

} // namespace

void leaveOutOfBlock(Core::Scene& scene, Core::SphRigid& solid)
{
    using namespace Core;
    VolumeSource* source = nullptr;
    for (const auto& entry : scene.nodes())
        if (auto* found = dynamic_cast<VolumeSource*>(entry.second))
            source = found;
    if (!source)
        throw std::runtime_error("The case has no volume source to leave its solid out of.");
    // The source leaves out this solid alone: the solids made before it (the tank) are joined to it on creation.
    source->setFillType(VolumeComponent::outside);
    TriangleMeshSlot::Input& solids = source->volumeComponent().triangleMeshInputSlot();
    for (const auto& entry : scene.nodes())
        if (auto* other = dynamic_cast<SphRigid*>(entry.second))
            ConnectionSlotInterface::disconnect(&other->triangleMeshOutputSlot(), &solids);
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &solids);
}

void solidLoadCases(const QString& folder)
{
    // Each band holds the figure's own spread at 1, 2, 3, 4, 7 and 15 threads with about 0.006 to spare each way: a
    // buoyancy 3 % low or high on a floating cube moves its draft by 0.012-0.027 and its sensor's load by about 0.03
    // (docs/decisions/validation.md).
    fixedSolidLoads(folder, QStringLiteral("Cuboid"),
        { { -0.033, -0.017 }, { 0.003, 0.016 }, { 0.007, 0.022 }, { -0.037, -0.023 } });
    fixedSolidLoads(folder, QStringLiteral("Sphere"), { { 0.0, 0.024 }, { 0.0, 0.012 }, {}, {} });
    fixedSolidLoads(folder, QStringLiteral("Cylinder"), { { -0.016, 0.009 }, { 0.004, 0.017 }, {}, {} });
    floatingCubeDraft(folder, 500.0, { { -0.025, -0.002 }, { -0.028, -0.010 } });
    floatingCubeDraft(folder, 900.0, { { 0.003, 0.027 }, { -0.017, 0.0 } });
    floatingCubeDraft(folder, 900.0, { { 0.007, 0.023 }, { -0.014, 0.0 } }, 1.0 / 60.0);
    fixedCubeOverFloor(folder, 1.3, "a liquid layer", { 0.006, 0.037 },
        "Archimedes: 0 (1.01-1.03; 0.92 unscaled; two layers up 1.01)");
    fixedCubeOverFloor(folder, 1.6, "between one and two liquid layers", { -0.062, -0.017 },
        "Archimedes: 0 (0.96; 0.77 unscaled, which a cube of 800 kg/m^3 or more one layer up could not climb through)");
    // At every thread count up to three that the process allows; each scene makes its count OpenMP's.
    const int allowed = Core::OMP::get_max_threads();
    for (int threads = 1; threads <= std::min(3, allowed); ++threads) {
        heavyCubeOnFloor(folder, threads);
        Core::OMP::set_num_threads(allowed);
    }
}

} // namespace Validation
