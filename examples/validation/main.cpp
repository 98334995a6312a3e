// The liquid held against physics, with the objects a user builds a scene from: the main liquid, a "Box" tank and a
// "Volume Source" block, under the scene's "DefaultGravity" (up axis y, so that a two-dimensional liquid lies in the
// x-y plane and a three-dimensional one uses the same tank).
//
//   validation [OUTPUT_FOLDER] [--quick] [--only=rest,sensor,drop,height,dam2d,dam2d25,dam2d50,dam3d,dam3d50]
//              [--budget=SECONDS] [--liquid=PROPERTY=VALUE]... [--dam-gap=SPACINGS]
//
// Cases, each figure printed beside its target and the formula's or the experiment's value:
//  1. A block at rest in a Box, placed flush against its floor and walls (source box = the Box's inner scale, fill
//     type "all") and one spacing from them (the source's default border): the first step's largest pressure at
//     most 1.5 ρ·g·H; during the first 0.5 s the kinetic energy below 1 % of the block's potential energy above the
//     floor and the free surface within 0.1 spacing of where it started.
//  2. The same columns as hydrostatic columns: each pair of layers within 2 % of ρ·g·d, the bottom pair within 5 %,
//     averaged over the second half second, at the default pressure tolerance.
//  2a. A sensor mesh on a plate lying on the floor of such a column, the plate passive: its mean "Pressure" over
//     the second half second within 3 % of rho g d at its samples.
//  3. Energy: in the block dropped into a Box and in the dam breaks the total energy (kinetic + potential above the
//     floor) never grows from one frame to the next by more than 0.1 % of its start value.
//  4. No particle deleted by the solver and none leaves the tank, in every case.
//  5. Spray: in a dam break of a column of height H no particle above 2.5 H and at most 0.1 % above 1.5 H; in the
//     dropped block none above twice the block's starting top.
//  6. The surge front of a dam break (column a wide, 2a high: n² = 2) against Martin & Moyce (1952): the front is the
//     largest x of a particle plus half a spacing, taken from the wall behind the column; the mean absolute error
//     over their tabulated times T = 0.41 to 3.33 within 0.06 a, in two dimensions and in a three-dimensional tank as
//     wide as the column, at 25 and 50 particles across a, and not growing from 25 to 50.
//  7. The height sensor over a settled pool: a block flush in a Box, wider than deep, after 0.3 s: the mean
//     "CurrentHeight" of the floor's samples (measured straight up) within half a spacing of the pool's volume over
//     the floor's area, and every one of them within one spacing of it.
// Writes "surge_front.png" (the fronts against the experiment) into the output folder, drawn with the engine's own
// image and text drawing. Exits with 1 when a figure misses its target. --quick runs the three-dimensional surge
// front at 25 particles across a only; --only runs the named groups; a case still running after the budget of
// wall-clock seconds (900 unless given) stops there and misses "share of the planned run simulated". --liquid sets a
// property of the liquid (its Qt property name) in every case, to try what moves a figure; --dam-gap leaves that many
// spacings between the dam's column and the tank's back wall and floor (0: the column's box flush against them).

#include "core/fields/gravity.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/spatial.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/executable_settings.h"
#include "core/scene/merix_core.h"
#include "core/scene/plugin_factory.h"
#include "core/scene/scene.h"
#include "core/scene/scene_handler.h"
#include "core/scene/scene_state.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/height_sensor.h"
#include "core/solids/sph_box.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/volume_source.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/image.h"
#include "core/utility/inline_singleton.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Merix;
using Math::vec3d;
using Math::vec3f;

constexpr double kGravity = 9.81;
/// Wall-clock seconds a case may take ("--budget=SECONDS").
double g_wallBudget = 900.0;
/// Liquid settings that differ from the defaults ("--liquid=PROPERTY=VALUE", repeatable): for trying what changes a
/// figure.
std::vector<std::pair<QByteArray, QString>> g_liquidSettings;
/// Spacings of gap between the dam's column and the tank's back wall and floor ("--dam-gap=SPACINGS").
double g_damGap = 0.0;
constexpr double kRestDensity = 1000.0;

// Martin, J. C. and Moyce, W. J. (1952), "Part IV. An experimental study of the collapse of liquid columns on a
// rigid horizontal plane", Phil. Trans. R. Soc. Lond. A 244, 312-324, Table 2 (n² = 2, a = 2.25 in): the surge
// front Z = x/a at the times T = t·sqrt(2g/a).
constexpr std::array<double, 15> kMartinMoyceT
    = { 0.41, 0.84, 1.19, 1.43, 1.63, 1.83, 1.98, 2.20, 2.32, 2.51, 2.65, 2.83, 2.98, 3.11, 3.33 };
constexpr std::array<double, 15> kMartinMoyceZ
    = { 1.11, 1.22, 1.44, 1.67, 1.89, 2.11, 2.33, 2.56, 2.78, 3.00, 3.22, 3.44, 3.67, 3.89, 4.11 };

/// One figure beside its target; a missed one makes the program fail.
struct Figure
{
    std::string name;
    double value;
    std::string comparison;
    double target;
    std::string reference;
    bool passed;
};

std::vector<Figure> g_figures;

