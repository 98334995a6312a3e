// The colours of a solid's boundary particles: the quantity, legend and range of each colouring mode, the mesh
// sensors that colour instead, the mesh-colouring state with its collider use, the legend rule and the spacing
// factor of mesh colouring.

#include "common/expect_critical.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/node.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/particles/particle_provider_impl.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid_coloring.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "core/units/unit_types.h"
#include "core/utility/aabb.h"
#include "solvers/sph_engine_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3d;
using Math::vec3f;

constexpr float kLargestFloat = std::numeric_limits<float>::max();

/// A solid whose single cell holds one particle per given volume scale, shown, with the default mapper.
class ColoredSolid
{
public:
    explicit ColoredSolid(const std::vector<float>& volumeScales)
    {
        solid.setAllowLazySampling(false);
        solid.setShowParticles(true);
        cell = solid.singularSubsampling(true);
        BufferSet& set = *cell->particles();
        set.resize(volumeScales.size());
        float* scales = set.getTypedBuffer<float>("VolumeScaleFactor")->typedData();
        vec3f* positions = set.getTypedBuffer<vec3f>("Position")->typedData();
        for (std::size_t i = 0; i < volumeScales.size(); ++i) {
            scales[i] = volumeScales[i];
            positions[i] = vec3f(static_cast<float>(i), 0.0f, 0.0f);
        }
    }

    /// Enables the float column `name` (made when missing) and fills it with `values`.
    void fill(const std::string& name, const std::vector<float>& values)
    {
        BufferSet& set = *cell->particles();
        if (!set.findBuffer(name))
            set.addDisabledUniqueBuffer<float>(name, false);
        BufferSet::AbstractBuffer* column = set.findBuffer(name);
        set.setBufferEnabled(column, true);
        float* items = set.getTypedBuffer<float>(name)->typedData();
        for (std::size_t i = 0; i < values.size(); ++i)
            items[i] = values[i];
    }

    std::vector<Color32> colors() const
    {
        const Color32* items = cell->particles()->getTypedBuffer<Color32>("Color")->typedData();
        return std::vector<Color32>(items, items + cell->getNumParticles());
    }
    float rangeMin() const { return static_cast<float>(solid.getColorMapper().m_keys.front().m_value); }
    float rangeMax() const { return static_cast<float>(solid.getColorMapper().m_keys.back().m_value); }

    /// Every particle's colour is the mapper's colour of its expected value.
    void expectColorsOf(const std::vector<float>& values, const std::string& what) const
    {
        const std::vector<Color32> got = colors();
        ASSERT_EQ(got.size(), values.size()) << what;
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(got[i], solid.getColorMapper().interpolateColor(values[i])) << what << " particle " << i;
    }

    SphRigid solid;
    RigidParticleSubsampling* cell = nullptr;
};

/// A node on a solid's "TriangleMesh" output that may ask to colour the solid's mesh; it counts its colourings
/// and writes its own colour into the mesh colour, as the wetting sensor does.
class FakeMeshSensor : public Node, public MeshSensorInterface
{
public:
    FakeMeshSensor(bool asks, int priority)
        : m_asks(asks)
        , m_priority(priority)
    { }
    ~FakeMeshSensor() override { m_input.deleteAllConnections(false); }

    void attach(SphRigid& solid) { ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &m_input); }
    bool enableMeshColoring() const override { return m_asks; }
    void colorizeRigidParticles(SphRigid* solid) override
    {
        ++colorings;
        solid->setMeshColor(Color32(1, 2, 3, 4));
    }
    bool compatibleWith(MeshSensorInterface*) const override { return true; }
    int getVisualizationPriority() const override { return m_priority; }

    bool m_asks;
    int m_priority;
    int colorings = 0;

private:
    TriangleMeshSlot::Input m_input { this, this };
};

