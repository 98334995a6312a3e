// Shared by the validation program's cases: the figures beside their targets, the run of a case through a scene
// handler, the energy watch and the integrity figures every case reports.
#pragma once

#include "core/buffers/buffer_set.h"
#include "core/domains/box_domain.h"
#include "core/domains/maximum_velocity_condition.h"
#include "core/fields/acceleration_field.h"
#include "core/fields/drag_force.h"
#include "core/fields/gravity.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/spatial.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/op_list.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/sensors/distance_sensor.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/volume_sensor.h"
#include "core/solids/sph_box.h"
#include "core/solids/sph_cuboid.h"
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

namespace Validation {

using namespace Merix;
using Math::vec3d;
using Math::vec3f;

constexpr double kGravity = 9.81;
/// One degree in radians.
constexpr double kDegree = 3.14159265358979323846 / 180.0;
/// Wall-clock seconds a case may take ("--budget=SECONDS").
extern double g_wallBudget;
/// Liquid settings that differ from the defaults ("--liquid=PROPERTY=VALUE", repeatable): for trying what changes a
/// figure.
extern std::vector<std::pair<QByteArray, QString>> g_liquidSettings;
extern std::vector<std::pair<QByteArray, QString>> g_tankSettings;
/// Spacings of gap between the dam's column and the tank's back wall and floor ("--dam-gap=SPACINGS").
extern double g_damGap;
constexpr double kRestDensity = 1000.0;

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

extern std::vector<Figure> g_figures;

void report(const std::string& name, double value, bool atMost, double target, const std::string& reference);
/// A figure printed for information beside its source, without a target.
void inform(const std::string& name, double value, const std::string& reference);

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
    /// The tank and the block turned by this many degrees about the vertical through the floor's centre (their
    /// walls off the world's axes); where the particles are is then read in the tank's own frame.
    double turn = 0.0;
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
    CaseRun(const CaseSetup& setup, const QString& folder);
    ~CaseRun();
    CaseRun(const CaseRun&) = delete;
    CaseRun& operator=(const CaseRun&) = delete;