void report(const std::string& name, double value, bool atMost, double target, const std::string& reference)
{
    const bool passed = std::isfinite(value) && (atMost ? value <= target : value >= target);
    g_figures.push_back({ name, value, atMost ? "<=" : ">=", target, reference, passed });
    std::printf("  %-62s %12.5g   target %s %-10.4g %-28s %s\n", name.c_str(), value, atMost ? "<=" : ">=", target,
        reference.c_str(), passed ? "ok" : "MISSED");
    std::fflush(stdout);
}

/// What a case builds: a Box tank standing on y = 0 centred on the y axis and a block filled by a volume source.
struct CaseSetup
{
    std::string name;
    bool twoDimensional = false;
    double spacing = 0.01;
    /// The Box's inner scale (x, y, z); its floor lies at y = 0.
    vec3d tank;
    /// The block's box and its centre.
    vec3d block;
    vec3d blockCentre;
    double seconds = 1.0;
    /// Further objects of the case, made before the scene is prepared for the simulation.
    std::function<void(Core::Scene&, Core::MerixSolver&)> addObjects;
};

/// One run of a case: its scene through a scene handler, as a host runs it.
class CaseRun
{
public:
    CaseRun(const CaseSetup& setup, const QString& folder)
        : m_setup(setup)
    {
        using namespace Core;
        if (!QDir().mkpath(folder + QStringLiteral("/untitled")))
            throw std::runtime_error("Cannot create the folder " + folder.toStdString());
        m_scene = m_handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
        // Up along y before anything is made: the Box then stands on the scene's floor without a turn, and the
        // scene's gravity points down y.
        m_scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
        m_liquid = dynamic_cast<MerixSolver*>(m_scene->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        auto* tank = dynamic_cast<SphBox*>(
            m_scene->createObject(QStringLiteral("Box"), QStringLiteral("Tank"), Constants::InitMode::New, 0));
        m_tank = tank;
        auto* source = dynamic_cast<VolumeSource*>(m_scene->createObject(
            QStringLiteral("Volume Source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
        if (!m_liquid || !tank || !source)
            throw std::runtime_error("The case's objects could not be created.");
        m_liquid->setSolverDimension(
            setup.twoDimensional ? ParticleSolver::TwoDimensional : ParticleSolver::ThreeDimensional);
        m_liquid->setSpacing(setup.spacing);
        // The splash at an impact would otherwise cost the particles that move too far in one step.
        m_liquid->setOnCFLViolation(ParticleSolver::AdaptTimestep);
        for (const auto& [name, value] : g_liquidSettings)
            if (!m_liquid->setProperty(name.constData(), value))
                throw std::runtime_error("The liquid has no setting " + name.toStdString() + " that takes "
                    + value.toStdString() + ".");
        tank->setScale(setup.tank);
        tank->setPosition(vec3d(0.0, 0.5 * setup.tank[1], 0.0));
        tank->updateWorldTransform();
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(setup.block);
        source->setPosition(setup.blockCentre);
        source->updateWorldTransform();
        for (const auto& entry : m_scene->nodes())
            if (auto* gravity = dynamic_cast<Gravity*>(entry.second))
                m_gravity = gravity->gravity();

        if (setup.addObjects)
            setup.addObjects(*m_scene, *m_liquid);
        SceneState& state = m_scene->sceneState();
        state.m_isSimulating = true;
        state.m_isRunning = true;
        m_handler.prepareCurrentSceneForSimulation(true);
        // The source fills the block with the first step.
        step();
        m_startCount = m_liquid->getNumParticles();
        m_startPotential = potentialEnergy();
        m_startTop = highest();
    }
    ~CaseRun() { m_handler.finishSimulation(); }
    CaseRun(const CaseRun&) = delete;
    CaseRun& operator=(const CaseRun&) = delete;

    void step()
    {
        m_handler.updateSimAndSynchronizeSceneState(true, {});
        ++m_steps;
        m_lost = m_lost || (m_startCount > 0 && m_liquid->getNumParticles() != m_startCount);
        m_left = std::max(m_left, outside());
        if (time() >= m_nextProgress) {
            m_nextProgress += 0.1;
            std::printf("    %.3f s simulated: %d steps, time step %.2e s, %.0f s so far\n", time(), m_steps,
                m_scene->sceneState().m_timeStep,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count());
            std::fflush(stdout);
        }
    }
    double time() const { return m_scene->sceneState().m_time; }
    /// A case that has not reached its end within the wall-clock budget stops there and misses its targets.
    bool withinBudget() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count() < g_wallBudget;
    }
    int steps() const { return m_steps; }
    const CaseSetup& setup() const { return m_setup; }
    Core::Scene& scene() { return *m_scene; }
    Core::SphBox& tank() { return *m_tank; }
    Core::MerixSolver& liquid() { return *m_liquid; }
    std::size_t startCount() const { return m_startCount; }
    double startPotential() const { return m_startPotential; }
    double startTop() const { return m_startTop; }
    bool lost() const { return m_lost; }
    std::size_t left() const { return m_left; }
    /// The gravity the scene's liquid feels, along −y.
    double gravity() const { return -m_gravity[1]; }

    std::size_t count() const { return m_liquid->getNumParticles(); }
    const vec3f* positions() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    }
    const vec3f* velocities() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
    }
    const float* pressures() const
    {
        return m_liquid->particlesConst()->getTypedBuffer<float>("Pressure")->typedData();
    }
    double particleMass() const { return kRestDensity * m_liquid->particleVolume(); }

    double kineticEnergy() const
    {
        const vec3f* v = velocities();
        double sum = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            sum += 0.5 * static_cast<double>(v[i].squaredLength());
        return particleMass() * sum;
    }
    /// Above the floor, the Box's inner bottom face at y = 0.
    double potentialEnergy() const
    {
        const vec3f* x = positions();
        double sum = 0.0;
        for (std::size_t i = 0; i < count(); ++i)
            sum += static_cast<double>(x[i][1]);
        return particleMass() * kGravity * sum;
    }
    /// The largest coordinate of a particle along `axis`.
    double largest(int axis) const
    {
        const vec3f* x = positions();
        double most = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < count(); ++i)
            most = std::max(most, static_cast<double>(x[i][axis]));
        return most;
    }
    double highest() const { return largest(1); }
    double largestX() const { return largest(0); }
    std::size_t above(double height) const
    {
        const vec3f* x = positions();
        std::size_t n = 0;
        for (std::size_t i = 0; i < count(); ++i)
            n += x[i][1] > height ? 1 : 0;
        return n;
    }
    double largestPressure() const
    {
        const float* p = pressures();
        double largest = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < count(); ++i)
            largest = std::max(largest, static_cast<double>(p[i]));
        return largest;
    }
    /// Particles past the tank's inner faces by more than a quarter spacing (the Box is open at the top), or not
    /// finite.
    std::size_t outside() const
    {
        const vec3f* x = positions();
        const double tolerance = 0.25 * m_setup.spacing;
        const double hx = 0.5 * m_setup.tank[0] + tolerance;
        const double hz = 0.5 * m_setup.tank[2] + tolerance;
        std::size_t n = 0;
        for (std::size_t i = 0; i < count(); ++i) {
            const vec3f& p = x[i];
            const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
            const bool in = finite && std::abs(p[0]) <= hx && p[1] >= -tolerance
                && (m_setup.twoDimensional || std::abs(p[2]) <= hz);
            n += in ? 0 : 1;
        }
        return n;
    }

