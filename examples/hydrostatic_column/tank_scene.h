#pragma once

// A liquid column at rest in a closed tank, run through the scene handler as a host runs a scene: the main
// liquid on a lattice, gravity, and walls of three layers of boundary particles placed by hand in the base cell
// of a solid (the analytic box solids will sample such walls themselves). Shared by the hydrostatic example and
// its two-dimensional test.

#include "core/buffers/buffer_set.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <QtCore/QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Merix::Examples {

/// A stationary solid whose base cell holds the boundary particles it is given, in object space.
class HandFilledSolid : public Core::SphRigid
{
public:
    explicit HandFilledSolid(Core::PluginFactory* factory)
        : Core::SphRigid(factory)
    { }
    /// The points become the only cell's particles; the world-space positions follow at the next update.
    void fillBaseCell(const std::vector<Math::vec3f>& points)
    {
        setAllowLazySampling(false);
        setRigidType(stationary);
        Core::RigidParticleSubsampling* cell = getUniformSamplingForLevel(0)->getSubsampling(0);
        Core::BufferSet& set = *cell->particles();
        set.resize(points.size());
        Math::vec3f* local = set.getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();
        Math::vec3f* world = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
        unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < points.size(); ++i) {
            local[i] = world[i] = points[i];
            ids[i] = static_cast<unsigned int>(i);
        }
        cell->setSortingConsistentWithCollider(false, false);
        // The placed particles are the sampling: nothing is regenerated over them.
        setDirtyParticleSampling(false);
    }
    // The boundary particles are placed, not sampled from a shape.
    bool rigidTypeSupportsLazySampling() const override { return false; }
};

class HandFilledSolidFactory : public Core::PluginFactory
{
public:
    static constexpr const char* kName = "Hand-filled solid";
    QString pluginName() const override { return QString::fromLatin1(kName); }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Merix examples"); }
    QString pluginHelp() const override { return QStringLiteral("A solid of boundary particles placed by hand."); }
    QString pluginInherits() const override { return QStringLiteral("SphRigid"); }
    QString objectName() const override { return QStringLiteral("Walls"); }
    Core::Constants::ObjectType pluginType() const override { return Core::Constants::ObjectType::ObjectParticleRigid; }
    Core::ObjectType objectType() const override { return Core::CategorySolids; }
    Core::Object* createInstance() override { return new HandFilledSolid(this); }
};

/// The lattice of a tank: `cells` lattice places along x, y (and z in 3D) for the liquid, `layers` wall layers
/// outside them on every side but the top, where the walls rise `wallRise` liquid spacings above the liquid.
struct TankLattice
{
    int cells[3] = { 10, 20, 1 };
    bool threeDimensional = false;
    double spacing = 0.1;
    int layers = 3;
    int wallRise = 4;
    /// A lid of `layers` layers on top instead of open walls.
    bool closed = false;
    /// The liquid's dynamic shear viscosity in Pa·s: a column started on a lattice sloshes for long without it.
    double shearViscosity = 0.0;
    /// The liquid's type as the catalogue names it; another than the main liquid keeps its own rest density.
    const char* liquidType = "Merix Solver";

