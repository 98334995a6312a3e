// Solids meeting the liquid fast or hard (group "solids"): a heavy cube dropped into the tank and a scripted cube
// driven through the liquid towards a wall, to a spacing from it and until the gap closes (at 1 m/s and at 3 m/s, each
// from ten starts), keep every particle; a cube lighter than the liquid that reaches the floor comes back to its
// floating height. The scene's up axis is y.
#include "validation.h"

#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/solids/sph_rigid.h"

namespace Validation {

namespace {

using Core::SphRigid;

constexpr double kContactSpacing = 0.025;

SphRigid& cubeIn(Core::Scene& scene, double edge, const vec3d& centre, double density, Core::Rigid::RigidType type)
{
    auto* solid = dynamic_cast<SphRigid*>(
        scene.createObject(QStringLiteral("Cuboid"), QStringLiteral("Cube"), Core::Constants::InitMode::New, 0));
    if (!solid)
        throw std::runtime_error("The contact case's cube could not be made.");
    solid->setScale(vec3d::filled(edge));
    solid->setPosition(centre);
    solid->setRigidType(type);
    solid->setDensity(density);
    solid->updateWorldTransform();
    return *solid;
}

/// The scene's own thread count, within what the process allows.
void useThreads(Core::Scene& scene, int threads)
{
    scene.setIndividualNrOfThreads(true);
    scene.setThreads(threads);
}

std::string threadsName(const char* what, int threads)
{
    return std::string(what) + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

/// A 0.15 m steel cube dropped from 1 m above 0.3 m of liquid (3840 particles): it lands at 4.3 m/s, 0.43 spacings a
/// step at the largest step, and runs over the particles at the surface unless the step follows its speed.
void steelCubeDrop(const QString& folder, int threads)
{
    const double s = kContactSpacing;
    const double edge = 0.15;
    const double depth = 0.3;
    const double drop = 1.0;
    CaseSetup setup;
    setup.name = threadsName("steel cube dropped 1 m into the liquid", threads);
    setup.spacing = s;
    setup.tank = vec3d(0.4, depth + 0.3, 0.5);
    setup.block = vec3d(0.4, depth, 0.5);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    // Through the landing (0.46 s) and the first rebound off the floor.
    setup.seconds = 0.7;
    SphRigid* cube = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cube = &cubeIn(scene, edge, vec3d(0.0, depth + drop + 0.5 * edge, 0.0), 7800.0, Core::Rigid::dynamic);
        useThreads(scene, threads);
    };
    std::printf("%s: a %.2f m cube of 7800 kg/m^3 from %.1f m above %.2f m of liquid, spacing %.3f m, %.1f s\n",
        setup.name.c_str(), edge, drop, depth, s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/steel_drop_%1").arg(threads));
    double landing = 0.0;
    double closest = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        const double before = cube->storedGlobalPosition()[1];
        run.step();
        landing = std::min(landing, cube->linearVelocity()[1]);
        // How far the cube moved in a step from within half a spacing of the surface or under it: the liquid's
        // particles list it before then.
        if (before - 0.5 * edge < depth + 0.5 * s)
            closest = std::max(closest, (before - cube->storedGlobalPosition()[1]) / s);
    }
    std::printf("    lands at %.2f m/s, moves at most %.2f spacings a step at the liquid\n", -landing, closest);
    report(setup.name + ": largest step of the cube in the liquid / spacing", closest, true, 0.26,
        "a solid next to the liquid moves a quarter spacing a step, with what the step adds to its speed");
    reportIntegrity(run, setup.name);
}

/// A scripted 0.15 m cube driven along x at `speed` from x = `start` through 0.2 m of liquid towards the tank's wall,
/// its face stopping `gap` spacings from the wall's inner face, its bottom a spacing over the floor; at 0 the gap
/// closes and the last layer in it has to leave along it, down the wall into the layer under the cube and up.
struct DrivenCube
{
    double gap = 0.0;
    double speed = 1.0;
    double start = -0.1;
    /// Simulated after the cube's face stops.
    double after = 0.2;
    /// The tank, the liquid and the cube turned by this many degrees about the vertical, the drive along the tank's
    /// own x.
    double turn = 0.0;
};

std::unique_ptr<CaseRun> runDrivenCube(
    const std::string& name, const QString& folder, const DrivenCube& drive, int threads)
{
    const double s = kContactSpacing;
    const double edge = 0.15;
    const double depth = 0.2;
    CaseSetup setup;
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(0.6, 0.4, 0.4);
    setup.block = vec3d(0.6, depth, 0.4);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    setup.turn = drive.turn;
    const double end = 0.5 * setup.tank[0] - 0.5 * edge - drive.gap * s;
    const double arrival = (end - drive.start) / drive.speed;
    setup.seconds = arrival + drive.after;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        // The tank's own x in the world: turned about the vertical, x goes to (cos, 0, -sin).
        const double c = std::cos(drive.turn * kDegree);
        const double n = drive.turn == 0.0 ? 0.0 : -std::sin(drive.turn * kDegree);
        SphRigid& cube = cubeIn(
            scene, edge, vec3d(c * drive.start, 0.5 * edge + s, n * drive.start), 1000.0, Core::Rigid::scripted);
        if (drive.turn != 0.0) {
            cube.setOrientation(Math::eulerd(0.0, drive.turn, 0.0));
            cube.updateWorldTransform();
        }
        leaveOutOfBlock(scene, cube);
        const auto keyAlong = [&](const QString& property, double share) {
            const std::shared_ptr<Core::KeySequence> sequence
                = Core::KeyframeManager::getOrCreateKeyframes(&cube)->getOrCreateKeySequence(&cube, property);
            sequence->createKeyframe(
                0.0, QVariant(share * drive.start), Core::CurveCreator::createCurve_throw(QStringLiteral("Linear")));
            sequence->createKeyframe(
                arrival, QVariant(share * end), Core::CurveCreator::createCurve_throw(QStringLiteral("Linear")));
        };
        keyAlong(QStringLiteral("positionX"), c);
        if (drive.turn != 0.0)
            keyAlong(QStringLiteral("positionZ"), n);
        useThreads(scene, threads);
    };
    auto run = std::make_unique<CaseRun>(setup, folder);
    while (run->time() < setup.seconds - 1e-9 && run->withinBudget())
        run->step();
    return run;
}

void drivenCube(const QString& folder, double gap, int threads)
{
    char what[96];
    std::snprintf(what, sizeof what, "cube driven at 1 m/s to %.0f spacing%s from a wall", gap, gap == 1.0 ? "" : "s");
    const std::string name = threadsName(what, threads);
    std::printf("%s: a scripted 0.15 m cube through 0.2 m of liquid, spacing %.3f m\n", name.c_str(), kContactSpacing);
    DrivenCube drive;
    drive.gap = gap;
    const std::unique_ptr<CaseRun> run
        = runDrivenCube(name, folder + QStringLiteral("/driven_cube_%1_%2").arg(gap).arg(threads), drive, threads);
    // Where the gap closes, the particles squeezed into it leave along it: none deleted, none through the wall
    // (before, 3-9 deleted as stuck and 5-6 pressed through; at one thread one deleted on the cube's top face, where
    // a particle let out past the cube's upper edge was set down).
    reportIntegrity(*run, name);
}

/// A scripted cube driven into the wall at `speed` from ten starts 5 mm apart (x = -0.1 to -0.055 m), each run `after`
/// seconds past the cube's stop, judged by the runs that lose a particle or put one past a wall or under the floor.
/// The gap closes at another phase of the liquid's motion from each start, and where a particle shot along it
/// reaches the wall differs from run to run: one start alone passes a fault that puts a particle through the wall in
/// one run of ten. With `first` set, the first start's run is also judged on its own under that name.
void cubeIntoWallFromTenStarts(const QString& folder, const char* what, double speed, double after, int threads,
    const char* first = nullptr, double turn = 0.0)
{
    const std::string name = threadsName(what, threads);
    std::printf("%s: a scripted 0.15 m cube through 0.2 m of liquid from x = -0.1 to -0.055 m, spacing %.3f m\n",
        name.c_str(), kContactSpacing);
    int faulty = 0;
    double deleted = 0.0;
    double through = 0.0;
    double overTop = 0.0;
    double simulated = 1.0;
    for (int k = 0; k < 10; ++k) {
        DrivenCube drive;
        drive.speed = speed;
        drive.start = -0.1 + 0.005 * k;
        drive.after = after;
        drive.turn = turn;
        const std::string runName = k == 0 && first ? threadsName(first, threads) : name;
        const std::unique_ptr<CaseRun> run = runDrivenCube(runName,
            folder + QStringLiteral("/cube_into_wall_%1_%2_%3").arg(speed).arg(k).arg(threads)
                + (turn == 0.0 ? QString() : QStringLiteral("_turned_%1").arg(turn)),
            drive, threads);
        if (k == 0 && first)
            reportIntegrity(*run, runName);
        const auto lostHere = static_cast<double>(run->liquid().numDeletedParticles() + run->lost());
        const auto throughHere = static_cast<double>(run->throughWalls());
        if (lostHere > 0.0 || throughHere > 0.0) {
            ++faulty;
            std::printf("    start %.3f m: %.0f deleted or lost, %.0f through a wall or the floor\n", drive.start,
                lostHere, throughHere);
        }
        deleted += lostHere;
        through += throughHere;
        overTop += static_cast<double>(run->overTop());
        simulated = std::min(simulated, run->time() / run->setup().seconds);
    }
    report(name + ": share of the planned runs simulated", simulated, false, 1.0 - 1e-6,
        "the whole run, within the time budget");
    report(name + ": runs that lost a particle or put one past a wall or under the floor", faulty, true, 0.0,
        "impermeable walls, mass conservation: none");
    inform(name + ": particles deleted or lost, all runs", deleted, "none");
    inform(name + ": particles through a wall or the floor, all runs", through, "none");
    inform(name + ": particles that left over the open top, all runs", overTop,
        "the jet up the closing gap: counted, not a fault");
}

/// A 0.2 m cube of 900 kg/m^3 released with its bottom at the surface of 0.3 m of liquid in a 0.6 m square tank: it
/// overshoots to the floor and, lighter than the liquid, should come back to float at its draft.
void lightCubeTouchdown(const QString& folder)
{
    const double s = kContactSpacing;
    const double depth = 0.3;
    const double edge = 0.2;
    const double density = 900.0;
    CaseSetup setup;
    setup.name = "cube of 900 kg/m^3 touching down";
    setup.spacing = s;
    setup.tank = vec3d(0.6, depth + 0.3, 0.6);
    setup.block = vec3d(0.6, depth, 0.6);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    // Down by 0.6 s and back up by 1.2 s, still heaving about its floating height at 1.6 s.
    setup.seconds = 1.6;
    SphRigid* cube = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cube = &cubeIn(scene, edge, vec3d(0.0, depth + 0.5 * edge, 0.0), density, Core::Rigid::dynamic);
        useThreads(scene, 2);
    };
    std::printf("%s: a %.2f m cube released at the surface of %.2f m of liquid, spacing %.3f m, %.1f s\n",
        setup.name.c_str(), edge, depth, s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/light_cube"));
    // The liquid's and the cube's energy together: what the liquid thrown up carries comes from the cube's fall.
    EnergyWatch energy(run, [&cube, edge] {
        const double mass = cube->mass();
        const double spin = cube->angularVelocity().squaredLength() * mass * edge * edge / 6.0;
        return 0.5 * (mass * cube->linearVelocity().squaredLength() + spin)
            + mass * kGravity * cube->storedGlobalPosition()[1];
    });
    double lowest = std::numeric_limits<double>::infinity();
    double fastest = 0.0;
    double highest = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        lowest = std::min(lowest, cube->storedGlobalPosition()[1] - 0.5 * edge);
        fastest = std::max(fastest, cube->linearVelocity().length());
        highest = std::max(highest, run.highest());
        energy.sample(run, kFrameLength);
    }
    // Floating, its bottom lies its draft under the surface, which the cube's draft volume raises over the tank.
    const double draft = density / kRestDensity * edge;
    const double surface = depth + draft * edge * edge / (setup.tank[0] * setup.tank[2]);
    const double floating = surface - draft;
    const double bottom = cube->storedGlobalPosition()[1] - 0.5 * edge;
    std::printf("    lowest bottom %.2f spacings over the floor, at the end %.2f, floating %.2f\n", lowest / s,
        bottom / s, floating / s);
    report(setup.name + ": bottom at the end / floating bottom", bottom / floating, false, 0.8,
        "floating 1, still heaving at 1.6 s (1.17); held a liquid layer off the floor 0.24");
    // Over the sinking top face the liquid closes from its four edges and meets in the middle: a jet, whose tip
    // reaches the tank's top in some runs. Its volume, not its particles' count, is what stays with the spacing.
    std::printf(
        "    the cube at most %.2f m/s, the highest liquid %.2f m over the surface\n", fastest, highest - surface);
    inform(setup.name + ": liquid over the open top, cm^3",
        static_cast<double>(run.overTop()) * run.liquid().particleVolume() * 1e6,
        "the tip of the jet: 16-21 cm^3 at spacings 1/40-1/80 for a 950 cube");
    report(setup.name + ": largest frame-to-frame energy growth of liquid and cube / start", energy.largestGrowth(),
        true, 0.001, "energy conservation: never grows");
    reportIntegrity(run, setup.name);
}

} // namespace

