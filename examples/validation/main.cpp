// The liquid held against physics, with the objects a user builds a scene from: the main liquid, a "Box" tank and a
// "Volume Source" block, under the scene's "DefaultGravity" (up axis y, so that a two-dimensional liquid lies in the
// x-y plane and a three-dimensional one uses the same tank).
//
//   validation [OUTPUT_FOLDER] [--quick]
//              [--only=rest,sensor,drop,height,tankplane,channel,heat,heatimplicit,air,snow,snowmode,dam2d,dam2d25,
//              dam2d50,dam3d,dam3d50]
//              [--budget=SECONDS] [--liquid=PROPERTY=VALUE]... [--tank=PROPERTY=VALUE]... [--dam-gap=SPACINGS]
//
// Cases, each figure printed beside its target and the formula's or the experiment's value:
//  1. A block at rest in a Box, placed flush against its floor and walls (source box = the Box's inner scale, fill
//     type "all") and one spacing from them (the source's default border): the first step's largest pressure at
//     most 1.5 ρ·g·H; during the first 0.5 s the kinetic energy below 1 % of the block's potential energy above the
//     floor and the free surface within 0.1 spacing of where it started.
//  2. The same columns as hydrostatic columns: each pair of layers within 2 % of ρ·g·d, the bottom pair within 5 %,
//     averaged over the second half second, at the default pressure tolerance.
//  2a. A sensor mesh on a plate lying on the floor of such a column, the plate passive: its mean "Pressure" over
//     the second half second within 3 % of rho g d at its samples, and within 0.01 % of the particles' own
//     pressures weighed by the same kernel at the same samples (the sensor's interpolation); the split of the
//     miss into the liquid's own error and the kernel's reach above the samples is printed.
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
//  8. A sensor plane across a settled tank, a support radius clear of the walls and the surface: its mean
//     "Density" within 0.5 % of the rest density and within 0.01 % of the particles' kernel sum at its cells
//     computed here (the sensor's interpolation), its flow rate no larger than the particles' own motion beside
//     it carries ("tankplane").
//  9. An area source emitting a set flow rate into a long Box, a sensor plane and a sensor mesh on a "Plane" solid
//     across it downstream: once the flow is steady there, the rate the source emitted (its particles counted)
//     within 1 % of the set rate, the liquid's own rate through the sensors' x, the plane's and the mesh's flow
//     rates within 5 % of it, and the plane's mean "Normal Velocity" within 5 % of the rate over the wetted
//     cross-section the particles there fill ("channel").
// 10. Heat conduction in liquids at rest (no gravity, no cohesion): a liquid at 80 °C on the floor of a Box held at
//     20 °C follows T = 20 + 60 erf(y / 2 sqrt(a t)) within 3 % of the 60 K difference at 1 to 10 spacings from the
//     floor once the front has moved ten spacings, at two resolutions, the error falling with resolution, and a
//     thermal sensor on the Box reads the heat flux k ΔT / sqrt(π α t) of the same solution on the floor under the
//     block within 10 % at every step from the time the front has moved five spacings on; two liquids of
//     different conductivity meeting at a plane reach the contact temperature of two semi-infinite bodies within
//     3 %.
// 10a. Implicit heat conduction ("heatimplicit"): the wall case of 10 at the coarse spacing with the coupled
//     implicit solve at a time step ten times the explicit limit stays within 5 % of the erf profile; a liquid at
//     20 °C under a solid volume at 80 °C in a Box that exchanges no heat keeps its total heat content
//     (sum of (T + 273.15) m c over both) within 0.1 % over 100 implicit steps, heat flowing from the solid
//     into the liquid.
// 10b. Liquids under ambient air ("air"): a block at rest evaporating into dry air held in a volume: the mass the
//     liquid lost equals the water vapour the air gained and the volume the liquid records as evaporated (times its
//     rest density) within 0.1 %; a liquid at the air's temperature under saturated air neither evaporates nor
//     changes its temperature; a block at 30 °C that conducts nothing itself, clear of the tank's walls under air
//     at 20 °C, loses the heat content (sum of m c dT) that the air exchange formula gives its surface particles,
//     worked out here from their positions and temperatures, within 1 %, and its inner particles keep their
//     temperature.
// 11. Snow against linear elasticity ("snow", "snowmode"): a "Snow solver" column with the implicit elastic solve on
//     the floor of a wide Box shortens under its weight by rho g H^2 / (2 E) (taken between its top and bottom
//     layers' centres) within 10 %, and oscillates, given its first mode's velocity shape, at the period
//     4 H / sqrt(E / rho) of a rod fixed at its base within 10 %; every step's elastic solve iterates and converges.
// Writes "surge_front.png" (the fronts against the experiment) into the output folder, drawn with the engine's own
// image and text drawing. Exits with 1 when a figure misses its target. --quick runs the three-dimensional surge
// front at 25 particles across a only; --only runs the named groups; a case still running after the budget of
// wall-clock seconds (900 unless given) stops there and misses "share of the planned run simulated". --liquid sets a
// property of the liquid (its Qt property name) in every case, to try what moves a figure, and --tank one of the
// Box (its roughness, say); --dam-gap leaves that many
// spacings between the dam's column and the tank's back wall and floor (0: the column's box flush against them).