private:
    CaseSetup m_setup;
    Core::SceneHandler m_handler;
    Core::Scene* m_scene = nullptr;
    Core::MerixSolver* m_liquid = nullptr;
    Core::SphBox* m_tank = nullptr;
    vec3d m_gravity { 0.0, 0.0, 0.0 };
    std::size_t m_startCount = 0;
    double m_startPotential = 0.0;
    double m_startTop = 0.0;
    int m_steps = 0;
    double m_nextProgress = 0.1;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    bool m_lost = false;
    std::size_t m_left = 0;
};

/// Tracks the total energy frame by frame: the largest growth between two frames, as a fraction of the start.
class EnergyWatch
{
public:
    explicit EnergyWatch(const CaseRun& run)
        : m_start(run.kineticEnergy() + run.potentialEnergy())
        , m_previous(m_start)
    { }
    void sample(const CaseRun& run, double frameLength)
    {
        const int frame = static_cast<int>(std::floor(run.time() / frameLength + 1e-9));
        if (frame == m_frame)
            return;
        m_frame = frame;
        const double energy = run.kineticEnergy() + run.potentialEnergy();
        m_largestGrowth = std::max(m_largestGrowth, (energy - m_previous) / m_start);
        m_previous = energy;
    }
    double largestGrowth() const { return m_largestGrowth; }

private:
    double m_start;
    double m_previous;
    int m_frame = 0;
    double m_largestGrowth = 0.0;
};

constexpr double kFrameLength = 1.0 / 50.0;

void reportIntegrity(CaseRun& run, const std::string& name)
{
    report(name + ": share of the planned run simulated", run.time() / run.setup().seconds, false, 1.0 - 1e-6,
        "within the time budget");
    report(name + ": particles deleted by the solver", static_cast<double>(run.liquid().numDeletedParticles()), true,
        0.0, "none");
    report(name + ": particles lost or left the tank",
        static_cast<double>(run.left() + (run.lost() ? run.startCount() - std::min(run.startCount(), run.count()) : 0)),
        true, 0.0, "none");
}