    /// Height axis: y in 2D (the liquid's plane is z = 0), z in 3D.
    int up() const { return threeDimensional ? 2 : 1; }
    Math::vec3f point(int i, int j, int k) const
    {
        const double h = spacing;
        return Math::vec3f(static_cast<float>((i + 0.5) * h), static_cast<float>((j + 0.5) * h),
            threeDimensional ? static_cast<float>((k + 0.5) * h) : 0.0f);
    }
    std::vector<Math::vec3f> liquid() const
    {
        std::vector<Math::vec3f> out;
        for (int k = 0; k < (threeDimensional ? cells[2] : 1); ++k)
            for (int j = 0; j < cells[1]; ++j)
                for (int i = 0; i < cells[0]; ++i)
                    out.push_back(point(i, j, k));
        return out;
    }
    /// Wall particles at the solid's spacing `s`: `layers` layers outside the inner faces, the first half a spacing
    /// `s` out (the liquid's outer particles lie half a liquid spacing inside the faces).
    std::vector<Math::vec3f> walls(double s) const
    {
        const int a = up();
        const int dims = threeDimensional ? 3 : 2;
        int n[3] = { 0, 0, 0 };
        for (int axis = 0; axis < dims; ++axis)
            n[axis] = static_cast<int>(std::lround(cells[axis] * spacing / s));
        int lo[3] = { 0, 0, 0 };
        int hi[3] = { 1, 1, 1 };
        for (int axis = 0; axis < dims; ++axis) {
            lo[axis] = -layers;
            hi[axis] = n[axis] + layers;
        }
        if (!closed)
            hi[a] = n[a] + static_cast<int>(std::lround(wallRise * spacing / s));
        std::vector<Math::vec3f> out;
        const auto at = [&](int c, int axis) { return axis < dims ? static_cast<float>((c + 0.5) * s) : 0.0f; };
        for (int k = lo[2]; k < hi[2]; ++k)
            for (int j = lo[1]; j < hi[1]; ++j)
                for (int i = lo[0]; i < hi[0]; ++i) {
                    const int c[3] = { i, j, k };
                    // Inside the open column (within the faces) lies no wall particle.
                    bool column = c[a] >= 0 && (!closed || c[a] < n[a]);
                    for (int axis = 0; axis < dims; ++axis)
                        if (axis != a)
                            column = column && c[axis] >= 0 && c[axis] < n[axis];
                    if (!column)
                        out.push_back(Math::vec3f(at(i, 0), at(j, 1), at(k, 2)));
                }
        return out;
    }
    /// How far `p` lies past the walls' inner faces (0 within them, infinite when not finite): the liquid must
    /// stay within [low, high] on each horizontal axis, above the floor's face and below the lid's.
    double penetration(const Math::vec3f& p) const
    {
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            return std::numeric_limits<double>::infinity();
        double depth = 0.0;
        for (int axis = 0; axis < (threeDimensional ? 3 : 2); ++axis) {
            depth = std::max(depth, -static_cast<double>(p[axis]));
            if (closed || axis != up())
                depth = std::max(depth, static_cast<double>(p[axis]) - cells[axis] * spacing);
        }
        return depth;
    }
    /// Whether `p` lies within the inner faces, up to `tolerance`.
    bool inside(const Math::vec3f& p, double tolerance = 1e-6) const { return penetration(p) <= tolerance; }
};