TEST(SphRigidColoring, EachModeGivesItsLabelUnitRangeAndValues)
{
    const Units::Unit plain = Units::Unit::dimensionless();
    const Units::Unit speed = Units::Unit(units::velocity::meters_per_second {});
    const Units::Unit celsius = Units::Unit(units::temperature::celsius {});
    const Units::Unit heatFlux = Units::Unit(Units::Types::WattsPerSquareMeter {});
    using Type = ThermoEnums::ThermodynamicSystemType;
    struct Case
    {
        const char* what;
        ParticleRigid::ParticleColoring mode;
        std::function<void(ColoredSolid&)> setup;
        QString label;
        Units::Unit unit;
        float min;
        float max;
        std::vector<float> values;
    };
    // Four particles of volume scales 0.5, 1, 2 and 4.
    const std::vector<Case> cases = {
        { "number density", ParticleRigid::NumberDensityBased, {}, QStringLiteral("Number Density"), plain, 0.25f, 2.0f,
            { 2.0f, 1.0f, 0.5f, 0.25f } },
        { "mass", ParticleRigid::MassContributionBased, [](ColoredSolid& s) { s.solid.setDensity(1000.0); },
            QStringLiteral("Mass Scale"), plain, 500.0f, 4000.0f, { 500.0f, 1000.0f, 2000.0f, 4000.0f } },
        { "memory", ParticleRigid::MemoryLocationBased, {}, QStringLiteral("Memory Location"), plain, 0.0f, 4.0f,
            { 0.0f, 1.0f, 2.0f, 3.0f } },
        { "solid motion", ParticleRigid::VelocityBased,
            [](ColoredSolid& s) { s.solid.setLinearVelocity(vec3d(3.0, 4.0, 0.0)); }, QStringLiteral("Velocity"), speed,
            5.0f, 5.0f, { 5.0f, 5.0f, 5.0f, 5.0f } },
        { "own velocities", ParticleRigid::VelocityBased,
            [](ColoredSolid& s) {
                s.solid.setLinearVelocity(vec3d(100.0, 0.0, 0.0));
                s.solid.setUseParticleVelocities(true);
                s.cell->registerVelocityBufferUser();
                vec3f* v = s.cell->particles()->getTypedBuffer<vec3f>("Velocity")->typedData();
                v[0] = vec3f(0.0f, 0.0f, 1.0f);
                v[1] = vec3f(3.0f, 0.0f, 4.0f);
                v[2] = vec3f(0.0f, -2.0f, 0.0f);
                v[3] = vec3f(0.0f, 0.0f, 0.0f);
            },
            QStringLiteral("Velocity"), speed, 0.0f, 5.0f, { 1.0f, 5.0f, 2.0f, 0.0f } },
        { "uniform temperature", ParticleRigid::ThermalBoundaryTypeBased,
            [](ColoredSolid& s) { s.solid.setThermodynamicSystemType(Type::ConstantTemperature); },
            QStringLiteral("Temperature"), celsius, 25.0f, 25.0f, { 25.0f, 25.0f, 25.0f, 25.0f } },
        { "uniform heat flux", ParticleRigid::ThermalBoundaryTypeBased,
            [](ColoredSolid& s) { s.solid.setThermodynamicSystemType(Type::ConstantHeatflux); },
            QStringLiteral("Heat flux"), heatFlux, 0.0f, 0.0f, { 0.0f, 0.0f, 0.0f, 0.0f } },
        { "temperature column", ParticleRigid::ThermalBoundaryTypeBased,
            [](ColoredSolid& s) {
                s.solid.setThermodynamicSystemType(Type::ConstantTemperature);
                s.fill("temperature", { 30.0f, 10.0f, 20.0f, 40.0f });
            },
            QStringLiteral("Temperature"), celsius, 10.0f, 40.0f, { 30.0f, 10.0f, 20.0f, 40.0f } },
        { "heat-flux column", ParticleRigid::ThermalBoundaryTypeBased,
            [](ColoredSolid& s) {
                s.solid.setThermodynamicSystemType(Type::ConstantHeatflux);
                s.fill("Heat flux", { -5.0f, 5.0f, 0.0f, 1.0f });
            },
            QStringLiteral("Heat flux"), heatFlux, -5.0f, 5.0f, { -5.0f, 5.0f, 0.0f, 1.0f } },
        { "no film", ParticleRigid::WettingFilmBased,
            [](ColoredSolid& s) {
                s.fill("FilmMasses", { 1.0f, 2.0f, 3.0f, 4.0f });
            },
            QStringLiteral("Wetting Film"), plain, 0.0f, 0.0f, { 0.0f, 0.0f, 0.0f, 0.0f } },
        // Capacities 0.35, 0.7, 1.4 and 2.8: the first two are below one particle's film and scale the mass.
        { "film", ParticleRigid::WettingFilmBased,
            [](ColoredSolid& s) {
                s.solid.setFilmMax(0.5);
                s.fill("FilmMasses", { 0.7f, 1.4f, 2.8f, 0.1f });
            },
            QStringLiteral("Wetting Film"), plain, 0.1f, 2.8f, { 2.0f, 2.0f, 2.8f, 0.1f } },
        { "film not stored yet", ParticleRigid::WettingFilmBased, [](ColoredSolid& s) { s.solid.setFilmMax(0.5); },
            QStringLiteral("Wetting Film"), plain, 0.0f, 0.0f, { 0.0f, 0.0f, 0.0f, 0.0f } },
    };
    for (const Case& c : cases) {
        ColoredSolid s({ 0.5f, 1.0f, 2.0f, 4.0f });
        if (c.setup)
            c.setup(s);
        s.solid.setColoring(c.mode);
        s.solid.clearStatisticsSnapshot();
        s.solid.colorizeParticles();
        EXPECT_EQ(s.solid.getColorGradientLabel(), c.label) << c.what;
        EXPECT_TRUE(s.solid.getColorGradientUnit() == c.unit) << c.what;
        EXPECT_NEAR(s.rangeMin(), c.min, 1e-5f) << c.what;
        EXPECT_NEAR(s.rangeMax(), c.max, 1e-4f) << c.what;
        s.expectColorsOf(c.values, c.what);
        EXPECT_TRUE(s.solid.isStatisticsChanged()) << c.what;
        EXPECT_EQ(s.solid.meshColor(), s.solid.color()) << c.what;
    }
}