/// Cases 1 and 2: a column at rest in a Box.
void restingColumn(const QString& folder, bool flush)
{
    const double s = 0.01;
    const int n[3] = { 8, 16, 8 };
    CaseSetup setup;
    setup.name = flush ? "column flush" : "column with border";
    setup.spacing = s;
    // Flush: the source's box is the Box's inner scale, so the first centres lie half a spacing from the walls'
    // particles. With the border: the Box is a spacing wider and the block half a spacing off the floor, so they
    // lie one spacing from them, as the source's default border of one spacing keeps them.
    const double gap = flush ? 0.0 : s;
    setup.tank = vec3d(n[0] * s + gap, 2.0 * n[1] * s, n[2] * s + gap);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * gap + 0.5 * n[1] * s, 0.0);
    setup.seconds = 1.0;
    std::printf("%s: %d x %d x %d particles, spacing %.3f m, first centres %.1f spacing from the walls, %.1f s\n",
        setup.name.c_str(), n[0], n[1], n[2], s, 0.5 + 0.5 * gap / s, setup.seconds);
    CaseRun run(setup, folder + QString::fromStdString("/" + std::string(flush ? "column_flush" : "column_border")));
    const std::size_t particles = run.count();
    const vec3f* x0 = run.positions();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < particles; ++i)
        lowest = std::min(lowest, static_cast<double>(x0[i][1]));
    // The column's height from the floor to half a spacing above its top layer.
    const double height = run.startTop() + 0.5 * s;
    const double rhoGH = kRestDensity * kGravity * height;
    std::printf(
        "  %zu particles; lowest centre %.4f m, top %.4f m above the floor\n", particles, lowest, run.startTop());

    // The free surface: the mean height of the particles that started in the top layer.
    std::vector<std::size_t> topLayer;
    for (std::size_t i = 0; i < particles; ++i)
        if (x0[i][1] > run.startTop() - 0.5 * s)
            topLayer.push_back(i);
    const auto* ids = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
    std::vector<unsigned int> topIds;
    for (std::size_t i : topLayer)
        topIds.push_back(ids[i]);
    std::sort(topIds.begin(), topIds.end());
    const auto surface = [&] {
        const vec3f* x = run.positions();
        const auto* id = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        double sum = 0.0;
        std::size_t k = 0;
        for (std::size_t i = 0; i < run.count(); ++i)
            if (std::binary_search(topIds.begin(), topIds.end(), id[i])) {
                sum += x[i][1];
                ++k;
            }
        return k ? sum / static_cast<double>(k) : std::numeric_limits<double>::quiet_NaN();
    };
    // Layers are the particles ranked by height, as many in each as the bottom layer held at the start.
    std::size_t perLayer = 0;
    for (std::size_t i = 0; i < particles; ++i)
        perLayer += x0[i][1] < lowest + 0.5 * s ? 1 : 0;
    const double surface0 = surface();
    // The source fills the block in the first step; should its pressures not be solved yet, the next step's count.
    double firstPressure = run.largestPressure();
    if (!(firstPressure > 0.0)) {
        run.step();
        firstPressure = run.largestPressure();
    }
    report(setup.name + ": first step's largest pressure / (rho g H)", firstPressure / rhoGH, true, 1.5,
        "hydrostatic bottom: 1");
    double kineticRatio = 0.0;
    double surfaceMove = 0.0;
    // Pair pressures averaged over the second half of the run.
    std::vector<double> pairSum;
    std::vector<double> pairExpected;
    int samples = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() <= 0.5 + 1e-9) {
            kineticRatio = std::max(kineticRatio, run.kineticEnergy() / run.startPotential());
            surfaceMove = std::max(surfaceMove, std::abs(surface() - surface0) / s);
        } else if (run.count() >= perLayer * 4) {
            const vec3f* x = run.positions();
            const float* p = run.pressures();
            std::vector<std::size_t> order(run.count());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(), [x](std::size_t l, std::size_t r) { return x[l][1] < x[r][1]; });
            const std::size_t layers = order.size() / perLayer;
            double top = 0.0;
            for (std::size_t k = (layers - 1) * perLayer; k < layers * perLayer; ++k)
                top += x[order[k]][1];
            const double free = top / static_cast<double>(perLayer) + 0.5 * s;
            const std::size_t pairs = layers / 2;
            pairSum.resize(pairs, 0.0);
            pairExpected.resize(pairs, 0.0);
            for (std::size_t pair = 0; pair < pairs; ++pair) {
                double pressure = 0.0;
                double depth = 0.0;
                for (std::size_t k = 2 * pair * perLayer; k < (2 * pair + 2) * perLayer; ++k) {
                    pressure += p[order[k]];
                    depth += free - x[order[k]][1];
                }
                pairSum[pair] += pressure / static_cast<double>(2 * perLayer);
                pairExpected[pair] += kRestDensity * kGravity * depth / static_cast<double>(2 * perLayer);
            }
            ++samples;
        }
    }
    report(setup.name + ": largest kinetic / potential energy, first 0.5 s", kineticRatio, true, 0.01, "at rest: 0");
    report(setup.name + ": largest free-surface move, first 0.5 s (spacings)", surfaceMove, true, 0.1, "at rest: 0");
    double worstPair = samples ? 0.0 : std::numeric_limits<double>::infinity();
    double bottom = std::numeric_limits<double>::infinity();
    for (std::size_t pair = 0; pair < pairSum.size(); ++pair) {
        const double error = std::abs(pairSum[pair] - pairExpected[pair]) / pairExpected[pair];
        std::printf("    pair %2zu: %9.1f Pa, rho g d %9.1f Pa (%+.2f %%)\n", pair, pairSum[pair] / samples,
            pairExpected[pair] / samples, 100.0 * (pairSum[pair] - pairExpected[pair]) / pairExpected[pair]);
        if (pair == 0)
            bottom = error;
        else
            worstPair = std::max(worstPair, error);
    }
    report(setup.name + ": largest pair error above the bottom, 0.5-1 s", worstPair, true, 0.02, "rho g d: 0");
    report(setup.name + ": bottom pair error, 0.5-1 s", bottom, true, 0.05, "rho g d: 0");
    reportIntegrity(run, setup.name);
}