#include "core/buffers/buffer_set.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/spatial.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/op_list.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/thermal_sensor.h"
#include "core/solids/sph_box.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/snow/snow.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/sources/area_source.h"
#include "core/sources/solid_volume_source.h"
#include "core/sources/volume_source.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/image.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/math/sph_kernel.h"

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
#include <numbers>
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
std::vector<std::pair<QByteArray, QString>> g_tankSettings;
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
    /// Whether a "Volume Source" fills the block; without it the case's own objects emit the liquid, whose
    /// particle count then only grows.
    bool fillBlock = true;
    /// The liquid's type as the catalogue names it.
    QString liquidType = QStringLiteral("Merix Solver");
    /// Further objects of the case, made before the scene is prepared for the simulation.
    std::function<void(Core::Scene&, Core::SphLiquidSolver&)> addObjects;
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
        m_liquid = dynamic_cast<SphLiquidSolver*>(
            m_scene->createObject(setup.liquidType, QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        auto* tank = dynamic_cast<SphBox*>(
            m_scene->createObject(QStringLiteral("Box"), QStringLiteral("Tank"), Constants::InitMode::New, 0));
        m_tank = tank;
        VolumeSource* source = nullptr;
        if (setup.fillBlock)
            source = dynamic_cast<VolumeSource*>(m_scene->createObject(
                QStringLiteral("Volume Source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
        if (!m_liquid || !tank || (setup.fillBlock && !source))
            throw std::runtime_error("The case's objects could not be created.");
        m_liquid->setSolverDimension(
            setup.twoDimensional ? ParticleSolver::TwoDimensional : ParticleSolver::ThreeDimensional);
        m_liquid->setSpacing(setup.spacing);
        // The splash at an impact would otherwise cost the particles that move too far in one step.
        m_liquid->setOnCFLViolation(ParticleSolver::AdaptTimestep);
        // The liquids' references (rho g d, the masses) take this density, not water's 998.2 that a liquid starts
        // with; snow keeps its own, which its cases read back.
        if (setup.liquidType == QStringLiteral("Merix Solver"))
            m_liquid->setRestDensity(kRestDensity);
        for (const auto& [name, value] : g_liquidSettings)
            if (!m_liquid->setProperty(name.constData(), value))
                throw std::runtime_error("The liquid has no setting " + name.toStdString() + " that takes "
                    + value.toStdString() + ".");
        for (const auto& [name, value] : g_tankSettings)
            if (!tank->setProperty(name.constData(), value))
                throw std::runtime_error(
                    "The tank has no setting " + name.toStdString() + " that takes " + value.toStdString() + ".");
        tank->setScale(setup.tank);
        tank->setPosition(vec3d(0.0, 0.5 * setup.tank[1], 0.0));
        tank->updateWorldTransform();
        if (source) {
            source->setFillType(VolumeComponent::all);
            source->setFillMethod(VolumeSource::uniform);
            source->setScale(setup.block);
            source->setPosition(setup.blockCentre);
            source->updateWorldTransform();
        }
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
        const std::size_t n = m_liquid->getNumParticles();
        if (m_setup.fillBlock)
            m_lost = m_lost || (m_startCount > 0 && n != m_startCount);
        else
            m_dropped += m_previousCount > n ? m_previousCount - n : 0;
        m_previousCount = n;
        const std::size_t outsideNow = outside();
        if (outsideNow > 0 && m_firstOutsideTime < 0.0) {
            m_firstOutsideTime = time();
            m_firstOutside = firstOutside();
        }
        m_left = std::max(m_left, outsideNow);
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
    void setSeconds(double seconds) { m_setup.seconds = seconds; }
    Core::Scene& scene() { return *m_scene; }
    Core::SphBox& tank() { return *m_tank; }
    Core::SphLiquidSolver& liquid() { return *m_liquid; }
    std::size_t startCount() const { return m_startCount; }
    double startPotential() const { return m_startPotential; }
    double startTop() const { return m_startTop; }
    bool lost() const { return m_lost; }
    std::size_t dropped() const { return m_dropped; }
    std::size_t left() const { return m_left; }
    /// When a particle was first found outside the tank (negative while none was), and where.
    double firstOutsideTime() const { return m_firstOutsideTime; }
    const vec3f& firstOutsidePosition() const { return m_firstOutside; }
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
    double particleMass() const { return m_liquid->restDensity() * m_liquid->particleVolume(); }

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
        std::size_t n = 0;
        for (std::size_t i = 0; i < count(); ++i)
            n += inside(x[i]) ? 0 : 1;
        return n;
    }
    /// The first particle outside the tank, in index order.
    vec3f firstOutside() const
    {
        const vec3f* x = positions();
        for (std::size_t i = 0; i < count(); ++i)
            if (!inside(x[i]))
                return x[i];
        return vec3f(0.0f, 0.0f, 0.0f);
    }
    bool inside(const vec3f& p) const
    {
        const double tolerance = 0.25 * m_setup.spacing;
        const double hx = 0.5 * m_setup.tank[0] + tolerance;
        const double hz = 0.5 * m_setup.tank[2] + tolerance;
        const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        return finite && std::abs(p[0]) <= hx && p[1] >= -tolerance
            && (m_setup.twoDimensional || std::abs(p[2]) <= hz);
    }

private:
    CaseSetup m_setup;
    Core::SceneHandler m_handler;
    Core::Scene* m_scene = nullptr;
    Core::SphLiquidSolver* m_liquid = nullptr;
    Core::SphBox* m_tank = nullptr;
    vec3d m_gravity { 0.0, 0.0, 0.0 };
    std::size_t m_startCount = 0;
    std::size_t m_previousCount = 0;
    /// Particles that went missing between two steps of a case whose count only grows.
    std::size_t m_dropped = 0;
    double m_startPotential = 0.0;
    double m_startTop = 0.0;
    int m_steps = 0;
    double m_nextProgress = 0.1;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    bool m_lost = false;
    std::size_t m_left = 0;
    double m_firstOutsideTime = -1.0;
    vec3f m_firstOutside { 0.0f, 0.0f, 0.0f };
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
    if (run.firstOutsideTime() >= 0.0) {
        const vec3f& p = run.firstOutsidePosition();
        std::printf("  first particle outside the tank at %.3f s: (%.4f, %.4f, %.4f) m\n", run.firstOutsideTime(),
            p[0], p[1], p[2]);
    }
    report(name + ": share of the planned run simulated", run.time() / run.setup().seconds, false, 1.0 - 1e-6,
        "within the time budget");
    report(name + ": particles deleted by the solver", static_cast<double>(run.liquid().numDeletedParticles()), true,
        0.0, "none");
    report(name + ": particles lost or left the tank",
        static_cast<double>(
            run.left() + run.dropped() + (run.lost() ? run.startCount() - std::min(run.startCount(), run.count()) : 0)),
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
    // lie one spacing from them, as a source box a spacing larger than the tank (its lattice not aligned) or the
    // default border of a liquid that keeps a boundary gap puts them (docs/decisions/sources.md).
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
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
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
        // A sensor made in the scene is joined to its liquids already.
        if (sensor->particlesInputSlot().size() == 0)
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
    // The same samples read from the liquid's own particles, with the kernel the sensor weighs them by: their
    // pressures and rho g d at their own depths.
    double particlePressure = 0.0;
    double particleHydrostatic = 0.0;
    int updates = 0;
    const double h = run.liquid().supportRadius();
    std::vector<vec3f> reachedSamples;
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
        reachedSamples.clear();
        sensor->processSensorSamples(
            false, [](int, std::uint64_t) {},
            [&](int, std::uint64_t, const vec3f& p, const Core::FluidPropertySensor::DensityPropertyResult& record) {
                if (!record.valid)
                    return;
#pragma omp critical
                {
                    depthSum += free - p[1];
                    reachedSamples.push_back(p);
                }
            });
        const std::size_t reached = reachedSamples.size();
        if (reached == 0 || pressure.count == 0)
            continue;
        measured += pressure.average;
        expected += kRestDensity * kGravity * depthSum / static_cast<double>(reached);
        const float* p = run.pressures();
        double own = 0.0;
        double hydrostatic = 0.0;
        for (const vec3f& sample : reachedSamples) {
            double weight = 0.0;
            double weightedPressure = 0.0;
            double weightedDepth = 0.0;
            for (std::size_t j = 0; j < run.count(); ++j) {
                const double r = (x[j] - sample).length();
                if (!(r < h))
                    continue;
                const double w = Core::Kernel::Smoothing::CubicSpline::shape(static_cast<float>(r / h));
                weight += w;
                weightedPressure += w * p[j];
                weightedDepth += w * (free - x[j][1]);
            }
            own += weight > 0.0 ? weightedPressure / weight : 0.0;
            hydrostatic += weight > 0.0 ? kRestDensity * kGravity * weightedDepth / weight : 0.0;
        }
        particlePressure += own / static_cast<double>(reached);
        particleHydrostatic += hydrostatic / static_cast<double>(reached);
        ++updates;
    }
    const double error = updates ? std::abs(measured - expected) / expected : std::numeric_limits<double>::infinity();
    std::printf("    mean pressure %.1f Pa, rho g d %.1f Pa over %d updates\n", updates ? measured / updates : 0.0,
        updates ? expected / updates : 0.0, updates);
    // The sensor's reading splits into the liquid's own error (its particles' pressures against rho g d at their
    // depths) and the sensor's (its interpolation against the particles it weighs, and the kernel's reach to
    // particles above the sample, the depth those particles stand at against the sample's).
    std::printf("    at the same samples, kernel-weighted: the particles' pressures %.1f Pa, rho g d at the particles' "
                "depths %.1f Pa, at the samples' depths %.1f Pa\n",
        updates ? particlePressure / updates : 0.0, updates ? particleHydrostatic / updates : 0.0,
        updates ? expected / updates : 0.0);
    std::printf("    the liquid's own error %+.2f %%, the sensor's interpolation %+.4f %%, the kernel's depth offset "
                "%+.2f %%\n",
        100.0 * (particlePressure / particleHydrostatic - 1.0), 100.0 * (measured / particlePressure - 1.0),
        100.0 * (particleHydrostatic / expected - 1.0));
    report(setup.name + ": mean Pressure error against rho g d, 0.5-1 s", error, true, 0.03, "rho g d: 0");
    report(setup.name + ": mean Pressure against the particles' own, same kernel",
        updates ? std::abs(measured - particlePressure) / particlePressure : std::numeric_limits<double>::infinity(),
        true, 1e-4, "interpolation: 0");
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
    // Made in the scene, the sensor is joined to the liquid already.
    if (sensor->particlesInputSlot().size() == 0)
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

/// A quarter turn about z: an object's local −y (an area source's emission, the side a sensor plane counts as
/// positive flow) becomes the world's +x, its local x the world's +y.
Math::quatd quarterTurnAboutZ()
{
    return Math::quatd(std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5));
}

/// One evaluation of a sensor plane, as the sensor manager runs it.
void evaluatePlane(Core::SensorPlane& plane, const Core::SceneState& state, double dt)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    plane.updateDeferred(queues, &state, dt);
    for (auto& queue : queues)
        queue->execute();
}

const Core::SensorPlanePropertyStatistics& statisticsOf(
    const Core::FluidPropertySensor& sensor, Core::FluidPropertySensor::PropertyMapper mapper)
{
    return sensor.m_mappers[static_cast<std::size_t>(mapper)]->statistics();
}

/// Case 9: an area source emitting a set flow rate into a channel (a long Box), with a sensor plane and a sensor
/// mesh on a "Plane" solid across it downstream. Once the flow is steady across them, each reads the flow rate
/// the source emits (its particles counted per time) within 5 %, and the plane's mean "Normal Velocity" the rate
/// over the wetted cross-section there (the particles in a slab around the plane give both the liquid's own flow
/// rate and that cross-section). Both sensors reach beyond the channel's walls and its free surface by more than
/// a support radius, so that each particle's kernel lies on their cells or samples whole.
void channelFlow(const QString& folder)
{
    using namespace Core;
    const double s = 0.01;
    const double width = 0.08;
    const double depth = 0.06;
    const double speed = 1.5;
    const double rate = width * depth * speed;
    CaseSetup setup;
    setup.name = "channel";
    setup.spacing = s;
    setup.fillBlock = false;
    // Tall enough that the splash where the front meets the far wall stays inside within the run.
    setup.tank = vec3d(1.2, 0.3, width);
    setup.seconds = 0.5;
    // The source a few spacings in front of the back wall, the sensors 0.3 m downstream of it.
    const double sourceX = -0.5 * setup.tank[0] + 0.05;
    const double sensorX = sourceX + 0.3;
    const double margin = 3.0 * s;
    const double sensorHeight = 2.0 * depth + margin;
    const double sensorWidth = width + 2.0 * margin;
    const double sensorY = 0.5 * sensorHeight - margin;
    const double windowStart = 0.3;
    AreaSource* source = nullptr;
    SensorPlane* plane = nullptr;
    SensorMesh* mesh = nullptr;
    setup.addObjects = [&](Scene& scene, SphLiquidSolver& liquid) {
        source = dynamic_cast<AreaSource*>(
            scene.createObject(QStringLiteral("Area source"), QStringLiteral("Inflow"), Constants::InitMode::New, 0));
        plane = dynamic_cast<SensorPlane*>(
            scene.createObject(QStringLiteral("Sensor plane"), QStringLiteral("Across"), Constants::InitMode::New, 0));
        auto* sheet = dynamic_cast<SphRigid*>(
            scene.createObject(QStringLiteral("Plane"), QStringLiteral("Sheet"), Constants::InitMode::New, 0));
        mesh = dynamic_cast<SensorMesh*>(
            scene.createObject(QStringLiteral("Sensor mesh"), QStringLiteral("Mesh"), Constants::InitMode::New, 0));
        if (!source || !plane || !sheet || !mesh)
            throw std::runtime_error("The channel case's objects could not be created.");
        source->setAreaType(AreaSource::Rectangle);
        source->setInflowUnit(AreaSource::InflowUnit::volumeFlowRate);
        source->setVolumeFlowRate(rate);
        source->setGlobalOrientation(quarterTurnAboutZ());
        // Local x is the world's height: the opening stands on the floor, as wide as the channel.
        source->setScale(vec3d(depth, depth, width));
        source->setPosition(vec3d(sourceX, 0.5 * depth, 0.0));
        source->updateWorldTransform();

        // The liquid first: an initialised plane rounds its scale up to whole cells of its current size.
        if (plane->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
        plane->setCellSizeEqualsMinSolverSpacing(true);
        plane->setPropertyMapper(FluidPropertySensor::PropertyMapper::FlowRate);
        plane->setGlobalOrientation(quarterTurnAboutZ());
        plane->setScale(vec3d(sensorHeight, 1.0, sensorWidth));
        plane->setPosition(vec3d(sensorX, sensorY, 0.0));
        plane->updateWorldTransform();

        sheet->setGlobalOrientation(quarterTurnAboutZ());
        sheet->setScale(vec3d(sensorHeight, 1.0, sensorWidth));
        sheet->setPosition(vec3d(sensorX, sensorY, 0.0));
        sheet->updateWorldTransform();
        ConnectionSlotInterface::connect_throw(&sheet->triangleMeshOutputSlot(), &mesh->rigidInputSlot());
        if (mesh->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &mesh->particlesInputSlot());
        mesh->setPropertyMapper(SensorMesh::PropertyMapper::FlowRate);
    };
    std::printf("%s: an area source of %.2f x %.2f m emitting %.3g m^3/s (%.2f m/s) into a Box %.2f m long, %.2f m "
                "wide, spacing %.3f m; a sensor plane and a sensor mesh %.2f m downstream, %.2f s\n",
        setup.name.c_str(), depth, width, rate, speed, setup.tank[0], width, s, sensorX - sourceX, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/channel"));
    const Math::vec3d emission = source->storedGlobalOrientation().rotatedVector(vec3d(0.0, -1.0, 0.0));
    const Math::vec3d normal = plane->storedGlobalOrientation().rotatedVector(vec3d(0.0, 1.0, 0.0));
    std::printf("  emission direction (%.3f, %.3f, %.3f), plane normal (%.3f, %.3f, %.3f), plane cells %d x %d of "
                "%.4f m\n",
        emission[0], emission[1], emission[2], normal[0], normal[1], normal[2], plane->field()->width(),
        plane->field()->height(), plane->cellSize());
    const double volume = run.liquid().particleVolume();

    // The liquid's own flow at the sensors: particles in a slab two spacings thick around them, and the net
    // count of particles that crossed the sensors' x since the window opened.
    const double slab = s;
    std::vector<signed char> side;
    long long crossed = 0;
    const auto crossings = [&] {
        const vec3f* x = run.positions();
        const auto* ids = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (ids[i] >= side.size())
                side.resize(ids[i] + 1, -1);
            const signed char now = x[i][0] >= sensorX ? 1 : -1;
            crossed += (now - side[ids[i]]) / 2;
            side[ids[i]] = now;
        }
    };
    double planeRate = 0.0;
    double planeSpeed = 0.0;
    double meshRate = 0.0;
    double slabRate = 0.0;
    double slabArea = 0.0;
    double slabSpeed = 0.0;
    int updates = 0;
    std::size_t startCount = 0;
    double startEmission = 0.0;
    double windowTime = 0.0;
    double last = run.time();
    double nextPrint = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        const double dt = run.time() - last;
        last = run.time();
        const bool inWindow = run.time() > windowStart + 1e-9;
        crossings();
        if (!inWindow) {
            crossed = 0;
            startCount = run.count();
            startEmission = source->lastEmissionTime();
            windowTime = run.time();
            if (run.time() < windowStart - 0.1)
                continue;
        }
        evaluatePlane(*plane, run.scene().sceneState(), dt);
        mesh->update(&run.scene().sceneState(), dt);
        const double planeQ
            = statisticsOf(plane->fluidPropertySensor(), FluidPropertySensor::PropertyMapper::FlowRate).sum;
        const double planeV
            = statisticsOf(plane->fluidPropertySensor(), FluidPropertySensor::PropertyMapper::NormalVelocity).average;
        const double meshQ = statisticsOf(mesh->fluidProperties(), FluidPropertySensor::PropertyMapper::FlowRate).sum;
        const vec3f* x = run.positions();
        const vec3f* v = run.velocities();
        std::size_t inSlab = 0;
        double flux = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i)
            if (std::abs(x[i][0] - sensorX) < slab) {
                ++inSlab;
                flux += v[i][0];
            }
        const double slabQ = volume * flux / (2.0 * slab);
        const double slabA = volume * static_cast<double>(inSlab) / (2.0 * slab);
        if (run.time() >= nextPrint) {
            nextPrint = run.time() + 0.02;
            std::printf("    %.3f s: plane %.4g m^3/s, mesh %.4g m^3/s, slab %.4g m^3/s; plane normal velocity %.3f "
                        "m/s, slab %.3f m/s over %.4g m^2\n",
                run.time(), planeQ, meshQ, slabQ, planeV, inSlab ? flux / inSlab : 0.0, slabA);
        }
        if (!inWindow)
            continue;
        planeRate += planeQ;
        planeSpeed += planeV;
        meshRate += meshQ;
        slabRate += slabQ;
        slabArea += slabA;
        slabSpeed += inSlab ? flux / static_cast<double>(inSlab) : 0.0;
        ++updates;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double n = updates > 0 ? static_cast<double>(updates) : nan;
    planeRate /= n;
    planeSpeed /= n;
    meshRate /= n;
    slabRate /= n;
    slabArea /= n;
    slabSpeed /= n;
    // The rate the source emitted over the window, from the particles it added between two of its layers.
    const double emittedTime = source->lastEmissionTime() - startEmission;
    const double emitted
        = emittedTime > 0.0 ? volume * static_cast<double>(run.count() - startCount) / emittedTime : nan;
    const double crossedRate = volume * static_cast<double>(crossed) / (run.time() - windowTime);
    std::printf("  %.2f-%.2f s, %d updates: emitted %.5g m^3/s (set %.5g), through the sensors' x %.5g m^3/s by "
                "count, %.5g m^3/s in the slab\n",
        windowStart, run.time(), updates, emitted, rate, crossedRate, slabRate);
    std::printf("  sensor plane %.5g m^3/s, sensor mesh %.5g m^3/s; plane mean normal velocity %.4f m/s, the slab's "
                "particles %.4f m/s, rate / wetted area %.4f m/s (wetted %.4g m^2)\n",
        planeRate, meshRate, planeSpeed, slabSpeed, emitted / slabArea, slabArea);
    report(setup.name + ": |emitted rate / set rate - 1|", std::abs(emitted / rate - 1.0), true, 0.01, "source: 0");
    report(setup.name + ": |liquid's rate through the sensors' x / emitted - 1|", std::abs(crossedRate / emitted - 1.0),
        true, 0.05, "steady: 0");
    report(setup.name + ": |sensor plane flow rate / emitted - 1|", std::abs(planeRate / emitted - 1.0), true, 0.05,
        "steady: 0");
    report(setup.name + ": |sensor plane mean normal velocity / (rate / area) - 1|",
        std::abs(planeSpeed / (emitted / slabArea) - 1.0), true, 0.05, "wetted area: 0");
    report(setup.name + ": |sensor mesh flow rate / emitted - 1|", std::abs(meshRate / emitted - 1.0), true, 0.05,
        "steady: 0");
    reportIntegrity(run, setup.name);
}

/// Case 8: a sensor plane across a settled tank, upright through its middle, its cells a support radius clear of
/// the walls and the free surface: over 0.3-0.6 s its mean "Density" within 0.5 % of the rest density, equal to the
/// kernel sum of the particles at its cell centres computed here, and its flow rate no larger than the liquid's
/// own motion there carries (the plane's area times the rms velocity along its normal of the particles beside
/// it). The particles' own "Density" beside the plane and the pool's mass over the volume below its free surface
/// are printed beside it, to tell the liquid's share of a miss from the sensor's.
void planeAcrossSettledTank(const QString& folder)
{
    using namespace Core;
    using Mapper = FluidPropertySensor::PropertyMapper;
    const double s = 0.01;
    const int n[3] = { 16, 12, 16 };
    CaseSetup setup;
    setup.name = "sensor plane across a settled tank";
    setup.spacing = s;
    setup.tank = vec3d(n[0] * s, 2.0 * n[1] * s, n[2] * s);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * n[1] * s, 0.0);
    setup.seconds = 0.6;
    const double depth = n[1] * s;
    const double windowStart = 0.3;
    SensorPlane* plane = nullptr;
    double margin = 0.0;
    setup.addObjects = [&](Scene& scene, SphLiquidSolver& liquid) {
        plane = dynamic_cast<SensorPlane*>(
            scene.createObject(QStringLiteral("Sensor plane"), QStringLiteral("Across"), Constants::InitMode::New, 0));
        if (!plane)
            throw std::runtime_error("The sensor plane could not be created.");
        margin = liquid.supportRadius();
        // The liquid first: an initialised plane rounds its scale up to whole cells of its current size.
        if (plane->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
        plane->setCellSizeEqualsMinSolverSpacing(true);
        plane->setPropertyMapper(Mapper::Density);
        plane->setGlobalOrientation(quarterTurnAboutZ());
        plane->setScale(vec3d(depth - 2.0 * margin, 1.0, setup.tank[2] - 2.0 * margin));
        plane->setPosition(vec3d(0.0, 0.5 * depth, 0.0));
        plane->updateWorldTransform();
    };
    std::printf("%s: %d x %d x %d particles flush in a Box, spacing %.3f m, %.1f s\n", setup.name.c_str(), n[0], n[1],
        n[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/tank_plane"));
    const double restDensity = run.liquid().restDensity();
    const double area = plane->scale()[0] * plane->scale()[2];
    const int cellsX = plane->field()->width();
    const int cellsZ = plane->field()->height();
    std::printf("  plane %.3f x %.3f m, cells %d x %d of %.4f m, %.3f m clear of the walls and the surface\n",
        plane->scale()[0], plane->scale()[2], cellsX, cellsZ, plane->cellSize(), margin);
    // The cubic spline the liquid's kernels use, over its support radius, weighing each particle's mass.
    const double radius = run.liquid().supportRadius();
    const double kernelNorm = Kernel::Smoothing::CubicSpline::kSigma[2] / (radius * radius * radius)
        * run.liquid().particleVolume() * restDensity;
    const auto kernelSum = [&](const vec3f& at) {
        const vec3f* x = run.positions();
        double sum = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            const double r = (x[i] - at).length();
            if (r < radius)
                sum += Kernel::Smoothing::CubicSpline::shape(static_cast<float>(r / radius));
        }
        return kernelNorm * sum;
    };
    double density = 0.0;
    double kernelDensity = 0.0;
    double ownDensity = 0.0;
    double poolDensity = 0.0;
    double flowRate = 0.0;
    double largestFlowRate = 0.0;
    double noise = 0.0;
    int updates = 0;
    double last = run.time();
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        const double dt = run.time() - last;
        last = run.time();
        if (run.time() <= windowStart + 1e-9)
            continue;
        evaluatePlane(*plane, run.scene().sceneState(), dt);
        density += statisticsOf(plane->fluidPropertySensor(), Mapper::Density).average;
        const double q = statisticsOf(plane->fluidPropertySensor(), Mapper::FlowRate).sum;
        flowRate += std::abs(q);
        largestFlowRate = std::max(largestFlowRate, std::abs(q));
        // The plane's cells: local x along the world's y, local z along its z.
        double cells = 0.0;
        for (int j = 0; j < cellsZ; ++j)
            for (int i = 0; i < cellsX; ++i)
                cells += kernelSum(vec3f(0.0f, static_cast<float>(margin + (i + 0.5) * plane->scale()[0] / cellsX),
                    static_cast<float>(-0.5 * plane->scale()[2] + (j + 0.5) * plane->scale()[2] / cellsZ)));
        kernelDensity += cells / static_cast<double>(cellsX * cellsZ);
        // The particles beside the plane, within its extent: their own densities and velocities along x; and
        // those in a cube six spacings wide at the tank's centre, counted.
        const vec3f* x = run.positions();
        const vec3f* v = run.velocities();
        const auto* column
            = dynamic_cast<const BufferSet::TypedBuffer<float>*>(run.liquid().particlesConst()->findBuffer("Density"));
        const float* rho = column && column->isEnabled() ? column->typedData() : nullptr;
        double rhoSum = 0.0;
        double v2 = 0.0;
        std::size_t beside = 0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (std::abs(x[i][0]) < s && x[i][1] > margin && x[i][1] < depth - margin
                && std::abs(x[i][2]) < 0.5 * setup.tank[2] - margin) {
                rhoSum += rho ? rho[i] : std::numeric_limits<double>::quiet_NaN();
                v2 += static_cast<double>(v[i][0]) * v[i][0];
                ++beside;
            }
        }
        ownDensity += beside ? rhoSum / static_cast<double>(beside) : std::numeric_limits<double>::quiet_NaN();
        // The free surface: the mean height of the highest layer's worth of particles (a layer: n[0] x n[2]),
        // plus half a spacing.
        std::vector<float> heights(run.count());
        for (std::size_t i = 0; i < heights.size(); ++i)
            heights[i] = x[i][1];
        const std::size_t layer = static_cast<std::size_t>(n[0] * n[2]);
        std::nth_element(heights.begin(), heights.end() - layer, heights.end());
        double top = 0.0;
        for (auto it = heights.end() - layer; it != heights.end(); ++it)
            top += *it;
        const double surface = top / static_cast<double>(layer) + 0.5 * s;
        poolDensity += restDensity * run.liquid().particleVolume() * static_cast<double>(run.count())
            / (setup.tank[0] * setup.tank[2] * surface);
        noise += beside ? area * std::sqrt(v2 / static_cast<double>(beside)) : 0.0;
        ++updates;
    }
    const double k = updates > 0 ? static_cast<double>(updates) : std::numeric_limits<double>::quiet_NaN();
    density /= k;
    kernelDensity /= k;
    ownDensity /= k;
    poolDensity /= k;
    flowRate /= k;
    noise /= k;
    std::printf("  %d updates: plane Density %.3f kg/m^3 (rest density %.4g), the particles' kernel sum at its cells "
                "%.3f; the particles' own \"Density\" beside it %.3f, the pool's mass over the volume below its free "
                "surface %.3f kg/m^3\n",
        updates, density, restDensity, kernelDensity, ownDensity, poolDensity);
    std::printf("  mean |flow rate| %.3g m^3/s (largest %.3g), plane area x rms velocity of the particles beside it "
                "%.3g m^3/s\n",
        flowRate, largestFlowRate, noise);
    report(setup.name + ": |mean Density / rest density - 1|, 0.3-0.6 s", std::abs(density / restDensity - 1.0), true,
        0.005, "at rest: 0");
    report(setup.name + ": |mean Density / particles' kernel sum at its cells - 1|",
        std::abs(density / kernelDensity - 1.0), true, 1e-4, "interpolation: 0");
    report(setup.name + ": mean |flow rate| / (area x particles' rms velocity)", flowRate / noise, true, 1.0,
        "at rest: 0 within noise");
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

/// The latest value of the statistic `name` of type `type` of `solver`; NaN before the first.
double latestStatistic(
    const Core::SphLiquidSolver& solver, const std::string& name, const Core::StatisticTypeInfoInterface& type)
{
    if (const Core::StatisticRegisterItemBase* item
        = solver.getBaseByIdentifier(Core::StatisticMetaInfo::Identifier(name, type)))
        for (const auto& [key, statistic] : item->statisticsSnapshot())
            if (statistic.value().isValid())
                return statistic.value().toDouble();
    return std::numeric_limits<double>::quiet_NaN();
}

/// Case 8, a snow column of 8 x 16 x 8 particles standing on the floor of a wide Box (free at its sides) under
/// gravity, with the implicit elastic solve: its own shortening and its first longitudinal mode against linear
/// elasticity. The snow is kept in its elastic range (critical compression and stretch 0.9, the plastic determinant
/// accumulated, not taken from the density, so that J_p stays 1 and the moduli are the settings' E and nu).
/// - At rest: the distance between the mean heights of the top and the bottom layer, averaged over five periods of
///   the oscillation that the load starts, shortens by the integral of rho g (H - y) / E between the two layers'
///   centres, rho g (H - s) H / (2 E) (rho g H^2 / (2 E) over the whole column of height H), within 10 %.
/// - Given the first mode's velocity shape, -v0 sin(pi y / (2 H)) with v0 = 0.05 m/s, the same distance oscillates
///   at the period of a rod fixed at its base and free at its top, T = 4 H / sqrt(E / rho), within 10 %: the mean
///   time between upward crossings of its mean over the run.
/// - Both runs: every step's elastic solve iterates and its average velocity error stays below its tolerance.
void snowColumn(const QString& folder, bool kicked)
{
    const double s = 0.01;
    const int across = 8;
    const int high = 16;
    const double youngModulus = 20000.0;
    CaseSetup setup;
    setup.name = kicked ? "snow column, first mode" : "snow column at rest";
    setup.liquidType = QStringLiteral("Snow solver");
    setup.spacing = s;
    setup.tank = vec3d(0.3, 0.5, 0.3);
    setup.block = vec3d(across * s, high * s, across * s);
    setup.blockCentre = vec3d(0.0, 0.5 * high * s, 0.0);
    double rho = 0.0;
    double nu = 0.0;
    setup.addObjects = [&](Core::Scene&, Core::SphLiquidSolver& liquid) {
        auto* snow = dynamic_cast<Core::SnowSolver*>(&liquid);
        if (!snow || !snow->setProperty("youngModulus", youngModulus) || !snow->setProperty("criticalCompression", 0.9)
            || !snow->setProperty("criticalStretch", 0.9) || !snow->setProperty("useSphForPlasticDet", false))
            throw std::runtime_error("The snow's settings could not be written.");
        rho = snow->restDensity();
        nu = snow->poissonsRatio();
    };
    const double height = high * s;
    CaseRun run(setup, folder + (kicked ? QStringLiteral("/snow_column_mode") : QStringLiteral("/snow_column")));
    // The snow's density is known once the case has made it.
    const double period = 4.0 * height / std::sqrt(youngModulus / rho);
    setup.seconds = 0.1 + 5.0 * period;
    run.setSeconds(setup.seconds);
    std::printf("%s: %d x %d x %d particles, spacing %.3f m, E %.0f Pa, nu %.2f, rho0 %.0f kg/m^3, on the floor of "
                "a 0.3 x 0.3 m Box, %.2f s (first mode's period %.4f s)\n",
        setup.name.c_str(), across, high, across, s, youngModulus, nu, rho, setup.seconds, period);

    const std::size_t n = run.count();
    const vec3f* x0 = run.positions();
    const auto* ids0 = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        lowest = std::min(lowest, static_cast<double>(x0[i][1]));
    std::vector<unsigned int> topIds;
    std::vector<unsigned int> bottomIds;
    for (std::size_t i = 0; i < n; ++i) {
        if (x0[i][1] > run.startTop() - 0.5 * s)
            topIds.push_back(ids0[i]);
        if (x0[i][1] < lowest + 0.5 * s)
            bottomIds.push_back(ids0[i]);
    }
    std::sort(topIds.begin(), topIds.end());
    std::sort(bottomIds.begin(), bottomIds.end());
    const auto span = [&] {
        const vec3f* x = run.positions();
        const auto* id = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        double top = 0.0;
        double bottom = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (std::binary_search(topIds.begin(), topIds.end(), id[i]))
                top += x[i][1];
            if (std::binary_search(bottomIds.begin(), bottomIds.end(), id[i]))
                bottom += x[i][1];
        }
        return top / static_cast<double>(topIds.size()) - bottom / static_cast<double>(bottomIds.size());
    };
    const double startSpan = span();
    if (kicked) {
        auto* v = run.liquid().particles()->getTypedBuffer<vec3f>("Velocity")->typedData();
        const vec3f* x = run.positions();
        for (std::size_t i = 0; i < n; ++i)
            v[i][1]
                -= static_cast<float>(0.05 * std::sin(0.5 * std::numbers::pi * (x[i][1] - lowest + 0.5 * s) / height));
    }

    std::vector<double> times;
    std::vector<double> spans;
    double worstError = 0.0;
    double fewestIterations = std::numeric_limits<double>::infinity();
    const double tolerance = dynamic_cast<Core::SnowSolver&>(run.liquid()).elasticTolerance();
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        times.push_back(run.time());
        spans.push_back(span());
        const double error = latestStatistic(run.liquid(), "Velocity Error", Core::StatisticType::Average());
        const double iterations = latestStatistic(run.liquid(), "Iterations", Core::StatisticType::None());
        worstError = std::max(worstError, std::isfinite(error) ? error : std::numeric_limits<double>::infinity());
        fewestIterations = std::min(fewestIterations, std::isfinite(iterations) ? iterations : 0.0);
    }
    // The window: whole periods after the first 0.1 s.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < times.size(); ++k)
        if (times[k] > 0.1 && times[k] <= 0.1 + 5.0 * period + 1e-9) {
            sum += spans[k];
            ++count;
        }
    const double mean = count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
    if (!kicked) {
        const double expected = rho * run.gravity() * (height - s) * height / (2.0 * youngModulus);
        std::printf("  layer centres %.5f m apart at the start, %.5f m on average (%.2e m shorter; rho g H^2 / (2 E) "
                    "of the whole column %.2e m)\n",
            startSpan, mean, startSpan - mean, rho * run.gravity() * height * height / (2.0 * youngModulus));
        report(setup.name + ": shortening / rho g (H - s) H / (2 E)", (startSpan - mean) / expected, false, 0.9,
            "linear elasticity: 1");
        report(setup.name + ": shortening / rho g (H - s) H / (2 E) ", (startSpan - mean) / expected, true, 1.1,
            "linear elasticity: 1");
    } else {
        // Upward crossings of the mean over the whole run, linearly interpolated.
        double overall = 0.0;
        for (double v : spans)
            overall += v;
        overall /= static_cast<double>(std::max<std::size_t>(1, spans.size()));
        std::vector<double> crossings;
        for (std::size_t k = 1; k < spans.size(); ++k)
            if (spans[k - 1] < overall && spans[k] >= overall)
                crossings.push_back(
                    times[k - 1] + (times[k] - times[k - 1]) * (overall - spans[k - 1]) / (spans[k] - spans[k - 1]));
        const double measured = crossings.size() > 1
            ? (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1)
            : std::numeric_limits<double>::quiet_NaN();
        std::printf("  %zu upward crossings of the mean span %.5f m: period %.4f s (4 H / sqrt(E / rho) %.4f s)\n",
            crossings.size(), overall, measured, period);
        report(setup.name + ": period / 4 H sqrt(rho / E)", measured / period, false, 0.9, "rod, fixed-free: 1");
        report(setup.name + ": period / 4 H sqrt(rho / E) ", measured / period, true, 1.1, "rod, fixed-free: 1");
    }
    report(setup.name + ": fewest elastic iterations of a step", fewestIterations, false, 1.0, "the solve runs");
    report(setup.name + ": largest average velocity error / tolerance", worstError / tolerance, true, 1.0 - 1e-9,
        "converged: < 1");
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

/// The heat cases' liquid: at rest (held in place, without gravity and cohesion), so that only conduction moves heat; a
/// conductor far better than water (the diffusivity α = kHeatDiffusivity), so that the front moves ten coarse
/// spacings within a few hundred steps.
constexpr double kHeatCoarseSpacing = 0.02;
constexpr double kHeatDiffusivity = 0.0125;

void withoutGravity(Core::Scene& scene)
{
    for (const auto& entry : scene.nodes())
        if (auto* gravity = dynamic_cast<Core::Gravity*>(entry.second))
            gravity->setGravity(vec3d(0.0, 0.0, 0.0));
}

void conductingLiquid(Core::SphLiquidSolver& liquid, double conductivityFactor, double temperature)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
    // Without gravity a block's edges still drift under its pressures; held in place, only heat moves.
    if (!liquid.setProperty("applyPositionIntegration", false))
        throw std::runtime_error("The liquid cannot be held in place.");
    liquid.setThermodynamicSystemType(Type::Closed);
    liquid.setThermalConductivity(conductivityFactor * kHeatDiffusivity * kRestDensity * liquid.heatCapacity());
    liquid.thermoSolverFluid()->setTemperature(temperature, true);
}