void closingGapStarts(const QString& folder)
{
    const int allowed = Core::OMP::get_max_threads();
    for (const auto& [start, threads] : { std::pair { -0.080, 1 }, std::pair { -0.085, 2 } }) {
        char what[96];
        std::snprintf(what, sizeof what, "cube driven at 1 m/s into a wall from x = %.3f m", start);
        const std::string name = threadsName(what, std::min(threads, allowed));
        std::printf(
            "%s: a scripted 0.15 m cube through 0.2 m of liquid, spacing %.3f m\n", name.c_str(), kContactSpacing);
        // The particle that passes the wall without the set-down does so before the cube stops (0.27-0.28 s).
        DrivenCube drive;
        drive.start = start;
        drive.after = 0.02;
        const std::unique_ptr<CaseRun> run = runDrivenCube(name,
            folder + QStringLiteral("/closing_gap_%1_%2").arg(start).arg(threads), drive, std::min(threads, allowed));
        reportIntegrity(*run, name);
        Core::OMP::set_num_threads(allowed);
    }
}

void solidContactCases(const QString& folder)
{
    const int allowed = Core::OMP::get_max_threads();
    for (int threads = 1; threads <= std::min(2, allowed); ++threads) {
        steelCubeDrop(folder, threads);
        Core::OMP::set_num_threads(allowed);
    }
    drivenCube(folder, 1.0, std::min(2, allowed));
    Core::OMP::set_num_threads(allowed);
    // At 1 m/s until the gap closes, 0.2 s on: the liquid shot out of the closing gap at the floor reaches the wall
    // at over a quarter spacing a step, where the step's set-down in front of a face keeps it in (without it, one run
    // of ten at 1 thread and one at 2 put a particle through the wall). The first start is the case judged alone
    // before.
    for (int threads = 1; threads <= std::min(2, allowed); ++threads) {
        cubeIntoWallFromTenStarts(folder, "cube driven at 1 m/s into a wall, ten starts", 1.0, 0.2, threads,
            "cube driven at 1 m/s to 0 spacings from a wall");
        Core::OMP::set_num_threads(allowed);
    }
    // At 3 m/s, the fastest a script is taken to drive a solid into a wall, each run 0.1 s past the cube's stop. The
    // liquid squeezed down the closing gap comes out into the corner of the wall and the floor under the cube at 4-6
    // m/s; before, 7-8 of ten runs lost a particle as stuck or put one past the wall or under the floor.
    cubeIntoWallFromTenStarts(folder, "cube driven at 3 m/s into a wall, ten starts", 3.0, 0.1, 1);
    Core::OMP::set_num_threads(allowed);
    // The same in a tank turned by 30 degrees about the vertical, the cube turned with it, at two threads: while the
    // faces over the solids' edges and corners were read across the world's axes, 2 of the ten runs lost a particle
    // or put one through the wall.
    cubeIntoWallFromTenStarts(folder, "cube driven at 3 m/s into a turned tank's wall, ten starts", 3.0, 0.1,
        std::min(2, allowed), nullptr, 30.0);
    Core::OMP::set_num_threads(allowed);
    lightCubeTouchdown(folder);
    Core::OMP::set_num_threads(allowed);
}

} // namespace Validation