/// A sensor mesh on the floor of a column at rest: a plate one spacing thick lying on the Box's floor, passive, its
/// mean "Pressure" over the second half second beside rho g d at its samples (d below the free surface).
void sensorOnFloor(const QString& folder)
{
    const double s = 0.01;
    const int n[3] = { 8, 16, 8 };
    CaseSetup setup;
    setup.name = "sensor mesh on the floor";
    setup.spacing = s;
    // The column with a border of one spacing, as the resting column's second case.
    setup.tank = vec3d(n[0] * s + s, 2.0 * n[1] * s, n[2] * s + s);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * s + 0.5 * n[1] * s, 0.0);
    setup.seconds = 1.0;
    Core::SensorMesh* sensor = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::MerixSolver& liquid) {
        using namespace Core;
        auto* plate = dynamic_cast<SphRigid*>(
            scene.createObject(QStringLiteral("Cuboid"), QStringLiteral("Plate"), Constants::InitMode::New, 0));
        sensor = dynamic_cast<SensorMesh*>(
            scene.createObject(QStringLiteral("Sensor mesh"), QStringLiteral("Floor"), Constants::InitMode::New, 0));
        if (!plate || !sensor)
            throw std::runtime_error("The sensor mesh case's objects could not be created.");
        plate->setScale(vec3d(0.5 * n[0] * s, s, 0.5 * n[2] * s));
        plate->setPosition(vec3d(0.0, 0.5 * s, 0.0));
        plate->updateWorldTransform();
        plate->setBehavior(Node::NodeState::inactive);
        ConnectionSlotInterface::connect_throw(&plate->triangleMeshOutputSlot(), &sensor->rigidInputSlot());
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor->particlesInputSlot());
        sensor->setPropertyMapper(SensorMesh::PropertyMapper::Pressure);
    };
    std::printf("%s: %d x %d x %d particles, spacing %.3f m, a plate of %.2f x %.2f x %.2f m on the floor, %.1f s\n",
        setup.name.c_str(), n[0], n[1], n[2], s, 0.5 * n[0] * s, s, 0.5 * n[2] * s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/sensor_floor"));
    const vec3f* x0 = run.positions();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < run.count(); ++i)
        lowest = std::min(lowest, static_cast<double>(x0[i][1]));
    std::size_t perLayer = 0;
    for (std::size_t i = 0; i < run.count(); ++i)
        perLayer += x0[i][1] < lowest + 0.5 * s ? 1 : 0;
    double measured = 0.0;
    double expected = 0.0;
    int updates = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() <= 0.5 + 1e-9)
            continue;
        // The free surface: the mean height of the highest layer's worth of particles, plus half a spacing.
        const vec3f* x = run.positions();
        std::vector<float> heights(run.count());
        for (std::size_t i = 0; i < heights.size(); ++i)
            heights[i] = x[i][1];
        std::sort(heights.begin(), heights.end());
        double top = 0.0;
        for (std::size_t k = heights.size() - perLayer; k < heights.size(); ++k)
            top += heights[k];
        const double free = top / static_cast<double>(perLayer) + 0.5 * s;
        sensor->update(&run.scene().sceneState(), 0.0);
        // A copy: the sampling run below resets the mappers' statistics.
        const Core::SensorPlanePropertyStatistics pressure
            = sensor->fluidProperties()
                  .m_mappers[static_cast<std::size_t>(Core::SensorMesh::PropertyMapper::Pressure)]
                  ->statistics();
        // rho g d over the samples that measured, in the same run over the plate's samples.
        double depthSum = 0.0;
        std::size_t reached = 0;
        sensor->processSensorSamples(
            false, [](int, std::uint64_t) {},
            [&](int, std::uint64_t, const vec3f& p, const Core::FluidPropertySensor::DensityPropertyResult& record) {
                if (!record.valid)
                    return;
#pragma omp critical
                {
                    depthSum += free - p[1];
                    ++reached;
                }
            });
        if (reached == 0 || pressure.count == 0)
            continue;
        measured += pressure.average;
        expected += kRestDensity * kGravity * depthSum / static_cast<double>(reached);
        ++updates;
    }
    const double error = updates ? std::abs(measured - expected) / expected : std::numeric_limits<double>::infinity();
    std::printf("    mean pressure %.1f Pa, rho g d %.1f Pa over %d updates\n", updates ? measured / updates : 0.0,
        updates ? expected / updates : 0.0, updates);
    report(setup.name + ": mean Pressure error against rho g d, 0.5-1 s", error, true, 0.03, "rho g d: 0");
    reportIntegrity(run, setup.name);
}