/// The particles of `liquid` with their height above the floor and temperature.
std::vector<std::pair<double, double>> heightsAndTemperatures(Core::SphLiquidSolver& liquid, double halfWidth)
{
    std::vector<std::pair<double, double>> samples;
    const vec3f* x = liquid.particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    const float* t = liquid.thermoSolverFluid()->temperatures().data();
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        if (std::abs(x[i][0]) <= halfWidth)
            samples.emplace_back(static_cast<double>(x[i][1]), static_cast<double>(t[i]));
    return samples;
}
/// A thermal sensor on the tank of `run`, measuring its liquid.
Core::ThermalSensor* thermalSensorOn(CaseRun& run)
{
    using Core::ConnectionSlotInterface;
    auto* sensor = dynamic_cast<Core::ThermalSensor*>(run.scene().createObject(
        QStringLiteral("Thermal sensor"), QStringLiteral("Floor heat"), Core::Constants::InitMode::New, 0));
    if (!sensor)
        throw std::runtime_error("The thermal sensor could not be created.");
    // Made in the scene, the sensor is joined to the liquid already.
    if (sensor->particlesInputSlot().size() == 0)
        ConnectionSlotInterface::connect_throw(&sensor->particlesInputSlot(), &run.liquid().particlesOutputSlot());
    ConnectionSlotInterface::connect_throw(&sensor->rigidInputSlot(), &run.tank().triangleMeshOutputSlot());
    return sensor;
}