TEST(SphRigidColoring, AThermalTypeWithoutBoundaryValueKeepsColoursAndLabel)
{
    ColoredSolid s({ 1.0f, 1.0f });
    s.solid.setColoring(ParticleRigid::VelocityBased);
    s.solid.setLinearVelocity(vec3d(0.0, 2.0, 0.0));
    s.solid.colorizeParticles();
    const std::vector<Color32> before = s.colors();
    s.solid.setColoring(ParticleRigid::ThermalBoundaryTypeBased);
    s.solid.clearStatisticsSnapshot();
    s.solid.colorizeParticles();
    EXPECT_TRUE(s.solid.isStatisticsChanged());
    EXPECT_EQ(s.solid.getColorGradientLabel(), QStringLiteral("Velocity"));
    EXPECT_TRUE(s.solid.getColorGradientUnit() == Units::Unit::dimensionless());
    EXPECT_FLOAT_EQ(s.rangeMax(), 2.0f);
    EXPECT_EQ(s.colors(), before);
}

TEST(SphRigidColoring, ThousandParticlesAreNumberedFromZeroToOnePastTheLast)
{
    ColoredSolid s(std::vector<float>(1000, 1.0f));
    s.solid.setColoring(ParticleRigid::MemoryLocationBased);
    s.solid.colorizeParticles();
    EXPECT_EQ(s.rangeMin(), 0.0f);
    EXPECT_EQ(s.rangeMax(), 1000.0f);
    std::vector<float> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i);
    s.expectColorsOf(values, "memory location");
}

TEST(SphRigidColoring, WithDynamicSamplingTheMemoryLocationIsTheCellIndex)
{
    SphRigid solid;
    solid.setShowParticles(true);
    ASSERT_TRUE(solid.usesLazySampling());
    RigidParticleSubsampling* first = solid.getSubsampling(0);
    first->particles()->resize(3);
    RigidParticleSubsampling* second = solid.createSubsampling();
    second->particles()->resize(2);
    const AABB region(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));
    first->setSamplingRegion(1, region, 1.0f);
    second->setSamplingRegion(0, region, 1.0f);
    solid.setColoring(ParticleRigid::MemoryLocationBased);
    solid.colorizeParticles();
    const ColorMapper& mapper = solid.getColorMapper();
    EXPECT_EQ(mapper.m_keys.back().m_value, 2.0) << "one past the last cell slot";
    for (const auto& [cell, index] : { std::pair { first, 1.0 }, std::pair { second, 0.0 } }) {
        const Color32* colors = cell->particles()->getTypedBuffer<Color32>("Color")->typedData();
        for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
            EXPECT_EQ(colors[i], mapper.interpolateColor(index)) << "cell " << index << " particle " << i;
    }
}