    /// One step through the scene handler; then where every particle is, by its ID.
    void step();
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
    /// Particles the count lost: its largest change from the start in a case whose block is filled once, the
    /// particles that went missing between two steps in a case whose count only grows.
    std::size_t lost() const { return m_lost + m_dropped; }
    /// Where a particle was found leaving the tank, and when (a negative time while none was).
    struct Exit
    {
        double time = -1.0;
        vec3f position { 0.0f, 0.0f, 0.0f };
        /// The height at which it crossed a side wall's plane, NaN for one that left the planes' box elsewhere.
        float planeCrossing = std::numeric_limits<float>::quiet_NaN();
    };
    /// Particles that left the tank through a wall or the floor (more than a quarter spacing past an inner face,
    /// having crossed both a side wall's plane and the face a quarter spacing out below the walls' top less a
    /// quarter spacing), or whose position is not finite: a fault in every case.
    std::size_t throughWalls() const { return m_throughWalls; }
    /// Particles that left the tank over its walls: a Box is open at the top.
    std::size_t overTop() const { return m_overTop; }
    const Exit& firstThroughWall() const { return m_firstThroughWall; }
    const Exit& firstOverTop() const { return m_firstOverTop; }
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
    /// The particles' mean position and mean velocity.
    vec3d meanPosition() const { return mean(positions()); }
    vec3d meanVelocity() const { return mean(velocities()); }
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
    /// Within the tank's inner faces, or less than a quarter spacing past them (above the walls' top too), and
    /// finite.
    /// A position in the tank's own frame (the case's turn about the vertical undone).
    vec3f inTank(const vec3f& x) const
    {
        const double c = std::cos(m_setup.turn * kDegree);
        const double s = std::sin(m_setup.turn * kDegree);
        return vec3f(static_cast<float>(c * x[0] - s * x[2]), x[1], static_cast<float>(s * x[0] + c * x[2]));
    }
    bool inside(const vec3f& p) const
    {
        const double tolerance = 0.25 * m_setup.spacing;
        const double hx = 0.5 * m_setup.tank[0] + tolerance;
        const double hz = 0.5 * m_setup.tank[2] + tolerance;
        const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        return finite && std::abs(p[0]) <= hx && p[1] >= -tolerance && (m_setup.twoDimensional || std::abs(p[2]) <= hz);
    }

private:
    vec3d mean(const vec3f* values) const
    {
        vec3d sum(0.0, 0.0, 0.0);
        for (std::size_t i = 0; i < count(); ++i)
            for (int k = 0; k < 3; ++k)
                sum[k] += values[i][k];
        for (int k = 0; k < 3; ++k)
            sum[k] /= static_cast<double>(std::max<std::size_t>(count(), 1));
        return sum;
    }
    enum class Fate : unsigned char { Inside, OverTop, ThroughWall };
    /// Marks the particles that left the tank since the last step, each once, by how it left.
    void watchParticles();
    /// Within the side walls' planes (their particles' plane), without a tolerance; finite.
    bool withinWallPlanes(const vec3f& p) const
    {
        const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        return finite && std::abs(p[0]) <= 0.5 * m_setup.tank[0]
            && (m_setup.twoDimensional || std::abs(p[2]) <= 0.5 * m_setup.tank[2]);
    }
    /// The height at which the step from `before` to `now` first crosses a side face `beyond` past a wall's plane.
    double crossingHeight(const vec3f& before, const vec3f& now, double beyond) const;
    /// Whether a particle that moved from `before` (inside the tank) to `now` (outside it) went over the walls'
    /// rim: it crossed the walls' plane (`planeCrossing`, the height where it last did, NaN while unknown) or the
    /// face a quarter spacing out above their top less a quarter spacing.
    bool leftOverTop(const vec3f& before, const vec3f& now, float planeCrossing) const;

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
    /// The largest change of the count from the start of a case whose block is filled once.
    std::size_t m_lost = 0;
    double m_startPotential = 0.0;
    double m_startTop = 0.0;
    int m_steps = 0;
    double m_nextProgress = 0.1;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    /// By particle ID: how it left the tank, where it was after the last step, and the height at which it last
    /// crossed a side wall's plane outwards (NaN while within the planes). A particle that went over the rim may
    /// fall down the wall's outside within the quarter spacing the walls' faces allow and leave that only below
    /// the top: where it crossed the plane tells it from one that went through.
    std::vector<Fate> m_fates;
    std::vector<vec3f> m_lastPositions;
    std::vector<float> m_planeCrossings;
    std::size_t m_throughWalls = 0;
    std::size_t m_overTop = 0;
    Exit m_firstThroughWall;
    Exit m_firstOverTop;
};

/// Tracks the total energy frame by frame: the largest growth between two frames, as a fraction of the start.
class EnergyWatch
{
public:
    /// `solids`, when given, adds the energy of what moves in the liquid (its solids) to the liquid's.
    explicit EnergyWatch(const CaseRun& run, std::function<double()> solids = {})
        : m_solids(std::move(solids))
        , m_start(energy(run))
        , m_previous(m_start)
    { }
    void sample(const CaseRun& run, double frameLength)
    {
        const int frame = static_cast<int>(std::floor(run.time() / frameLength + 1e-9));
        if (frame == m_frame)
            return;
        m_frame = frame;
        const double now = energy(run);
        m_largestGrowth = std::max(m_largestGrowth, (now - m_previous) / m_start);
        m_previous = now;
    }
    double largestGrowth() const { return m_largestGrowth; }

private:
    double energy(const CaseRun& run) const
    {
        return run.kineticEnergy() + run.potentialEnergy() + (m_solids ? m_solids() : 0.0);
    }

    std::function<double()> m_solids;
    double m_start;
    double m_previous;
    int m_frame = 0;
    double m_largestGrowth = 0.0;
};