/// The mean heat flux the sensor measures now on the floor's samples within `halfWidth` of the middle: the lowest
/// row of samples there, those below half way to the next row up.
double floorHeatFlux(Core::ThermalSensor& sensor, double halfWidth)
{
    const std::unique_ptr<Core::BufferSet> samples = sensor.exportSampleDataToBufferSet(false, { "HeatFlux" });
    if (!samples || samples->numItems() == 0)
        throw std::runtime_error("The thermal sensor exported nothing.");
    const vec3f* x = samples->getTypedBuffer<vec3f>("Position")->typedData();
    const float* q = samples->getTypedBuffer<float>("HeatFlux")->typedData();
    float lowest = std::numeric_limits<float>::max();
    float second = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < samples->numItems(); ++i)
        if (std::abs(x[i][0]) <= halfWidth)
            lowest = std::min(lowest, x[i][1]);
    for (std::size_t i = 0; i < samples->numItems(); ++i)
        if (std::abs(x[i][0]) <= halfWidth && x[i][1] > lowest)
            second = std::min(second, x[i][1]);
    const float band = second < std::numeric_limits<float>::max() ? 0.5f * (second - lowest) : 1e-6f;
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < samples->numItems(); ++i)
        if (std::abs(x[i][0]) <= halfWidth && x[i][1] < lowest + band && std::isfinite(q[i])) {
            sum += q[i];
            ++n;
        }
    return n ? sum / static_cast<double>(n) : std::nan("");
}