TEST(SphRigidColoring, RigidNeighboursCountOnlyStoredGroupsOfMaskedSolidCells)
{
    Merix::Test::NeighborPoolScope pools;
    ColoredSolid s({ 1.0f, 1.0f, 1.0f, 1.0f });
    SphRigid other;
    RigidParticleSubsampling* solidCell = other.getSubsampling(0);
    RigidParticleSubsampling unmasked(&other);
    unmasked.setObjectMask(0);
    RigidParticleSubsampling fluidLike(&other); // a masked object in the liquids' part of the list

    // Particle 0: 2 liquid neighbours, 3 in a solid's cell, 5 in an unmasked one; particle 1: no solid group;
    // particles 2 and 3 have no stored records.
    std::vector<NeighborIndices>& own = s.cell->m_ownNeighbors;
    std::vector<ExternalNeighborInfo>& external = s.cell->m_externalNeighbors;
    own.assign(2, kEmptyNeighborIndices);
    external.assign(2, kEmptyExternalNeighborInfo);
    const auto group = [](ExternalNeighborInfo& list, const ParticleColliderInterface* object, bool rigid, int n) {
        list.openGroup(object, rigid);
        for (int k = 0; k < n; ++k)
            list.append(static_cast<std::uint32_t>(k));
    };
    group(external[0], &fluidLike, false, 2);
    group(external[0], solidCell, true, 3);
    group(external[0], &unmasked, true, 5);
    own[0].finalizeNeighbors(&external[0]);
    group(external[1], &fluidLike, false, 4);
    own[1].finalizeNeighbors(&external[1]);

    s.solid.setColoring(ParticleRigid::RigidNeighborhoodBased);
    s.solid.colorizeParticles();
    EXPECT_EQ(s.solid.getColorGradientLabel(), QStringLiteral("Rigid Neighbors"));
    EXPECT_EQ(s.rangeMin(), 0.0f);
    EXPECT_EQ(s.rangeMax(), 3.0f);
    s.expectColorsOf({ 3.0f, 0.0f, 0.0f, 0.0f }, "rigid neighbours");
}

TEST(SphRigidColoring, WithoutAutomaticRangeTheKeysStayButTheLabelFollowsTheMode)
{
    ColoredSolid s({ 0.5f, 4.0f });
    s.solid.setAutomaticRange(false);
    s.solid.setMinColoringRange(-1.0);
    s.solid.setMidColoringRange(0.0);
    s.solid.setMaxColoringRange(1.0);
    s.solid.setColoring(ParticleRigid::NumberDensityBased);
    s.solid.colorizeParticles();
    EXPECT_EQ(s.solid.getColorGradientLabel(), QStringLiteral("Number Density"));
    EXPECT_EQ(s.rangeMin(), -1.0f);
    EXPECT_EQ(s.rangeMax(), 1.0f);
    s.expectColorsOf({ 2.0f, 0.25f }, "fixed range");
}

TEST(SphRigidColoring, HiddenOrEmptySolidsColourNothing)
{
    {
        SphRigid empty;
        empty.setAllowLazySampling(false);
        empty.setShowParticles(true);
        empty.setColor(Color32(9, 8, 7, 6));
        empty.setColoring(ParticleRigid::MemoryLocationBased);
        empty.clearStatisticsSnapshot();
        empty.colorizeParticles();
        EXPECT_EQ(empty.meshColor(), Color32(9, 8, 7, 6));
        EXPECT_FALSE(empty.isStatisticsChanged());
        EXPECT_EQ(empty.getColorGradientLabel(), QString());
    }
    // "hasMeshColoring" alone does not colour the mesh while "coloring" is "None": hidden particles stay as
    // they are.
    ColoredSolid s({ 1.0f, 2.0f });
    s.solid.setShowParticles(false);
    s.solid.setHasMeshColoring(true);
    EXPECT_FALSE(s.solid.enableMeshColoring());
    s.solid.colorizeParticles();
    EXPECT_EQ(s.colors(), std::vector<Color32>(2, Color32(0, 0, 0, 0)));
    // With a mode the mesh takes the colours although the particles are hidden.
    s.solid.setColoring(ParticleRigid::MemoryLocationBased);
    EXPECT_TRUE(s.solid.enableMeshColoring());
    s.solid.colorizeParticles();
    EXPECT_EQ(s.solid.getColorGradientLabel(), QStringLiteral("Memory Location"));
}