/// The tank's scene, made through the handler's default scene in `folder`.
class TankScene
{
public:
    /// The liquid fills the tank's lattice unless `liquidPoints` are given. With `addSources` the liquid starts
    /// empty: the sources it creates in the scene fill it as the run starts.
    TankScene(const TankLattice& lattice, const QString& folder, std::vector<Math::vec3f> liquidPoints = {},
        const std::function<void(Core::Scene&)>& addSources = {})
        : m_lattice(lattice)
    {
        using namespace Core;
        m_scene = m_handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
        ManagerRoot& root = *m_scene->managerRoot();
        root.registerFactory(*root.simulationManager()->rigidManager(), new HandFilledSolidFactory);

        m_liquid = dynamic_cast<SphLiquidSolver*>(m_scene->createObject(
            QString::fromLatin1(lattice.liquidType), QStringLiteral("Water"), Constants::InitMode::New, 0));
        m_walls = dynamic_cast<HandFilledSolid*>(
            m_scene->createObject(QString::fromLatin1(HandFilledSolidFactory::kName), {}, Constants::InitMode::New, 0));
        // The default scene may bring a gravity of its own: that one is used, a second would add to it.
        Gravity* gravity = nullptr;
        for (const auto& entry : m_scene->nodes())
            if (!gravity)
                gravity = dynamic_cast<Gravity*>(entry.second);
        if (!gravity)
            gravity = dynamic_cast<Gravity*>(
                m_scene->createObject(QStringLiteral("Gravity"), {}, Constants::InitMode::New, 0));
        if (!m_liquid || !m_walls || !gravity)
            throw std::runtime_error("The tank's objects could not be created.");

        m_liquid->setSolverDimension(
            lattice.threeDimensional ? ParticleSolver::ThreeDimensional : ParticleSolver::TwoDimensional);
        m_liquid->setSpacing(lattice.spacing);
        if (dynamic_cast<MerixSolver*>(m_liquid))
            m_liquid->setRestDensity(1000.0);
        m_liquid->setDynamicShearViscosity(lattice.shearViscosity);
        Math::vec3d g(0.0, 0.0, 0.0);
        g[lattice.up()] = -9.81;
        gravity->setGravity(g);
        // A new object is connected to the scene's objects by default; only missing links are made here.
        if (m_liquid->forceFieldInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&gravity->forceFieldOutputSlot(), &m_liquid->forceFieldInputSlot());
        if (m_walls->particleSpacingInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(
                &m_liquid->particleSpacingOutputSlot(), &m_walls->particleSpacingInputSlot());
        // The walls are placed at the spacing the solid took from the liquid.
        m_walls->fillBaseCell(lattice.walls(m_walls->spacing()));

        if (addSources) {
            addSources(*m_scene);
        } else {
            BufferSet batch;
            BufferSet::TypedBufferRef<Math::vec3f> position;
            batch.addUniqueBuffer<Math::vec3f>("Position", true, &position, Math::vec3f(0.0f, 0.0f, 0.0f));
            const std::vector<Math::vec3f> points = liquidPoints.empty() ? lattice.liquid() : std::move(liquidPoints);
            batch.resize(points.size());
            for (std::size_t i = 0; i < points.size(); ++i)
                position[i] = points[i];
            m_liquid->addParticles(batch, false);
        }

        SceneState& state = m_scene->sceneState();
        state.m_isSimulating = true;
        state.m_isRunning = true;
        m_handler.prepareCurrentSceneForSimulation(true);
        m_startCount = m_liquid->getNumParticles();
    }
    ~TankScene() { m_handler.finishSimulation(); }
    TankScene(const TankScene&) = delete;
    TankScene& operator=(const TankScene&) = delete;

    /// Main-loop steps until the scene time reaches `seconds`; `afterStep` sees the scene after each.
    template <class F>
    int runUntil(double seconds, F&& afterStep)
    {
        int steps = 0;
        while (m_scene->sceneState().m_time < seconds - 1e-9) {
            m_handler.updateSimAndSynchronizeSceneState(true, {});
            ++steps;
            afterStep();
        }
        return steps;
    }

    /// Liquid particles further than `tolerance` past the walls' inner faces (or not finite).
    std::size_t leaked(double tolerance = 1e-6) const
    {
        const Core::BufferSet& set = *m_liquid->particlesConst();
        const Math::vec3f* x = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
        std::size_t count = 0;
        for (std::size_t i = 0; i < set.numItems(); ++i)
            count += m_lattice.inside(x[i], tolerance) ? 0 : 1;
        return count;
    }
    /// The largest distance of a liquid particle past the walls' inner faces.
    double deepestPenetration() const
    {
        const Core::BufferSet& set = *m_liquid->particlesConst();
        const Math::vec3f* x = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
        double deepest = 0.0;
        for (std::size_t i = 0; i < set.numItems(); ++i)
            deepest = std::max(deepest, m_lattice.penetration(x[i]));
        return deepest;
    }

    /// Mean "Pressure" of each pair of layers below the top pair, beside ρ0·g·d at the pair's mean height, d measured
    /// from half a spacing above the top layer's mean height. Layers are the particles ranked by height, as many
    /// in each as the lattice holds, so that a column that settled lower is still split layer by layer.
    struct PairPressure
    {
        double mean;
        double expected;
    };
    std::vector<PairPressure> pairPressures() const
    {
        const Core::BufferSet& set = *m_liquid->particlesConst();
        const Math::vec3f* x = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
        const float* p = set.getTypedBuffer<float>("Pressure")->typedData();
        const int a = m_lattice.up();
        const std::size_t perLayer = m_lattice.liquid().size() / static_cast<std::size_t>(m_lattice.cells[a]);
        std::vector<std::size_t> order(set.numItems());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [x, a](std::size_t l, std::size_t r) { return x[l][a] < x[r][a]; });
        const std::size_t layers = perLayer ? order.size() / perLayer : 0;
        if (layers < 2)
            return {};
        const auto meanOf = [&](std::size_t first, std::size_t count, auto value) {
            double sum = 0.0;
            for (std::size_t k = first; k < first + count; ++k)
                sum += value(order[k]);
            return sum / static_cast<double>(count);
        };
        const auto height = [x, a](std::size_t i) { return double(x[i][a]); };
        const double surface = meanOf((layers - 1) * perLayer, perLayer, height) + 0.5 * m_lattice.spacing;
        std::vector<PairPressure> out;
        for (std::size_t pair = 0; 2 * pair + 3 < layers; ++pair) {
            const std::size_t first = 2 * pair * perLayer;
            const double depth = surface - meanOf(first, 2 * perLayer, height);
            out.push_back(
                { meanOf(first, 2 * perLayer, [p](std::size_t i) { return double(p[i]); }), 1000.0 * 9.81 * depth });
        }
        return out;
    }
    /// The pair pressures of several steps averaged: single values carry sound waves of a percent or two.
    class PairPressureAverage
    {
    public:
        void add(const std::vector<PairPressure>& pairs)
        {
            m_sums.resize(pairs.size(), { 0.0, 0.0 });
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                m_sums[k].mean += pairs[k].mean;
                m_sums[k].expected += pairs[k].expected;
            }
            ++m_samples;
        }
        std::vector<PairPressure> means() const
        {
            std::vector<PairPressure> out = m_sums;
            for (PairPressure& pair : out) {
                pair.mean /= m_samples;
                pair.expected /= m_samples;
            }
            return out;
        }
        /// The largest |mean − expected| / expected of the averages; 1 before any pair was added.
        double largestError() const
        {
            double worst = m_sums.empty() ? 1.0 : 0.0;
            for (const PairPressure& sum : m_sums)
                worst = std::max(worst, std::abs(sum.mean - sum.expected) / sum.expected);
            return worst;
        }

    private:
        std::vector<PairPressure> m_sums;
        int m_samples = 0;
    };
    /// The largest |mean − expected| / expected over the pairs.
    double largestPairError() const
    {
        double worst = 0.0;
        for (const PairPressure& pair : pairPressures())
            worst = std::max(worst, std::abs(pair.mean - pair.expected) / pair.expected);
        return worst;
    }

    Core::Scene& scene() { return *m_scene; }
    /// The main liquid; std::bad_cast for a liquid of another type.
    Core::MerixSolver& liquid() { return dynamic_cast<Core::MerixSolver&>(*m_liquid); }
    Core::SphLiquidSolver& fluid() { return *m_liquid; }
    HandFilledSolid& walls() { return *m_walls; }
    Core::SceneHandler& handler() { return m_handler; }
    std::size_t startCount() const { return m_startCount; }

private:
    TankLattice m_lattice;
    Core::SceneHandler m_handler;
    Core::Scene* m_scene = nullptr;
    Core::SphLiquidSolver* m_liquid = nullptr;
    HandFilledSolid* m_walls = nullptr;
    std::size_t m_startCount = 0;
};

} // namespace Merix::Examples