/// Case 8a: a two-dimensional liquid at rest at 80 °C on the floor of a Box held at 20 °C. After the time that moves
/// the front ten coarse spacings (2 sqrt(α t) = 10 s), the temperatures at 1 to 10 coarse spacings above the floor
/// against T = 20 + 60 erf(y / (2 sqrt(α t))), y measured from the floor's boundary particles. Returns the largest
/// deviation as a share of the 60 K difference.
/// With `stepFactor` > 0 the conduction is implicit at that multiple of the explicit limit s² / (8 α) and the profile
/// is held within 5 %.
double heatAgainstWall(const QString& folder, double spacing, double stepFactor = 0.0)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = spacing;
    const double depth = 30 * kHeatCoarseSpacing;
    const double width = 20 * kHeatCoarseSpacing;
    const bool implicit = stepFactor > 0.0;
    const double implicitStep = stepFactor * s * s / (8.0 * kHeatDiffusivity);
    CaseSetup setup;
    setup.name = (implicit ? "implicit heat against a wall, spacing " : "heat against a wall, spacing ")
        + std::to_string(s);
    setup.twoDimensional = true;
    setup.spacing = s;
    // Side walls five coarse spacings away from the block: out of reach of its particles.
    setup.tank = vec3d(width + 10 * kHeatCoarseSpacing, depth + 10 * kHeatCoarseSpacing, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    const double duration = 25.0 * kHeatCoarseSpacing * kHeatCoarseSpacing / kHeatDiffusivity;
    setup.seconds = duration;
    setup.addObjects = [implicit, implicitStep](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        conductingLiquid(liquid, 1.0, 80.0);
        if (implicit) {
            liquid.setImplicitThermoEnabled(true);
            liquid.setMaxTimestep(implicitStep);
        }
        for (const auto& entry : scene.nodes()) {
            if (auto* source = dynamic_cast<Core::VolumeSource*>(entry.second))
                source->setTemperature(80.0);
            if (auto* box = dynamic_cast<Core::SphBox*>(entry.second)) {
                box->setThermodynamicSystemType(Type::ConstantTemperature);
                box->setTemperature(20.0);
            }
        }
    };
    std::printf("%s: %.0f x %.0f particles, alpha %.4g m^2/s, %.3f s\n", setup.name.c_str(), width / s, depth / s,
        kHeatDiffusivity, duration);
    CaseRun run(setup,
        folder + (implicit ? QStringLiteral("/heat_wall_implicit_%1") : QStringLiteral("/heat_wall_%1"))
                     .arg(static_cast<int>(std::lround(kHeatCoarseSpacing / s))));
    // The source's first step made the particles; conduction runs from the next step on.
    const double start = run.time();
    // A thermal sensor on the tank reads the heat flux into the floor under the middle of the block, held against
    // k ΔT / sqrt(π α t) of the same solution once the front has moved five spacings (2 sqrt(α t) = 5 s).
    Core::ThermalSensor* sensor = implicit ? nullptr : thermalSensorOn(run);
    const double conductivity = run.liquid().thermoSolverFluid()->thermalConductivity();
    const double fluxFrom = 25.0 * s * s / (4.0 * kHeatDiffusivity);
    double worstFlux = 0.0;
    std::size_t fluxSteps = 0;
    const auto nextToWall = [&run, s] {
        double sum = 0.0;
        std::size_t n = 0;
        for (const auto& [y, temperature] : heightsAndTemperatures(run.liquid(), 1e9))
            if (y < s) {
                sum += temperature;
                ++n;
            }
        return n ? sum / static_cast<double>(n) : std::nan("");
    };
    int firstCooling = -1;
    double largestStep = 0.0;
    while (run.time() - start < duration - 1e-9 && run.withinBudget()) {
        run.step();
        largestStep = std::max(largestStep, run.scene().sceneState().m_timeStep);
        if (firstCooling < 0 && nextToWall() < 80.0 - 1e-3)
            firstCooling = run.steps() - 1;
        const double elapsed = run.time() - start;
        if (sensor && elapsed >= fluxFrom) {
            const double analytic = conductivity * 60.0 / std::sqrt(std::numbers::pi * kHeatDiffusivity * elapsed);
            const double measured = floorHeatFlux(*sensor, 0.25 * width);
            worstFlux = std::max(worstFlux, std::abs(measured - analytic) / analytic);
            ++fluxSteps;
        }
    }
    const double t = run.time() - start;
    const double spread = 2.0 * std::sqrt(kHeatDiffusivity * t);
    double worst = 0.0;
    std::size_t compared = 0;
    for (const auto& [y, temperature] : heightsAndTemperatures(run.liquid(), 0.25 * width)) {
        if (y < kHeatCoarseSpacing - 1e-6 || y > 10.0 * kHeatCoarseSpacing + 1e-6)
            continue;
        const double analytic = 20.0 + 60.0 * std::erf(y / spread);
        worst = std::max(worst, std::abs(temperature - analytic) / 60.0);
        ++compared;
    }
    std::printf("  %d steps, t = %.4f s, %zu particles compared\n", run.steps(), t, compared);
    reportIntegrity(run, setup.name);
    report(setup.name + ": steps until the layer next to the wall cools",
        firstCooling < 0 ? std::numeric_limits<double>::infinity() : firstCooling, true, 1.0,
        "the first step after emission");
    if (implicit)
        report(setup.name + ": largest time step / explicit limit s^2/(8 a)",
            largestStep / (s * s / (8.0 * kHeatDiffusivity)), false, 0.999 * stepFactor, "the step asked for");
    report(setup.name + ": largest erf deviation / 60 K", compared > 0 ? worst : std::nan(""), true,
        implicit ? 0.05 : 0.03, "T = 20 + 60 erf(y / 2 sqrt(a t))");
    if (sensor) {
        std::printf("  thermal sensor: %zu steps from 2 sqrt(a t) = 5 spacings on, last mean floor heat flux %.6g W/m^2"
                    " against %.6g\n",
            fluxSteps, floorHeatFlux(*sensor, 0.25 * width),
            conductivity * 60.0 / std::sqrt(std::numbers::pi * kHeatDiffusivity * t));
        report(setup.name + ": thermal sensor's floor heat flux, largest deviation / k dT / sqrt(pi a t)",
            fluxSteps > 0 ? worstFlux : std::nan(""), true, 0.10, "q = k dT / sqrt(pi a t)");
    }
    return worst;
}