TEST(SphRigidColoring, TheFirstAskingSensorOfTheHighestPriorityColoursInstead)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<bool, int>> sensors; // (asks, priority) in connection order
        int chosen; // -1: the solid colours itself
    };
    const std::vector<Case> cases = {
        { "tie goes to the earlier connection", { { true, 1 }, { true, 3 }, { true, 3 } }, 1 },
        { "a sensor that does not ask is passed over", { { false, 9 }, { true, 0 } }, 1 },
        { "a negative priority is never chosen", { { true, -1 } }, -1 },
    };
    for (const Case& c : cases) {
        ColoredSolid s({ 1.0f, 2.0f });
        s.solid.setColoring(ParticleRigid::MemoryLocationBased);
        std::vector<std::unique_ptr<FakeMeshSensor>> sensors;
        for (const auto& [asks, priority] : c.sensors) {
            sensors.push_back(std::make_unique<FakeMeshSensor>(asks, priority));
            sensors.back()->attach(s.solid);
        }
        EXPECT_TRUE(s.solid.enableMeshColoring()) << c.what;
        EXPECT_TRUE(s.solid.meshColoringFromSensor()) << c.what;
        s.solid.clearStatisticsSnapshot();
        s.solid.colorizeParticles();
        for (std::size_t k = 0; k < sensors.size(); ++k)
            EXPECT_EQ(sensors[k]->colorings, static_cast<int>(k) == c.chosen ? 1 : 0) << c.what << " sensor " << k;
        if (c.chosen >= 0) {
            EXPECT_EQ(s.solid.meshColor(), Color32(1, 2, 3, 4)) << c.what;
            EXPECT_FALSE(s.solid.isStatisticsChanged()) << c.what;
            EXPECT_EQ(s.solid.getColorGradientLabel(), QString()) << c.what;
        } else {
            EXPECT_EQ(s.solid.getColorGradientLabel(), QStringLiteral("Memory Location")) << c.what;
        }
    }
}

TEST(SphRigidColoring, MeshColouringHoldsOneColliderUseWhileItIsOn)
{
    SphRigid solid;
    EXPECT_FALSE(solid.enableMeshColoring());
    struct Step
    {
        const char* what;
        std::function<void()> act;
        bool active;
        bool fromSensor;
        int uses;
    };
    FakeMeshSensor sensor(true, 0);
    const std::vector<Step> steps = {
        { "switched on without a mode", [&] { solid.setHasMeshColoring(true); }, false, false, 0 },
        { "a mode", [&] { solid.setColoring(ParticleRigid::VelocityBased); }, true, false, 1 },
        { "updated again", [&] { solid.updateMeshColoringState(); }, true, false, 1 },
        { "an asking sensor", [&] { sensor.attach(solid); }, true, true, 1 },
        { "switched off, the sensor still asks", [&] { solid.setHasMeshColoring(false); }, true, true, 1 },
        { "the sensor stops asking",
            [&] {
                sensor.m_asks = false;
                solid.updateMeshColoringState();
            },
            false, false, 0 },
        { "updated again while off", [&] { solid.updateMeshColoringState(); }, false, false, 0 },
        { "switched on again", [&] { solid.setHasMeshColoring(true); }, true, false, 1 },
        { "no mode", [&] { solid.setColoring(ParticleRigid::None); }, false, false, 0 },
    };
    for (const Step& step : steps) {
        solid.m_colorsOutdated = false;
        step.act();
        EXPECT_EQ(solid.enableMeshColoring(), step.active) << step.what;
        EXPECT_EQ(solid.meshColoringFromSensor(), step.fromSensor) << step.what;
        EXPECT_EQ(solid.postprocessingColliderUseCount(), step.uses) << step.what;
        EXPECT_EQ((solid.colliderMask() & ParticleRigid::kPostprocessingColliderMask) != 0, step.uses > 0) << step.what;
        EXPECT_TRUE(solid.m_colorsOutdated) << step.what;
    }
}

TEST(SphRigidColoring, AUseReleasedElsewhereFailsTheSwitchOffAfterTheStateIsStored)
{
    SphRigid solid;
    solid.setColoring(ParticleRigid::VelocityBased);
    solid.setHasMeshColoring(true);
    solid.decreasePostprocessingColliderUseCount();
    solid.m_colorsOutdated = false;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { solid.setHasMeshColoring(false); }, "Collider use count is already 0!");
    EXPECT_FALSE(solid.enableMeshColoring());
    EXPECT_FALSE(solid.m_colorsOutdated);
    EXPECT_EQ(solid.postprocessingColliderUseCount(), 0);
}

