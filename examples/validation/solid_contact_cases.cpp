// Solids meeting the tank through the liquid ("solids"): a cube lighter than the liquid that reaches the floor comes
// back up and floats, and solids driven fast or hard into the liquid keep every particle of it.
#include "validation.h"

#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"

#include <cstdlib>

namespace Validation {

namespace {

using Core::SphRigid;

double envOr(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text ? std::atof(text) : fallback;
}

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

void useThreads(Core::Scene& scene, int threads)
{
    if (threads <= 0)
        return;
    scene.setIndividualNrOfThreads(true);
    scene.setThreads(threads);
}

void lightCubeTouchdown(const QString& folder, double density, int threads)
{
    const double s = 0.025;
    const double depth = 0.3;
    const double edge = 0.2;
    CaseSetup setup;
    char name[96];
    std::snprintf(name, sizeof name, "cube of %.0f kg/m^3 touching down, %d threads", density, threads);
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(0.6, depth + 0.3, 0.6);
    setup.block = vec3d(0.6, depth, 0.6);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    setup.seconds = envOr("EXP_SECONDS", 3.0);
    const double startBottom = envOr("EXP_START", depth + 0.5 * s);
    SphRigid* cube = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cube = &cubeIn(scene, edge, vec3d(0.0, startBottom + 0.5 * edge, 0.0), density, Core::Rigid::dynamic);
        if (startBottom < depth)
            leaveOutOfBlock(scene, *cube);
        useThreads(scene, threads);
    };
    CaseRun run(setup, folder + QStringLiteral("/light_cube"));
    double next = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() >= next) {
            next += 0.05;
            const auto* body = cube->particleRigidBodyObject();
            std::printf("      t %.3f bottom %.3f s  vy %+.4f  contacts %llu  a_e %+.3f a_c %+.3f\n", run.time(),
                (cube->storedGlobalPosition()[1] - 0.5 * edge) / s, cube->linearVelocity()[1],
                body ? static_cast<unsigned long long>(body->m_numContactParticles) : 0ull,
                body ? body->m_explicitLinearAcceleration[1] : 0.0, body ? body->m_contactLinearAcceleration[1] : 0.0);
            // The liquid under the cube's bottom face: layers, density, pressure against the hydrostatic one.
            const vec3f* x = run.positions();
            const float* p = run.pressures();
            const float* rho = run.liquid().particlesConst()->getTypedBuffer<float>("Density")->typedData();
            const double bottom = cube->storedGlobalPosition()[1] - 0.5 * edge;
            const double surface = run.highest();
            int n = 0;
            double dens = 0.0, ratio = 0.0, minRho = 1e9;
            std::vector<int> layers(8, 0);
            for (std::size_t i = 0; i < run.count(); ++i) {
                if (std::abs(x[i][0]) < 0.08 && std::abs(x[i][2]) < 0.08 && x[i][1] < bottom) {
                    ++n;
                    dens += rho[i];
                    minRho = std::min(minRho, static_cast<double>(rho[i]));
                    ratio += p[i] / (kRestDensity * run.gravity() * (surface - x[i][1]));
                    layers[std::min(7, static_cast<int>(x[i][1] / s))]++;
                }
            }
            std::printf("        under: %d particles, density %.1f (min %.1f), p / rho g d %.3f, layers", n,
                n ? dens / n : 0.0, minRho, n ? ratio / n : 0.0);
            for (int l : layers)
                std::printf(" %d", l);
            std::printf("\n");
            double faces[3] = { 0.0, 0.0, 0.0 };
            cube->forEachColliderCell([&](Core::RigidParticleSubsampling* cell) {
                const vec3f* f = cell->forces();
                const vec3f* xc = cell->positionRef().data();
                if (!f)
                    return;
                for (std::size_t i = 0; i < cell->particleSet().numItems(); ++i) {
                    const double dy = xc[i][1] - cube->storedGlobalPosition()[1];
                    faces[dy < -0.5 * edge + 0.25 * s ? 0 : (dy > 0.5 * edge - 0.25 * s ? 2 : 1)] += f[i][1];
                }
            });
            const double w = cube->mass() * run.gravity();
            std::printf("        forces / m g: bottom %.3f sides %.3f top %.3f total %.3f\n", faces[0] / w,
                faces[1] / w, faces[2] / w, (faces[0] + faces[1] + faces[2]) / w);
        }
    }
    reportIntegrity(run, setup.name);
}

void heavyCubeDrop(const QString& folder, double density, double edge, double drop, double depth, vec3d tank,
    int threads)
{
    const double s = 0.025;
    CaseSetup setup;
    char name[96];
    std::snprintf(name, sizeof name, "cube of %.0f kg/m^3 dropped %.2f m, %d threads", density, drop, threads);
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(tank[0], depth + drop + edge + 0.1, tank[2]);
    setup.block = vec3d(tank[0], depth, tank[2]);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    setup.seconds = envOr("EXP_SECONDS", 1.0);
    SphRigid* cube = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cube = &cubeIn(scene, edge, vec3d(0.0, depth + drop + 0.5 * edge, 0.0), density, Core::Rigid::dynamic);
        useThreads(scene, threads);
    };
    CaseRun run(setup, folder + QStringLiteral("/heavy_drop"));
    double next = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() >= next) {
            next += 0.02;
            std::printf("      t %.3f bottom %.3f s  vy %+.4f  dt %.2e deleted %llu\n", run.time(),
                (cube->storedGlobalPosition()[1] - 0.5 * edge) / s, cube->linearVelocity()[1],
                run.scene().sceneState().m_timeStep,
                static_cast<unsigned long long>(run.liquid().numDeletedParticles()));
        }
    }
    reportIntegrity(run, setup.name);
}

} // namespace

void solidContactCases(const QString& folder)
{
    const int which = static_cast<int>(envOr("EXP_CASE", 0));
    const int threads = static_cast<int>(envOr("EXP_THREADS", 1));
    if (which == 1)
        lightCubeTouchdown(folder, envOr("EXP_DENSITY", 900.0), threads);
    if (which == 2)
        heavyCubeDrop(folder, 7800.0, 0.15, 1.0, 0.3, vec3d(0.4, 0.0, 0.5), threads);
    if (which == 3)
        heavyCubeDrop(folder, 2500.0, 0.15, 0.3, 0.2, vec3d(0.8, 0.0, 0.5), threads);
}

} // namespace Validation