/// An air object over the whole tank of `run`'s setup, on the liquid's "Air" input.
Core::Air& airOverTank(Core::Scene& scene, Core::SphLiquidSolver& liquid, const vec3d& tank)
{
    auto* air = dynamic_cast<Core::Air*>(
        scene.createObject(QStringLiteral("Air Object"), QStringLiteral("Air"), Core::Constants::InitMode::New, 0));
    if (!air)
        throw std::runtime_error("No air object could be made.");
    air->setScale(vec3d(2.0 * tank[0], 2.0 * tank[1], 2.0 * tank[2]));
    air->setPosition(vec3d(0.0, 0.5 * tank[1], 0.0));
    Core::ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid.airInputSlot());
    return *air;
}

/// A block of 10 x 6 x 10 spacings centred `centreHeight` above the floor of a tank 20 spacings wide, deep and high.
CaseSetup blockUnderAir(const std::string& name, double s, double centreHeight)
{
    CaseSetup setup;
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(20 * s, 20 * s, 20 * s);
    setup.block = vec3d(10 * s, 6 * s, 10 * s);
    setup.blockCentre = vec3d(0.0, centreHeight, 0.0);
    return setup;
}

/// The total of the liquid's "evaporation_mass" column in double precision.
double evaporationMass(Core::SphLiquidSolver& liquid)
{
    const auto* column = liquid.particlesConst()->getTypedBuffer<float>("evaporation_mass", true);
    if (!column || !column->isEnabled())
        return std::nan("");
    double total = 0.0;
    for (std::size_t i = 0; i < column->size(); ++i)
        total += static_cast<double>(column->typedData()[i]);
    return total;
}

/// Case 10a: evaporation and heat exchange of a block at rest under air.
void liquidUnderAir(const QString& folder)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = 0.02;
    for (const bool saturated : { false, true }) {
        CaseSetup setup = blockUnderAir(
            saturated ? "saturated air at the liquid's temperature" : "evaporation into dry air", s, 3 * s);
        Core::Air* air = nullptr;
        setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
            withoutGravity(scene);
            liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
            air = &airOverTank(scene, liquid, setup.tank);
            air->setTemperature(25.0);
            if (saturated) {
                air->setRelativeHumidity(100.0);
                conductingLiquid(liquid, 1.0, 25.0);
            } else {
                air->setWaterVaporControlMode(Core::Air::Volume);
                air->setVolume(1.0);
            }
        };
        std::printf("%s\n", setup.name.c_str());
        CaseRun run(setup, folder + (saturated ? QStringLiteral("/air_saturated") : QStringLiteral("/air_dry")));
        Core::SphLiquidSolver& liquid = run.liquid();
        if (saturated) {
            // First the heat exchange (evaporation stops conduction), then evaporation itself.
            for (int k = 0; k < 10; ++k)
                run.step();
            double worst = 0.0;
            const float* t = liquid.thermoSolverFluid()->temperatures().data();
            for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
                worst = std::max(worst, std::abs(static_cast<double>(t[i]) - 25.0));
            report(setup.name + ": largest temperature change [K]", worst, true, 1e-4, "0: nothing to exchange");
            liquid.setThermodynamicSystemType(Type::None);
        }
        liquid.setPerformEvaporation(true);
        // A prefactor far above water's 11, so that every step moves many units in the last place of a particle.
        liquid.evaporationSolver()->setEvapPrefactor(saturated ? 11.0 : 1.0e5);
        // Each particle starts with the particle mass as its single-precision column stores it.
        const double start
            = static_cast<double>(liquid.getNumParticles()) * static_cast<double>(static_cast<float>(liquid.mass()));
        const double vapourBefore = air->waterVaporMass();
        for (int k = 0; k < 20 && run.withinBudget(); ++k)
            run.step();
        const double lost = start - evaporationMass(liquid);
        const double gained = air->waterVaporMass() - vapourBefore;
        const double recorded
            = latestStatistic(liquid, "Evaporated Volume", Core::StatisticType::Sum()) * liquid.restDensity();
        std::printf("  %d steps, %zu particles, lost %.6g kg, air gained %.6g kg, recorded %.6g kg\n", run.steps(),
            liquid.getNumParticles(), lost, gained, recorded);
        if (saturated) {
            report(setup.name + ": evaporated mass [kg]", std::abs(lost), true, 0.0, "0: saturated air");
            continue;
        }
        report(setup.name + ": mass lost [kg]", lost, false, 1e-9, "> 0");
        report(setup.name + ": |air vapour gained - mass lost| / mass lost", std::abs(gained - lost) / lost, true,
            1e-3, "mass conservation");
        report(setup.name + ": |recorded volume x density - mass lost| / mass lost", std::abs(recorded - lost) / lost,
            true, 1e-3, "the liquid's statistic");
    }
}