TEST(SphRigidColoring, TheLegendFollowsColorGradientVisibility)
{
    using Show = Object::ShowColorGradient;
    struct Case
    {
        const char* what;
        Show visibility;
        std::size_t particles;
        bool showParticles;
        bool meshColoring;
        ParticleRigid::ParticleColoring mode;
        bool sensorColours;
        bool shown;
    };
    const auto v = ParticleRigid::VelocityBased;
    const std::vector<Case> cases = {
        { "never", Show::Never, 3, true, true, v, false, false },
        { "always, without particles and mode", Show::Always, 0, false, false, ParticleRigid::None, false, true },
        { "dynamically, shown particles", Show::Dynamically, 3, true, false, v, false, true },
        { "dynamically, mesh only", Show::Dynamically, 3, false, true, v, false, true },
        { "dynamically, nothing shown", Show::Dynamically, 3, false, false, v, false, false },
        { "dynamically, no mode", Show::Dynamically, 3, true, false, ParticleRigid::None, false, false },
        { "dynamically, no particles", Show::Dynamically, 0, true, false, v, false, false },
        { "dynamically, a sensor colours", Show::Dynamically, 3, true, false, v, true, false },
    };
    for (const Case& c : cases) {
        SphRigid solid;
        solid.setAllowLazySampling(false);
        solid.singularSubsampling(true)->particles()->resize(c.particles);
        solid.setColorGradientVisibility(c.visibility);
        solid.setShowParticles(c.showParticles);
        solid.setColoring(c.mode);
        solid.setHasMeshColoring(c.meshColoring);
        FakeMeshSensor sensor(true, 0);
        if (c.sensorColours)
            sensor.attach(solid);
        EXPECT_EQ(solid.showColorGradient(), c.shown) << c.what;
    }
    // A mapper of a single key makes no legend.
    SphRigid single;
    single.setAllowLazySampling(false);
    single.singularSubsampling(true)->particles()->resize(1);
    single.setShowParticles(true);
    single.setColoring(ParticleRigid::VelocityBased);
    single.colorMapper().m_keys.resize(1, single.colorMapper().m_keys.front());
    EXPECT_FALSE(single.showColorGradient());
}

TEST(SphRigidColoring, TheSpacingFactorReadsTheFirstLiquidOnly)
{
    SphRigid solid;
    EXPECT_EQ(solid.meshColoringSpacingFactor(), 1.0);
    SphLiquidSolver gap(nullptr);
    gap.setNoBoundaryGap(false);
    SphLiquidSolver noGap(nullptr);
    noGap.setNoBoundaryGap(true);
    ConnectionSlotInterface::connect(&gap.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
    ConnectionSlotInterface::connect(&noGap.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
    EXPECT_EQ(solid.meshColoringSpacingFactor(), 1.0);
    ConnectionSlotInterface::disconnect(&gap.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
    EXPECT_EQ(solid.meshColoringSpacingFactor(), 2.0);
    ConnectionSlotInterface::disconnect(&noGap.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
}

TEST(ParticleProviderMinMax, SkipsNaNAndInfinitiesOverEveryChunk)
{
    // 5000 particles make five chunks of the single cell; the extremes sit in different chunks.
    std::vector<float> scales(5000, 1.0f);
    scales[10] = std::numeric_limits<float>::quiet_NaN();
    scales[1500] = -3.0f;
    scales[2000] = std::numeric_limits<float>::infinity();
    scales[3000] = -std::numeric_limits<float>::infinity();
    scales[4999] = 7.5f;
    ColoredSolid s(scales);
    ASSERT_GT(s.solid.getNumParticleChunks(), 1u);
    const auto scale = [](const RigidParticleSubsampling& cell, unsigned long i) { return cell.volumeScales()[i]; };
    EXPECT_EQ(s.solid.getMinMax<RigidParticleSubsampling>(scale), std::make_tuple(-3.0f, 7.5f));

    // Nothing to fold in: the start pair.
    ColoredSolid empty(std::vector<float> {});
    EXPECT_EQ(empty.solid.getMinMax<RigidParticleSubsampling>(scale), std::make_tuple(kLargestFloat, -kLargestFloat));
    ColoredSolid nans({ std::nanf(""), std::numeric_limits<float>::infinity() });
    EXPECT_EQ(nans.solid.getMinMax<RigidParticleSubsampling>(scale), std::make_tuple(kLargestFloat, -kLargestFloat));
}

} // namespace
} // namespace Merix::Core