/// Case 7: the height sensor on the floor of a Box under a settled pool.
void heightOverSettledPool(const QString& folder)
{
    using namespace Core;
    const double s = 0.01;
    const int n[3] = { 12, 8, 12 };
    CaseSetup setup;
    setup.name = "height over a settled pool";
    setup.spacing = s;
    setup.tank = vec3d(n[0] * s, 3.0 * n[1] * s, n[2] * s);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * n[1] * s, 0.0);
    setup.seconds = 0.3;
    std::printf("%s: %d x %d x %d particles flush in a Box, spacing %.3f m, %.1f s\n", setup.name.c_str(), n[0], n[1],
        n[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/height_pool"));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    // The depth the pool's volume gives over the floor it covers.
    const double depth
        = static_cast<double>(run.count()) * run.liquid().particleVolume() / (setup.tank[0] * setup.tank[2]);

    auto* sensor = dynamic_cast<HeightSensor*>(run.scene().createObject(
        QStringLiteral("Height sensor"), QStringLiteral("Height"), Constants::InitMode::New, 0));
    if (!sensor)
        throw std::runtime_error("The height sensor could not be created.");
    ConnectionSlotInterface::connect_throw(&sensor->particlesInputSlot(), &run.liquid().particlesOutputSlot());
    ConnectionSlotInterface::connect_throw(&sensor->rigidInputSlot(), &run.tank().triangleMeshOutputSlot());
    sensor->setRayNormalOptions(HeightSensor::RayNormalOptions::Custom);
    sensor->setRayDirection(vec3d(0.0, 1.0, 0.0));
    // The export measures the current state: the pool as the run left it.
    const std::unique_ptr<BufferSet> samples = sensor->exportSampleDataToBufferSet(false, { "CurrentHeight" });
    if (!samples)
        throw std::runtime_error("The height sensor exported nothing.");
    const vec3f* x = samples->getTypedBuffer<vec3f>("Position")->typedData();
    const float* h = samples->getTypedBuffer<float>("CurrentHeight")->typedData();
    double sum = 0.0;
    double worst = 0.0;
    std::size_t floor = 0;
    for (std::size_t i = 0; i < samples->numItems(); ++i) {
        // The floor's samples away from the walls, where the columns stand whole.
        if (std::abs(x[i][1]) > 0.25 * s || std::abs(x[i][0]) > 0.5 * setup.tank[0] - 2.0 * s
            || std::abs(x[i][2]) > 0.5 * setup.tank[2] - 2.0 * s)
            continue;
        sum += h[i];
        worst = std::max(worst, std::abs(h[i] - depth));
        ++floor;
    }
    const double mean = floor ? sum / static_cast<double>(floor) : std::numeric_limits<double>::quiet_NaN();
    std::printf("  %zu floor samples, mean height %.4f m, volume / floor area %.4f m\n", floor, mean, depth);
    report(setup.name + ": |mean floor height - volume / area| (spacings)", std::abs(mean - depth) / s, true, 0.5,
        "settled pool: 0");
    report(setup.name + ": largest |floor height - volume / area| (spacings)",
        floor ? worst / s : std::numeric_limits<double>::quiet_NaN(), true, 1.0, "settled pool: 0");
    reportIntegrity(run, setup.name);
}

/// Cases 3 to 5 for a block dropped into a Box.
void droppedBlock(const QString& folder)
{
    const double s = 0.01;
    CaseSetup setup;
    setup.name = "dropped block";
    setup.spacing = s;
    setup.tank = vec3d(0.3, 1.0, 0.3);
    setup.block = vec3d(0.2, 0.2, 0.2);
    setup.blockCentre = vec3d(0.0, 0.2, 0.0);
    setup.seconds = 1.0;
    std::printf("%s: 20 x 20 x 20 particles, spacing %.3f m, 0.1 m above the floor of a 0.3 x 0.3 m Box, %.1f s\n",
        setup.name.c_str(), s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/dropped_block"));
    const double top = run.startTop() + 0.5 * s;
    EnergyWatch energy(run);
    double highest = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        energy.sample(run, kFrameLength);
        highest = std::max(highest, run.highest());
    }
    report(setup.name + ": largest frame-to-frame energy growth / start", energy.largestGrowth(), true, 0.001,
        "closed box: <= 0");
    report(setup.name + ": highest particle / block's starting top", highest / top, true, 2.0, "no spray: < 1");
    reportIntegrity(run, setup.name);
}

struct FrontRun
{
    std::string label;
    std::vector<double> T;
    std::vector<double> Z;
    Core::Color32 color;
    double meanError = 0.0;
};

/// Cases 3 to 6 for a dam break of a column a wide and 2a high against the tank's left wall.
FrontRun damBreak(const QString& folder, bool twoDimensional, int across, bool full, Core::Color32 color)
{
    const double a = 0.1;
    const double s = a / across;
    CaseSetup setup;
    setup.name = std::string(twoDimensional ? "2-D" : "3-D") + " dam break, " + std::to_string(across) + " across a";
    setup.twoDimensional = twoDimensional;
    setup.spacing = s;
    // The tank: 5a long, so that the front runs free up to Martin & Moyce's last time; as wide as the column in 3D.
    const double length = 5.0 * a;
    const double width = twoDimensional ? 10.0 * s : a;
    setup.tank = vec3d(length, 3.0 * a, width);
    setup.block = vec3d(a, 2.0 * a, width);
    setup.blockCentre = vec3d(-0.5 * length + 0.5 * a + g_damGap * s, a + g_damGap * s, 0.0);
    if (twoDimensional) {
        setup.block[2] = s;
    }
    const double timeScale = std::sqrt(2.0 * kGravity / a);
    const double lastT = kMartinMoyceT.back();
    // A full run goes on past the impact on the far wall and the run-up after it.
    setup.seconds = (full ? 8.0 : lastT + 0.05) / timeScale;
    std::printf("%s: column %.2f x %.2f m, spacing %.4f m, tank %.2f x %.2f m, %.3f s\n", setup.name.c_str(), a,
        2.0 * a, s, length, width, setup.seconds);
    const auto start = std::chrono::steady_clock::now();
    CaseRun run(setup,
        folder
            + QString::fromStdString("/dam_" + std::string(twoDimensional ? "2d_" : "3d_") + std::to_string(across)));
    const double wall = -0.5 * length;
    const double H = run.startTop() + 0.5 * s;
    std::printf("  %zu particles, column height %.4f m, gravity %.3f m/s^2\n", run.count(), H, run.gravity());
    FrontRun front;
    front.label = setup.name;
    front.color = color;
    EnergyWatch energy(run);
    double highest = 0.0;
    std::size_t above15 = 0;
    double previousT = 0.0;
    double previousZ = (run.largestX() + 0.5 * s - wall) / a;
    std::vector<double> atTable(kMartinMoyceT.size(), std::numeric_limits<double>::quiet_NaN());
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        energy.sample(run, kFrameLength);
        highest = std::max(highest, run.highest());
        above15 = std::max(above15, run.above(1.5 * H));
        const double T = run.time() * timeScale;
        const double Z = (run.largestX() + 0.5 * s - wall) / a;
        if (T <= lastT + 0.05) {
            front.T.push_back(T);
            front.Z.push_back(Z);
        }
        for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
            if (previousT < kMartinMoyceT[k] && T >= kMartinMoyceT[k])
                atTable[k] = previousZ + (Z - previousZ) * (kMartinMoyceT[k] - previousT) / (T - previousT);
        previousT = T;
        previousZ = Z;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
        sum += std::abs(atTable[k] - kMartinMoyceZ[k]);
    front.meanError = sum / static_cast<double>(kMartinMoyceT.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %d steps in %.1f s; front Z at Martin & Moyce's T:\n   ", run.steps(), seconds);
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
        std::printf(" %.2f:%.2f/%.2f", kMartinMoyceT[k], atTable[k], kMartinMoyceZ[k]);
    std::printf("  (T: simulated/experiment)\n");
    report(setup.name + ": surge front mean |Z - Z_exp| (a)", front.meanError, true, 0.06, "Martin & Moyce 1952");
    if (full) {
        report(setup.name + ": largest frame-to-frame energy growth / start", energy.largestGrowth(), true, 0.001,
            "closed tank: <= 0");
        report(setup.name + ": highest particle / H", highest / H, true, 2.5, "run-up on the wall");
        report(setup.name + ": share of particles above 1.5 H", static_cast<double>(above15) / run.startCount(), true,
            0.001, "run-up on the wall");
    }
    reportIntegrity(run, setup.name);
    return front;
}

/// The fronts against the experiment, drawn with the engine's own image and text drawing.
bool plotFronts(const std::vector<FrontRun>& fronts, const QString& path)
{
    using Core::Color32;
    const int width = 900;
    const int height = 600;
    const int left = 70;
    const int right = 260;
    const int top = 40;
    const int bottom = 60;
    Core::Image image(width, height);
    std::fill(image.m_Pixels.begin(), image.m_Pixels.end(), Color32(255, 255, 255, 255));
    const double maxT = 3.5;
    const double minZ = 1.0;
    const double maxZ = 4.5;
    const auto px = [&](double T) { return left + static_cast<int>(std::lround(T / maxT * (width - left - right))); };
    const auto py = [&](double Z) {
        return height - bottom - static_cast<int>(std::lround((Z - minZ) / (maxZ - minZ) * (height - top - bottom)));
    };
    const auto plot = [&](int x, int y, const Color32& c) {
        if (x >= 0 && y >= 0 && x < width && y < height)
            image.m_Pixels[static_cast<std::size_t>(x + width * y)] = c;
    };
    const auto line = [&](int x0, int y0, int x1, int y1, const Color32& c) {
        const int dx = std::abs(x1 - x0);
        const int dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1;
        const int sy = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        while (true) {
            plot(x0, y0, c);
            plot(x0, y0 + 1, c);
            if (x0 == x1 && y0 == y1)
                break;
            const int e2 = 2 * error;
            if (e2 >= dy) {
                error += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                error += dx;
                y0 += sy;
            }
        }
    };
    const Color32 black(0, 0, 0, 255);
    const Color32 grey(200, 200, 200, 255);
    auto& font = Core::InlineSingleton<Core::Image::FontManager>::Instance();
    font.setFontSize(10);
    for (int k = 0; k <= 7; ++k) {
        const double T = 0.5 * k;
        line(px(T), py(minZ), px(T), py(maxZ), grey);
        image.drawText(px(T) - 8, py(minZ) + 18, QString::number(T, 'f', 1), black);
    }
    for (int k = 0; k <= 7; ++k) {
        const double Z = minZ + 0.5 * k;
        line(px(0.0), py(Z), px(maxT), py(Z), grey);
        image.drawText(left - 35, py(Z) + 5, QString::number(Z, 'f', 1), black);
    }
    line(px(0.0), py(minZ), px(maxT), py(minZ), black);
    line(px(0.0), py(minZ), px(0.0), py(maxZ), black);
    image.drawText(px(0.0) + 150, height - 15, QStringLiteral("T = t sqrt(2g/a)"), black);
    image.drawText(10, top - 15, QStringLiteral("Z = x/a: surge front of a column a wide, 2a high (n^2 = 2)"), black);
    int legend = top + 10;
    for (const FrontRun& front : fronts) {
        for (std::size_t k = 1; k < front.T.size(); ++k)
            if (front.Z[k] <= maxZ && front.T[k] <= maxT)
                line(px(front.T[k - 1]), py(front.Z[k - 1]), px(front.T[k]), py(front.Z[k]), front.color);
        line(width - right + 15, legend - 4, width - right + 40, legend - 4, front.color);
        image.drawText(width - right + 45, legend,
            QString::fromStdString(front.label) + QStringLiteral(": %1 a").arg(front.meanError, 0, 'f', 3), black);
        legend += 20;
    }
    const Color32 red(200, 0, 0, 255);
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k) {
        const int x = px(kMartinMoyceT[k]);
        const int y = py(kMartinMoyceZ[k]);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                plot(x + dx, y + dy, red);
    }
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            plot(width - right + 27 + dx, legend - 4 + dy, red);
    image.drawText(width - right + 45, legend, QStringLiteral("Martin & Moyce 1952"), black);
    return image.save(path.toLocal8Bit());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Core::MerixCore::registerCustomQVariantTypes();
    // Threads as the machine (or OMP_NUM_THREADS) allows, not bound to cores: on a shared machine a bound team sits
    // on the cores other programs' teams are bound to as well.
    Core::ExecutableSettings::Instance()->init(false);
    QString folder = QStringLiteral("validation_output");
    bool quick = false;
    QStringList only;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QStringLiteral("--quick"))
            quick = true;
        else if (argument.startsWith(QStringLiteral("--dam-gap=")))
            g_damGap = argument.mid(10).toDouble();
        else if (argument.startsWith(QStringLiteral("--budget=")))
            g_wallBudget = argument.mid(9).toDouble();
        else if (argument.startsWith(QStringLiteral("--liquid=")) && argument.indexOf(QLatin1Char('='), 9) > 9) {
            const int equals = argument.indexOf(QLatin1Char('='), 9);
            g_liquidSettings.emplace_back(argument.mid(9, equals - 9).toLatin1(), argument.mid(equals + 1));
        } else if (argument.startsWith(QStringLiteral("--only=")))
            only = argument.mid(7).split(QLatin1Char(','));
        else
            folder = argument;
    }
    const auto runs = [&only](const QString& group) { return only.isEmpty() || only.contains(group); };
    folder = QDir(folder).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        if (runs(QStringLiteral("rest"))) {
            restingColumn(folder, true);
            restingColumn(folder, false);
        }
        if (runs(QStringLiteral("sensor")))
            sensorOnFloor(folder);
        if (runs(QStringLiteral("drop")))
            droppedBlock(folder);
        if (runs(QStringLiteral("height")))
            heightOverSettledPool(folder);
        std::vector<FrontRun> fronts;
        if (runs(QStringLiteral("dam2d")) || only.contains(QStringLiteral("dam2d25")))
            fronts.push_back(damBreak(folder, true, 25, true, Core::Color32(0, 90, 200, 255)));
        if (runs(QStringLiteral("dam2d")) || only.contains(QStringLiteral("dam2d50")))
            fronts.push_back(damBreak(folder, true, 50, false, Core::Color32(0, 160, 220, 255)));
        if (runs(QStringLiteral("dam3d")))
            fronts.push_back(damBreak(folder, false, 25, true, Core::Color32(0, 140, 0, 255)));
        if (!quick && runs(QStringLiteral("dam3d50")))
            fronts.push_back(damBreak(folder, false, 50, false, Core::Color32(120, 200, 0, 255)));
        const auto errorOf = [&](const char* label) {
            for (const FrontRun& front : fronts)
                if (front.label == label)
                    return front.meanError;
            return std::numeric_limits<double>::quiet_NaN();
        };
        for (const char* dims : { "2-D", "3-D" }) {
            const double coarse = errorOf((std::string(dims) + " dam break, 25 across a").c_str());
            const double fine = errorOf((std::string(dims) + " dam break, 50 across a").c_str());
            if (std::isfinite(fine))
                report(std::string(dims) + " surge front error at 50 across / at 25 across", fine / coarse, true, 1.0,
                    "converging: <= 1");
        }
        const QString plot = folder + QStringLiteral("/surge_front.png");
        std::cout << (plotFronts(fronts, plot) ? "plot: " + plot.toStdString() : std::string("plot: not written"))
                  << '\n';
    } catch (const std::exception& error) {
        std::cerr << "validation: " << error.what() << '\n';
        return 1;
    }
    std::size_t missed = 0;
    for (const Figure& figure : g_figures)
        missed += figure.passed ? 0 : 1;
    std::printf("%zu figures, %zu missed, in %.0f s\n", g_figures.size(), missed,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::cout << (missed == 0 ? "validation: passed\n" : "validation: FAILED\n");
    return missed == 0 ? 0 : 1;
}