/// Case 10b: the heat a block at rest gives to the air over it against the heat content it loses. The liquid
/// conducts nothing itself (conductivity 0; towards the air twice the arithmetic mean keeps the air's) and floats
/// clear of the tank's walls, so that only its free surface exchanges heat. The heat given to the air is computed
/// here from the particles as each step found them: every surface particle inside the air gives
/// −k ΔT × min(0, G_full − Σ_j G(|x_i − x_j|)) × (m / ρ₀) × Δt, G(r) = σ' g(r / h) / r of the liquid's cubic
/// spline and G_full the sum over a complete regular neighbourhood at its spacing.
void heatGivenToAir(const QString& folder)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = 0.02;
    const double liquidTemperature = 30.0;
    const double airTemperature = 20.0;
    // Far above real air's 0.026, so that a surface particle cools by many units in the last place each step.
    const double airConductivity = 50.0;
    const int steps = 20;
    // Five spacings from the floor and the walls: out of reach of the tank's boundary particles.
    CaseSetup setup = blockUnderAir("heat given to air", s, 10 * s);
    Core::Air* air = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        conductingLiquid(liquid, 0.0, liquidTemperature);
        liquid.setAverageConductivity(true);
        for (const auto& entry : scene.nodes())
            if (auto* source = dynamic_cast<Core::VolumeSource*>(entry.second))
                source->setTemperature(liquidTemperature);
        air = &airOverTank(scene, liquid, setup.tank);
        air->setTemperature(airTemperature);
        air->setThermodynamicSystemType(Type::ConstantTemperature);
        air->setThermalConductivity(airConductivity);
    };
    std::printf("%s: %.0f x %.0f x %.0f particles at %.0f °C under air at %.0f °C, %d steps\n", setup.name.c_str(),
        setup.block[0] / s, setup.block[1] / s, setup.block[2] / s, liquidTemperature, airTemperature, steps);
    CaseRun run(setup, folder + QStringLiteral("/air_heat"));
    Core::SphLiquidSolver& liquid = run.liquid();
    const Core::ThermoSolverFluid& thermo = *liquid.thermoSolverFluid();
    const auto& kernel = thermo.fluidInteractionKernel();
    const double coefficient = kernel.radiusAgnosticGradientCoefficient();
    const double inverseRadius = kernel.inverseSupportRadius();
    // G(r) = σ' g(r / h) / r with the cubic spline's g(q) = (18 q − 12) q below 1/2, −6 (1 − q)² up to 1.
    const auto term = [&](double r) {
        const double q = r * inverseRadius;
        if (r <= 1e-6 || q >= 1.0)
            return 0.0;
        const double g = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
        return coefficient * g / r;
    };
    const double d = kernel.spacing();
    const double full = 8.0 * term(std::sqrt(3.0) * d) + 12.0 * term(std::sqrt(2.0) * d) + 6.0 * term(d);
    // Twice the arithmetic mean of the two conductivities.
    const double k = 2.0 * 0.5 * (liquid.thermalConductivity() + airConductivity);
    const double reach = 1.0 / inverseRadius;
    const double particleMass = static_cast<double>(static_cast<float>(liquid.mass()));
    const double c = liquid.heatCapacity();
    const std::size_t n = liquid.getNumParticles();
    const auto heatContent = [&] {
        const float* t = thermo.temperatures().data();
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            sum += particleMass * c * static_cast<double>(t[i]);
        return sum;
    };
    const double start = heatContent();
    const std::vector<float> first(thermo.temperatures().data(), thermo.temperatures().data() + n);
    double given = 0.0;
    std::size_t surface = 0;
    int done = 0;
    for (; done < steps && run.withinBudget(); ++done) {
        const std::vector<vec3f> x(run.positions(), run.positions() + n);
        const std::vector<float> before(thermo.temperatures().data(), thermo.temperatures().data() + n);
        const double t0 = run.time();
        run.step();
        const double dt = run.time() - t0;
        // The surface as this step's preparation found it; the particles do not move.
        const auto* column = liquid.particlesConst()->getTypedBuffer<bool>("isOnSurface", true);
        if (!column || column->size() < n)
            throw std::runtime_error("The liquid keeps no surface flags.");
        const bool* onSurface = column->typedData();
        surface = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!onSurface[i] || !air->isInside(x[i]))
                continue;
            ++surface;
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double r = static_cast<double>((x[i] - x[j]).length());
                if (r < reach)
                    sum += term(r);
            }
            const double deficit = std::min(0.0, full - sum);
            const double rate = k * (static_cast<double>(before[i]) - airTemperature) * deficit;
            given -= rate * particleMass / liquid.restDensity() * dt;
        }
    }
    if (done == steps)
        run.setSeconds(run.time());
    const double lost = start - heatContent();
    // Without conduction a particle inside the block keeps its temperature.
    double interior = 0.0;
    const auto* flags = liquid.particlesConst()->getTypedBuffer<bool>("isOnSurface", true);
    for (std::size_t i = 0; i < n; ++i)
        if (!flags->typedData()[i])
            interior = std::max(interior,
                std::abs(static_cast<double>(thermo.temperatures().data()[i]) - static_cast<double>(first[i])));
    std::printf("  %d steps, t = %.4f s, %zu particles, %zu on the surface; heat content lost %.6g J, given to the "
                "air %.6g J\n",
        run.steps(), run.time(), n, surface, lost, given);
    reportIntegrity(run, setup.name);
    report(setup.name + ": heat content lost [J]", lost, false, 1e-9, "> 0: the warm block cools");
    report(setup.name + ": largest temperature change inside the block [K]", interior, true, 0.0, "0: no conduction");
    report(setup.name + ": |heat given to air - heat content lost| / lost", std::abs(given - lost) / lost, true, 0.01,
        "-k dT (G_full - sum G) m/rho dt");
}