constexpr double kFrameLength = 1.0 / 50.0;

void reportIntegrity(CaseRun& run, const std::string& name);

/// The latest value of the statistic `name` of type `type` of `solver`; NaN before the first.
double latestStatistic(
    const Core::SphLiquidSolver& solver, const std::string& name, const Core::StatisticTypeInfoInterface& type);

// The cases, by group.
void restingColumn(const QString& folder, bool flush, bool twoDimensional);
void restingColumnAtSteps(const QString& folder);
void sensorOnFloor(const QString& folder);
void droppedBlock(const QString& folder);
void heightOverSettledPool(const QString& folder);
void planeAcrossSettledTank(const QString& folder);
void channelFlow(const QString& folder);
void snowColumn(const QString& folder, bool kicked);
void softSnowDrop(const QString& folder, double drop, int threads);
void fieldBoxReach(const QString& folder);

/// Sets every gravity of the scene to zero.
void withoutGravity(Core::Scene& scene);

/// Solids in motion: a vortex on a solid, friction on a slope, a floating cube's heave, a sinking sphere.
void solidMotionCases(const QString& folder);
void solidContactCases(const QString& folder);
/// Two starts of the closing gap's ten at 1 m/s ("solids"), at which the liquid shot out of the gap meets the wall
/// at over a quarter spacing a step and the step's set-down in front of the face keeps it in: -0.080 m at 1 thread
/// and -0.085 m at 2 (without the set-down, each puts a particle through the wall). For the test suite.
void closingGapStarts(const QString& folder);

/// Solids in resting liquid against hydrostatics: a fixed cube's and the tank's loads, floating drafts, a heavy cube
/// landing on a closed tank's floor.
void solidLoadCases(const QString& folder);
/// Lets the case's volume source fill its block around `solid` alone (the solid left empty, the tank's walls not
/// cut out).
void leaveOutOfBlock(Core::Scene& scene, Core::SphRigid& solid);

/// The heat cases' liquid: at rest (held in place, without gravity and cohesion), so that only conduction moves heat; a
/// conductor far better than water (the diffusivity α = kHeatDiffusivity), so that the front moves ten coarse
/// spacings within a few hundred steps.
constexpr double kHeatCoarseSpacing = 0.02;
constexpr double kHeatDiffusivity = 0.0125;
double heatAgainstWall(const QString& folder, double spacing, double stepFactor = 0.0);
void heatAtInterface(const QString& folder);
void heatOfLiquidAndSolidVolume(const QString& folder);
void liquidUnderAir(const QString& folder);
void heatGivenToAir(const QString& folder);
// Helpers of the heat cases that the air and source cases share.
void withoutGravity(Core::Scene& scene);

void conductingLiquid(Core::SphLiquidSolver& liquid, double conductivityFactor, double temperature);
Core::Air& airOverTank(Core::Scene& scene, Core::SphLiquidSolver& liquid, const vec3d& tank);
CaseSetup blockUnderAir(const std::string& name, double s, double centreHeight);
void evaporationAgainstFormula(const QString& folder);
void heatWithAirSwitchedOnAndOff(const QString& folder);
void sourceRates(const QString& folder);

struct FrontRun
{
    std::string label;
    std::vector<double> T;
    std::vector<double> Z;
    Core::Color32 color;
    /// The release delay fitted to the table, the mean error after it and without it, in a.
    double delay = 0.0;
    double meanError = 0.0;
    double unshiftedError = 0.0;
};
FrontRun damBreak(const QString& folder, bool twoDimensional, int across, bool full, Core::Color32 color);
bool plotFronts(const std::vector<FrontRun>& fronts, const QString& path);

/// The settings' capabilities (capability_cases.cpp): their groups, and the cases of those that `runs` selects.
extern const QStringList kCapabilityGroups;
void capabilityCases(const QString& folder, const std::function<bool(const QString&)>& runs);

} // namespace Validation