/// Case 8b: two liquids at rest meeting at a plane, 80 °C below and 20 °C above, the upper one four times as
/// conductive (same density and heat capacity). The contact temperature of two semi-infinite bodies is
/// T_i = (e1 T1 + e2 T2) / (e1 + e2), e = sqrt(k rho c), and each side follows T_i + (T_k - T_i) erf(d / 2 sqrt(a_k t))
/// at the distance d from the plane: each layer next to the plane gives an estimate of T_i.
void heatAtInterface(const QString& folder)
{
    const double s = kHeatCoarseSpacing;
    const double depth = 30 * s;
    const double width = 20 * s;
    const double ratio = 4.0;
    CaseSetup setup;
    setup.name = "heat across a liquid interface";
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(width + 10 * s, 2.0 * depth + 10 * s, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    const double duration = 25.0 * s * s / (ratio * kHeatDiffusivity);
    setup.seconds = duration;
    Core::MerixSolver* upper = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        using namespace Core;
        withoutGravity(scene);
        conductingLiquid(liquid, 1.0, 80.0);
        for (const auto& entry : scene.nodes())
            if (auto* lowerSource = dynamic_cast<VolumeSource*>(entry.second))
                lowerSource->setTemperature(80.0);
        upper = dynamic_cast<MerixSolver*>(scene.createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Upper liquid"), Constants::InitMode::New, 0));
        auto* source = dynamic_cast<VolumeSource*>(scene.createObject(
            QStringLiteral("Volume Source"), QStringLiteral("Upper block"), Constants::InitMode::New, 0));
        if (!upper || !source)
            throw std::runtime_error("The upper liquid could not be created.");
        upper->setSolverDimension(ParticleSolver::TwoDimensional);
        upper->setSpacing(s);
        upper->setOnCFLViolation(ParticleSolver::AdaptTimestep);
        conductingLiquid(*upper, ratio, 20.0);
        // A new source feeds the scene's first liquid; this one feeds the upper liquid.
        ConnectionSlotInterface& emitter = source->particleEmitterOutputSlot();
        while (emitter.size() > 0)
            ConnectionSlotInterface::disconnect(&emitter, emitter.getConnection(0));
        ConnectionSlotInterface::connect_throw(
            &source->particleEmitterOutputSlot(), &upper->particleEmitterInputSlot());
        source->setTemperature(20.0);
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(vec3d(width, depth, 1.0));
        source->setPosition(vec3d(0.0, 1.5 * depth, 0.0));
        source->updateWorldTransform();
    };
    std::printf("%s: two blocks of %.0f x %.0f particles, alpha %.4g and %.4g m^2/s, %.3f s\n", setup.name.c_str(),
        width / s, depth / s, kHeatDiffusivity, ratio * kHeatDiffusivity, duration);
    CaseRun run(setup, folder + QStringLiteral("/heat_interface"));
    const double start = run.time();
    while (run.time() - start < duration - 1e-9 && run.withinBudget())
        run.step();
    const double t = run.time() - start;
    const double e1 = 1.0;
    const double e2 = std::sqrt(ratio);
    const double contact = (e1 * 80.0 + e2 * 20.0) / (e1 + e2);
    // The mean of each side's layer next to the plane, and the contact temperature its erf profile gives.
    const auto estimate = [&](Core::SphLiquidSolver& liquid, double layerHeight, double alpha, double far) {
        double sum = 0.0;
        std::size_t n = 0;
        for (const auto& [y, temperature] : heightsAndTemperatures(liquid, 0.25 * width))
            if (std::abs(y - layerHeight) < 0.25 * s) {
                sum += temperature;
                ++n;
            }
        const double mean = n ? sum / static_cast<double>(n) : std::nan("");
        const double e = std::erf(0.5 * s / (2.0 * std::sqrt(alpha * t)));
        std::printf("  layer at %.3f m: %zu particles, mean %.3f °C\n", layerHeight, n, mean);
        return (mean - far * e) / (1.0 - e);
    };
    const double lower = estimate(run.liquid(), depth - 0.5 * s, kHeatDiffusivity, 80.0);
    const double above = upper ? estimate(*upper, depth + 0.5 * s, ratio * kHeatDiffusivity, 20.0) : std::nan("");
    const double measured = 0.5 * (lower + above);
    std::printf("  %d steps, t = %.4f s; contact temperature from below %.3f, from above %.3f, analytic %.3f °C\n",
        run.steps(), t, lower, above, contact);
    reportIntegrity(run, setup.name);
    report(setup.name + ": contact temperature error / 60 K", std::abs(measured - contact) / 60.0, true, 0.03,
        "(e1 T1 + e2 T2) / (e1 + e2)");
}

/// Case 10a: a two-dimensional liquid at 20 °C and a solid volume at 80 °C on top of it, both held in place in a Box
/// that exchanges no heat, both conducting implicitly at ten times the liquid's explicit limit. Over 100 steps the
/// total heat content of the two stays within 0.1 % of its start while the solid cools and the liquid warms.
void heatOfLiquidAndSolidVolume(const QString& folder)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = kHeatCoarseSpacing;
    const double depth = 10 * s;
    const double width = 10 * s;
    const int steps = 100;
    const double dt = 10.0 * s * s / (8.0 * kHeatDiffusivity);
    CaseSetup setup;
    setup.name = "liquid under a solid volume, implicit";
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(width + 10 * s, 2.0 * depth + 10 * s, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    setup.seconds = steps * dt;
    Core::SolidVolumeSolver* solid = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        using namespace Core;
        withoutGravity(scene);
        conductingLiquid(liquid, 1.0, 20.0);
        liquid.setImplicitThermoEnabled(true);
        liquid.setMaxTimestep(dt);
        for (const auto& entry : scene.nodes())
            if (auto* lower = dynamic_cast<VolumeSource*>(entry.second))
                lower->setTemperature(20.0);
        solid = dynamic_cast<SolidVolumeSolver*>(scene.createObject(
            QStringLiteral("Solid Volume Solver"), QStringLiteral("Block"), Constants::InitMode::New, 0));
        auto* source = dynamic_cast<SolidVolumeSource*>(scene.createObject(
            QStringLiteral("Solid Volume Source"), QStringLiteral("Solid block"), Constants::InitMode::New, 0));
        if (!solid || !source)
            throw std::runtime_error("The solid volume could not be created.");
        // The box as placed here, not fitted to a solid's mesh.
        source->setAutomaticResize(false);
        solid->setSolverDimension(ParticleSolver::TwoDimensional);
        solid->setSpacing(s);
        solid->setThermodynamicSystemType(Type::Closed);
        solid->setImplicitThermoEnabled(true);
        solid->setMaxTimestep(dt);
        ConnectionSlotInterface& emitter = source->particleEmitterOutputSlot();
        while (emitter.size() > 0)
            ConnectionSlotInterface::disconnect(&emitter, emitter.getConnection(0));
        ConnectionSlotInterface::connect_throw(&source->particleEmitterOutputSlot(), &solid->particleEmitterInputSlot());
        source->setTemperature(80.0);
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(vec3d(width, depth, 1.0));
        source->setPosition(vec3d(0.0, 1.5 * depth, 0.0));
        source->updateWorldTransform();
    };
    std::printf("%s: two blocks of %.0f x %.0f particles, %d steps of at most %.4f s (10 x the explicit limit)\n",
        setup.name.c_str(), width / s, depth / s, steps, dt);
    CaseRun run(setup, folder + QStringLiteral("/heat_solid_volume"));
    const auto meanOf = [](const Core::ThermoBaseSolver& thermo, std::size_t count) {
        double sum = 0.0;
        const float* t = thermo.temperatures().data();
        for (std::size_t i = 0; i < count; ++i)
            sum += t[i];
        return count ? sum / static_cast<double>(count) : std::nan("");
    };
    Core::SphLiquidSolver& liquid = run.liquid();
    const auto heat = [&] {
        const std::size_t n = liquid.getNumParticles();
        const std::size_t m = solid ? solid->getNumParticles() : 0;
        const Core::ThermoSolverFluid& water = *liquid.thermoSolverFluid();
        double total = static_cast<double>(n) * water.totalHeatContent(meanOf(water, n), liquid.mass());
        if (solid) {
            const Core::ThermoSolverSolidVolume& block = *solid->thermoSolverSolidVolume();
            const float* t = block.temperatures().data();
            const float* scales = block.volumeScaleFactors().data();
            const double particleMass = solid->particleVolume() * solid->restDensity();
            for (std::size_t i = 0; i < m; ++i)
                total += block.totalHeatContent(t[i], particleMass * (scales ? scales[i] : 1.0f));
        }
        return total;
    };
    // The first step made both blocks; conduction runs from the next one.
    const double start = heat();
    const double solidStart = solid ? meanOf(*solid->thermoSolverSolidVolume(), solid->getNumParticles()) : 0.0;
    const double liquidStart = meanOf(*liquid.thermoSolverFluid(), liquid.getNumParticles());
    double worst = 0.0;
    int done = 0;
    for (; done < steps && run.withinBudget(); ++done) {
        run.step();
        worst = std::max(worst, std::abs(heat() - start) / start);
    }
    // The case is planned in steps: all of them done is the whole run.
    if (done == steps)
        run.setSeconds(run.time());
    const double solidEnd = solid ? meanOf(*solid->thermoSolverSolidVolume(), solid->getNumParticles()) : 0.0;
    const double liquidEnd = meanOf(*liquid.thermoSolverFluid(), liquid.getNumParticles());
    std::printf("  %d steps, t = %.3f s, %zu liquid and %zu solid particles; solid mean %.3f -> %.3f °C, liquid mean "
                "%.3f -> %.3f °C\n",
        run.steps(), run.time(), liquid.getNumParticles(), solid ? solid->getNumParticles() : 0, solidStart, solidEnd,
        liquidStart, liquidEnd);
    reportIntegrity(run, setup.name);
    report(setup.name + ": largest change of the total heat content / start", worst, true, 0.001,
        "conserved in a closed box");
    report(setup.name + ": solid volume's mean temperature fall, K", solidStart - solidEnd, false, 0.5,
        "heat flows out of the solid");
    report(setup.name + ": liquid's mean temperature rise, K", liquidEnd - liquidStart, false, 0.5,
        "heat flows into the liquid");
}

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication app(argc, argv);
    Core::MerixCore::registerCustomQVariantTypes();
    // Threads as the machine (or OMP_NUM_THREADS) allows, not bound to cores: on a shared machine a bound team sits
    // on the cores other programs' teams are bound to as well.
    Core::ExecutableSettings::Instance()->init(false);
    QString folder = QStringLiteral("validation_output");
    bool quick = false;
    QStringList only;
    static const QStringList kGroups { QStringLiteral("rest"), QStringLiteral("sensor"), QStringLiteral("drop"),
        QStringLiteral("height"), QStringLiteral("tankplane"), QStringLiteral("channel"), QStringLiteral("heat"),
        QStringLiteral("heatimplicit"), QStringLiteral("air"), QStringLiteral("snow"), QStringLiteral("snowmode"),
        QStringLiteral("dam2d"), QStringLiteral("dam2d25"), QStringLiteral("dam2d50"), QStringLiteral("dam3d"),
        QStringLiteral("dam3d50") };
    const auto usage = [](std::ostream& out) {
        out << "usage: validation [OUTPUT_FOLDER] [--quick] [--only=GROUP,...] [--budget=SECONDS]\n"
               "                  [--liquid=PROPERTY=VALUE]... [--tank=PROPERTY=VALUE]... [--dam-gap=SPACINGS]\n"
               "groups: "
            << kGroups.join(QLatin1Char(',')).toStdString() << '\n';
    };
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
        } else if (argument.startsWith(QStringLiteral("--tank=")) && argument.indexOf(QLatin1Char('='), 7) > 7) {
            const int equals = argument.indexOf(QLatin1Char('='), 7);
            g_tankSettings.emplace_back(argument.mid(7, equals - 7).toLatin1(), argument.mid(equals + 1));
        } else if (argument.startsWith(QStringLiteral("--only="))) {
            only = argument.mid(7).split(QLatin1Char(','));
            for (const QString& group : only)
                if (!kGroups.contains(group)) {
                    std::cerr << "validation: unknown group \"" << group.toStdString() << "\"\n";
                    usage(std::cerr);
                    return 2;
                }
        } else if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")) {
            usage(std::cout);
            return 0;
        } else if (argument.startsWith(QLatin1Char('-'))) {
            // An option mistyped must not become the output folder of a full run.
            std::cerr << "validation: unknown option " << argument.toStdString() << '\n';
            usage(std::cerr);
            return 2;
        } else {
            folder = argument;
        }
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
        if (runs(QStringLiteral("tankplane")))
            planeAcrossSettledTank(folder);
        if (runs(QStringLiteral("channel")))
            channelFlow(folder);
        if (runs(QStringLiteral("heat"))) {
            const double coarse = heatAgainstWall(folder, kHeatCoarseSpacing);
            const double fine = heatAgainstWall(folder, 0.5 * kHeatCoarseSpacing);
            // Below a tenth of the 3 % target the deviations no longer measure the resolution: there the finer
            // profile need only stay below that tenth.
            report("heat against a wall: erf deviation at half the spacing / max(at the spacing, 0.3 %)",
                fine / std::max(coarse, 0.003), true, 1.0, "converging: <= 1");
            heatAtInterface(folder);
        }
        if (runs(QStringLiteral("heatimplicit"))) {
            heatAgainstWall(folder, kHeatCoarseSpacing, 10.0);
            heatOfLiquidAndSolidVolume(folder);
        }
        if (runs(QStringLiteral("air"))) {
            liquidUnderAir(folder);
            heatGivenToAir(folder);
        }
        if (runs(QStringLiteral("snow")))
            snowColumn(folder, false);
        if (runs(QStringLiteral("snowmode")))
            snowColumn(folder, true);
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
