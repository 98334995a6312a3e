// The SPH solid object: its slots and settings, the spacing it takes from the liquids, the visibility of its
// settings, its teardown and the world-space placement of its boundary particles.

#include "common/message_capture.h"
#include "core/field_interfaces/tensor_field_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/range_interface.h"
#include "core/objects/slot_factory.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/timing/scene_state.h"
#include "core/utility/obb.h"
#include "fields/test_tensor_field.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3d;
using Math::vec3f;
using Test::CubeSolid;
using Test::SolidScene;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/// A liquid of a chosen spacing; `forceSpacing` writes values the setter refuses.
template <class Base>
class Liquid : public Base
{
public:
    explicit Liquid(double spacing, bool noBoundaryGap = false)
        : Base(nullptr)
    {
        this->setSpacing(spacing);
        this->setNoBoundaryGap(noBoundaryGap);
    }
    void forceSpacing(double spacing) { this->m_spacing = spacing; }
};
using PlainLiquid = Liquid<SphLiquidSolver>;

void link(SphRigid& solid, ParticleSolver& liquid)
{
    ConnectionSlotInterface::connect(&liquid.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
}

void unlink(SphRigid& solid, ParticleSolver& liquid)
{
    ConnectionSlotInterface::disconnect(&liquid.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
}

TEST(SphRigidObject, NewSolidHasItsDefaultsAndFiveSlotsInOrder)
{
    CubeSolid solid;
    EXPECT_DOUBLE_EQ(solid.spacing(), 0.05);
    EXPECT_DOUBLE_EQ(solid.particleGridSize(), 0.0125);
    EXPECT_DOUBLE_EQ(solid.inverseParticleGridSize(), 80.0);
    EXPECT_DOUBLE_EQ(solid.collisionMargin(), 0.01);
    EXPECT_EQ(solid.particleLimit(), 100);
    EXPECT_TRUE(solid.allowLazySampling());
    EXPECT_TRUE(solid.allowAdaptiveSampling());
    EXPECT_EQ(solid.particleSamplingMethod(), SphRigid::Mesh_Independent);
    EXPECT_EQ(solid.thermodynamicSystemType(), ThermoEnums::ThermodynamicSystemType::None);
    EXPECT_DOUBLE_EQ(solid.temperature(), 25.0);
    EXPECT_DOUBLE_EQ(solid.heatFlux(), 0.0);
    EXPECT_EQ(solid.getAssociatedMpiWorkerObject(), nullptr);
    solid.setTrackVolumeScaleMinMax(true);
    EXPECT_EQ(solid.getAssociatedMpiWorkerObject(), &solid);

    const ConnectionSlotInterface* slots[] = { &solid.triangleMeshOutputSlot(), &solid.particleSpacingInputSlot(),
        &solid.airInputSlot(), &solid.tensorFieldInputSlot(), &solid.deletionDomainInputSlot() };
    const char* names[] = { "TriangleMesh", "ParticleSpacing", "Air", "TensorField", "DeletionDomain" };
    const int limits[] = { -1, -1, -1, 1, -1 };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(slots[i]->getTypeName(), QString::fromLatin1(names[i]));
        EXPECT_EQ(slots[i]->getLabel(), QString::fromLatin1(names[i]));
        EXPECT_EQ(slots[i]->numAllowedConnections(), limits[i]) << names[i];
        EXPECT_EQ(slots[i]->isOutput(), i == 0) << names[i];
    }
    EXPECT_FALSE(solid.particleSpacingInputSlot().isUserAccessible());
}

TEST(SphRigidObject, TheSlotFactoryMakesAMeshOutputOfTheSolid)
{
    CubeSolid solid;
    MessageCapture capture;
    std::unique_ptr<ConnectionSlotInterface> slot
        = SlotFactory::createSlot(QStringLiteral("TriangleMesh"), true, &solid);
    auto* output = dynamic_cast<TriangleMeshSlot::Output*>(slot.get());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->getNode(), &solid);
    EXPECT_EQ(output->getSlotObject(), &solid);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
}

TEST(SphRigidObject, KeepsItsExtensionSamplingAndCsvFilesWhereTheSolidsKeepTheirData)
{
    SolidScene scene;
    CubeSolid* solid = scene.add(QStringLiteral("Boat"));
    solid->setManager(scene.scene.managerRoot()->simulationManager()->rigidManager());
    EXPECT_EQ(
        solid->frameExtensionItem()->relativePath({ 12 }), QStringLiteral("SimData/RigidData/Boat_000012.mxrigext"));
    EXPECT_EQ(solid->frameExtensionItem()->category(), Storage::Category::SimulationData);
    EXPECT_EQ(solid->staticExtensionItem()->relativePath({}), QStringLiteral("SimData/RigidData/Boat.mxrigext"));
    EXPECT_EQ(solid->samplingItem()->relativePath({}), QStringLiteral("SimData/RigidData/Boat.mxsampling"));
    EXPECT_EQ(solid->samplingItem()->category(), Storage::Category::SimulationData);
    EXPECT_EQ(solid->csvItem()->relativePath({ 12 }), QStringLiteral("SimData/RigidData/Boat/000012.csv"));
    EXPECT_EQ(solid->csvItem()->category(), Storage::Category::Results);
}

TEST(SphRigidObject, RegistersItsSettingsWithTheirRecords)
{
    SolidScene s;
    CubeSolid* solid = s.add();
    struct Row
    {
        const char* name;
        const char* display;
        const char* group;
        Visibility visibility;
        bool scripted;
    };
    const Row rows[] = {
        { "spacing", "spacing", "General", Visibility::Advanced, true },
        { "surfaceOffset", "surface offset", "General", Visibility::Advanced, true },
        { "particleLimit", "particle limit", "General", Visibility::Standard, true },
        { "allowLazySampling", "dynamic sampling", "General", Visibility::Standard, true },
        { "allowAdaptiveSampling", "adaptive sampling", "General", Visibility::Standard, true },
        { "useMomentumWallFunction", "momentum", "Wall Function", Visibility::Standard, true },
        { "useThermalWallFunction", "thermal", "Wall Function", Visibility::Standard, true },
        { "wallFunctionRoughnessFactor", "roughness factor", "Wall Function", Visibility::Standard, true },
        { "filmMax", "film max", "Film Wetting", Visibility::Standard, true },
        { "filmAbsorptionRate", "film absorption rate", "Film Wetting", Visibility::Standard, true },
        { "thermodynamicSystemType", "boundary type", "Thermodynamics", Visibility::Standard, true },
        { "temperature", "constant temperature", "Thermodynamics", Visibility::Standard, true },
        { "heatFlux", "constant heat flux", "Thermodynamics", Visibility::Standard, true },
        { "dynamicParticleDeletion", "dynamic particle deletion", "General", Visibility::Standard, true },
        { "hasMeshColoring", "enable mesh coloring", "Coloring", Visibility::Standard, true },
        { "trackVolumeScaleMinMax", "track volume scale extrema", "Statistics", Visibility::Advanced, true },
        { "sceneSamplingTimestamp", "scene sampling timestamp", "General", Visibility::Standard, false },
        { "collisionMargin", "collision margin", "Bullet Settings", Visibility::Standard, true },
    };
    for (const Row& row : rows) {
        const PropertyMetaInfo* info = solid->propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr) << row.name;
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.display)) << row.name;
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group)) << row.name;
        EXPECT_EQ(info->m_Visibility, row.visibility) << row.name;
        EXPECT_EQ(info->m_ExposeToPython, row.scripted) << row.name;
    }
    // The mesh-file solid registers these two itself.
    EXPECT_EQ(solid->propertyMetaInfo(QStringLiteral("particleSamplingMethod")), nullptr);
    EXPECT_EQ(solid->propertyMetaInfo(QStringLiteral("particleGridSize")), nullptr);

    EXPECT_TRUE(solid->propertyMetaInfo(QStringLiteral("thermodynamicSystemType"))->m_Keyable);
    EXPECT_TRUE(solid->propertyMetaInfo(QStringLiteral("wallFunctionRoughnessFactor"))->m_Keyable);
    EXPECT_FALSE(solid->propertyMetaInfo(QStringLiteral("filmMax"))->m_Keyable);
    EXPECT_EQ(solid->propertyMetaInfo(QStringLiteral("thermodynamicSystemType"))->m_Description,
        QString::fromUtf8("Defines the boundary condition that enables or disables heat diffusion between solver "
                          "particles and the solid\u00b4s surface."));
    const Properties::EnumInfo& types = solid->propertyMetaInfo(QStringLiteral("thermodynamicSystemType"))->m_EnumInfo;
    EXPECT_EQ(types.enabledEntries(), (std::vector<int> { 0, 4, 5 }));
    EXPECT_EQ(types.enabledDisplayNames(), (std::vector<std::string> { "none", "temperature", "heat flux" }));
    const Properties::RangeInterface& spacing
        = solid->propertyMetaInfo(QStringLiteral("spacing"))->m_QuantityInfo.range();
    EXPECT_FALSE(spacing.isInside(QVariant(0.0)));
    EXPECT_TRUE(spacing.isInside(QVariant(1e-300)));
    const Properties::RangeInterface& celsius
        = solid->propertyMetaInfo(QStringLiteral("temperature"))->m_QuantityInfo.range();
    EXPECT_FALSE(celsius.isInside(QVariant(-274.0)));
    EXPECT_TRUE(celsius.isInside(QVariant(-273.15)));
}

TEST(SphRigidSpacing, SetsTheGridTheMarginAndAnnouncesOnce)
{
    CubeSolid solid;
    std::vector<double> announced;
    QObject::connect(&solid, &SphRigid::spacingChanged, [&announced](double h) { announced.push_back(h); });
    solid.setSpacing(0.1);
    EXPECT_DOUBLE_EQ(solid.particleGridSize(), 0.025);
    EXPECT_DOUBLE_EQ(solid.inverseParticleGridSize(), 40.0);
    EXPECT_DOUBLE_EQ(solid.collisionMargin(), 0.02);
    EXPECT_TRUE(solid.isParticleSamplingDirty());
    solid.setSpacing(0.1);
    EXPECT_EQ(announced, (std::vector<double> { 0.1 }));
}

TEST(SphRigidSpacing, RefusesSpacingsThatAreNotFiniteAndPositive)
{
    for (const double bad : { 0.0, -0.1, kNaN, kInf, -kInf }) {
        CubeSolid solid;
        std::vector<double> announced;
        QObject::connect(&solid, &SphRigid::spacingChanged, [&announced](double h) { announced.push_back(h); });
        Merix::Test::MessageCapture capture;
        solid.setSpacing(bad);
        EXPECT_DOUBLE_EQ(solid.spacing(), 0.05) << bad;
        EXPECT_DOUBLE_EQ(solid.inverseParticleGridSize(), 80.0) << bad;
        EXPECT_TRUE(announced.empty()) << bad;
        EXPECT_FALSE(capture.texts(QtWarningMsg).empty()) << bad;
    }
}

TEST(SphRigidSpacing, FollowsTheFinestConnectedLiquid)
{
    struct Case
    {
        double first;
        bool firstNoGap;
        double second;
        double spacing;
        unsigned levels;
    };
    const Case cases[] = {
        { 0.02, true, 0.01, 0.01, 2 },
        { 0.08, false, 0.01, 0.01, 3 },
        { 0.04, false, 0.04, 0.04, 1 },
        { 0.02, false, 0.03, 0.02, 2 },
    };
    for (const Case& c : cases) {
        CubeSolid solid;
        PlainLiquid a(c.first, c.firstNoGap);
        PlainLiquid b(c.second);
        EXPECT_EQ(solid.getNumConnectedSolverLevels(), 1u);
        link(solid, a);
        link(solid, b);
        EXPECT_DOUBLE_EQ(solid.spacing(), c.spacing) << c.first << " " << c.second;
        EXPECT_EQ(solid.getNumConnectedSolverLevels(), c.levels) << c.first << " " << c.second;
        unlink(solid, b);
        unlink(solid, a);
        EXPECT_DOUBLE_EQ(solid.spacing(), c.first * (c.firstNoGap ? 0.5 : 1.0)) << "the last spacing stays";
    }
}

TEST(SphRigidSpacing, FollowsALiquidsBoundaryGapChange)
{
    SolidScene s;
    CubeSolid* solid = s.add();
    PlainLiquid liquid(0.04);
    link(*solid, liquid);
    EXPECT_DOUBLE_EQ(solid->spacing(), 0.04);
    // The liquid announces its boundary spacing only inside an initialised scene; the solid reacts to the signal.
    Q_EMIT liquid.rigidSpacingChanged(0.02);
    EXPECT_DOUBLE_EQ(solid->spacing(), 0.04);
    liquid.setNoBoundaryGap(true);
    Q_EMIT liquid.rigidSpacingChanged(0.02);
    EXPECT_DOUBLE_EQ(solid->spacing(), 0.02);
    unlink(*solid, liquid);
    liquid.setNoBoundaryGap(false);
    Q_EMIT liquid.rigidSpacingChanged(0.04);
    EXPECT_DOUBLE_EQ(solid->spacing(), 0.02) << "a disconnected liquid no longer drives the solid";
}

TEST(SphRigidSpacing, LiquidsWithoutAUsableSpacingAreSkipped)
{
    for (const double bad : { 0.0, -1.0, kNaN, kInf }) {
        CubeSolid solid;
        PlainLiquid good(0.04);
        PlainLiquid broken(0.02);
        link(solid, good);
        broken.forceSpacing(bad);
        Merix::Test::MessageCapture capture;
        link(solid, broken);
        EXPECT_DOUBLE_EQ(solid.spacing(), 0.04) << bad;
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << bad;
        const unsigned levels = solid.getNumConnectedSolverLevels();
        EXPECT_GE(levels, 1u) << bad;
        EXPECT_LE(levels, 3u) << bad;
        if (std::isnan(bad) || bad == 0.0) {
            EXPECT_EQ(levels, bad == 0.0 ? 3u : 1u) << bad;
        }
        unlink(solid, broken);
    }
}

TEST(SphRigidSpacing, ParticleVolumeAndMassFollowTheFirstLiquid)
{
    CubeSolid solid;
    solid.setSpacing(0.1);
    EXPECT_NEAR(solid.particleVolume(), 1e-3, 1e-15);
    PlainLiquid liquid(0.1, true);
    link(solid, liquid);
    solid.setSpacing(0.1);
    EXPECT_NEAR(solid.particleVolume(), 1e-3, 1e-15);
    liquid.setSolverDimension(ParticleSolver::SolverDimension(2));
    EXPECT_NEAR(solid.particleVolume(), 1e-2, 1e-15);
    liquid.setSolverDimension(ParticleSolver::SolverDimension(1));
    EXPECT_NEAR(solid.particleVolume(), 0.1, 1e-15);
    const float single = static_cast<float>(solid.particleVolume() * solid.density());
    EXPECT_EQ(solid.referenceParticleMass(), single + single) << "doubled without a boundary gap";
    liquid.setNoBoundaryGap(false);
    EXPECT_EQ(solid.referenceParticleMass(), single);
}

TEST(SphRigidVisibility, ThermalSettingsFollowTheBoundaryType)
{
    SolidScene s;
    CubeSolid* solid = s.add();
    const auto shown = [solid](const char* name) {
        return solid->propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor;
    };
    const auto thermalColoringEnabled = [solid] {
        const Properties::EnumInfo& e = solid->propertyMetaInfo(QStringLiteral("coloring"))->m_EnumInfo;
        return e.m_DisabledEntries.count(5) == 0;
    };
    EXPECT_FALSE(shown("temperature"));
    EXPECT_FALSE(shown("heatFlux"));
    EXPECT_FALSE(thermalColoringEnabled());
    solid->setThermodynamicSystemType(SphRigid::kConstantTemperature);
    solid->enableDisableProperties();
    EXPECT_TRUE(shown("temperature"));
    EXPECT_FALSE(shown("heatFlux"));
    EXPECT_TRUE(thermalColoringEnabled());
    solid->setThermodynamicSystemType(SphRigid::kConstantHeatflux);
    solid->enableDisableProperties();
    EXPECT_FALSE(shown("temperature"));
    EXPECT_TRUE(shown("heatFlux"));
}

TEST(SphRigidVisibility, SamplingSettingsFollowTheFilm)
{
    SolidScene s;
    CubeSolid* solid = s.add();
    const auto shown = [solid](const char* name) {
        return solid->propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor;
    };
    EXPECT_TRUE(shown("allowLazySampling"));
    EXPECT_TRUE(shown("allowAdaptiveSampling"));
    EXPECT_FALSE(shown("particleLimit"));
    solid->setFilmMax(0.5);
    solid->enableDisableProperties();
    EXPECT_FALSE(shown("allowLazySampling"));
    EXPECT_FALSE(shown("allowAdaptiveSampling"));
    EXPECT_TRUE(shown("particleLimit"));
}

TEST(SphRigidVisibility, AdhesionAndRestitutionFollowTheConnectedLiquids)
{
    SolidScene s;
    CubeSolid* solid = s.add();
    const auto shown = [solid](const char* name) {
        return solid->propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor;
    };
    EXPECT_TRUE(shown("adhesion")) << "an unconnected solid shows adhesion";
    EXPECT_FALSE(shown("restitutiveCoefficient"));

    Liquid<MerixSolver> main(0.05);
    main.setCohesionModel(SphLiquidSolver::CohesionModel::CSS);
    link(*solid, main);
    EXPECT_FALSE(shown("adhesion")) << "a CSS main liquid alone hides it";
    main.setCohesionModel(SphLiquidSolver::CohesionModel::PotentialForce);
    EXPECT_TRUE(shown("adhesion")) << "the solid follows the model change";

    Liquid<SnowSolver> snow(0.05);
    link(*solid, snow);
    EXPECT_FALSE(shown("restitutiveCoefficient"));
    snow.setBoundaryModel(SnowSolver::Impulse);
    EXPECT_TRUE(shown("restitutiveCoefficient"));
    unlink(*solid, snow);
    snow.setBoundaryModel(SnowSolver::Stress);
    EXPECT_TRUE(shown("restitutiveCoefficient")) << "a disconnected snow liquid is no longer followed";
}

using TestField = Merix::Test::TestTensorField;

TEST(SphRigidSlots, TensorFieldsBeforeAndAfterSetUp)
{
    CubeSolid loading;
    TestField velocity(TensorFieldEnums::Velocity);
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(&velocity.output(), &loading.tensorFieldInputSlot()))
        << "any field while the scene file is read";

    SolidScene s;
    CubeSolid* solid = s.add();
    TestField wind(TensorFieldEnums::Velocity);
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&wind.output(), &solid->tensorFieldInputSlot()));
    solid->setThermodynamicSystemType(SphRigid::kConstantTemperature);
    solid->enableDisableProperties();
    EXPECT_TRUE(solid->propertyMetaInfo(QStringLiteral("temperature"))->m_ShowInPropertyEditor);
    TestField heat(TensorFieldEnums::Temperature);
    Merix::Test::MessageCapture capture;
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(&heat.output(), &solid->tensorFieldInputSlot()));
    EXPECT_FALSE(solid->propertyMetaInfo(QStringLiteral("temperature"))->m_ShowInPropertyEditor)
        << "a connected temperature field replaces the uniform temperature";
    TestField flux(TensorFieldEnums::HeatFlux);
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&flux.output(), &solid->tensorFieldInputSlot()))
        << "one field at most";
    ConnectionSlotInterface::disconnect(&heat.output(), &solid->tensorFieldInputSlot());
    EXPECT_TRUE(solid->propertyMetaInfo(QStringLiteral("temperature"))->m_ShowInPropertyEditor);
}

TEST(SphRigidObject, WallFunctionSwitchesAnnounceChangesOnly)
{
    CubeSolid solid;
    std::vector<bool> announced;
    QObject::connect(&solid, &SphRigid::useWallFunctionChanged, [&announced](bool on) { announced.push_back(on); });
    solid.setProperty("useMomentumWallFunction", false);
    solid.setProperty("useMomentumWallFunction", true);
    solid.setProperty("useThermalWallFunction", true);
    solid.setProperty("useThermalWallFunction", true);
    EXPECT_EQ(announced, (std::vector<bool> { true, true }));
}

TEST(SphRigidObject, VirtualFluidParticlesKeepTheirChangesWhenSwitchedOff)
{
    CubeSolid solid;
    solid.setRigidType(Rigid::dynamic);
    solid.setViscosity(0.3);
    solid.setAdhesion(0.4);
    solid.setUseAsVirtualFluidParticles(true);
    EXPECT_EQ(solid.rigidType(), Rigid::scripted);
    EXPECT_FALSE(solid.isListedInScene());
    EXPECT_FALSE(solid.cacheData());
    EXPECT_EQ(solid.viscosity(), 0.0);
    EXPECT_EQ(solid.adhesion(), 0.0);
    EXPECT_FALSE(solid.shouldBeInPhysicsWorld());
    EXPECT_FALSE(solid.thermodynamicsActive());
    solid.setUseAsVirtualFluidParticles(false);
    EXPECT_TRUE(solid.isListedInScene());
    EXPECT_EQ(solid.rigidType(), Rigid::scripted);
    EXPECT_EQ(solid.adhesion(), 0.0);
    EXPECT_TRUE(solid.shouldBeInPhysicsWorld());
}

TEST(SphRigidObject, PeersTornDownByTheSolidStillReachItsThermalBoundary)
{
    PlainLiquid liquid(0.05);
    std::vector<double> seen;
    liquid.particleSpacingOutputSlot().registerCleanupCallback([&seen](Spatial* peer, bool, bool otherDestroyed) {
        // The solid is going: its slots must go before the parts a peer may still ask about.
        auto* solid = dynamic_cast<SphRigid*>(peer);
        if (solid && otherDestroyed)
            seen.push_back(solid->temperature());
    });
    {
        CubeSolid solid;
        solid.setTemperature(40.0);
        link(solid, liquid);
    }
    EXPECT_EQ(seen, (std::vector<double> { 40.0 }));
    EXPECT_EQ(liquid.particleSpacingOutputSlot().size(), 0u);
}

// World space.

/// Fills the single cell with `n` object-space points (i, 2i, 3i) · 0.001 and puts NaN in "Position".
RigidParticleSubsampling* fillCell(SphRigid& solid, std::size_t n)
{
    RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->particles()->resize(n);
    vec3f* local = cell->particles()->getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t i = 0; i < n; ++i) {
        const float t = 0.001f * static_cast<float>(i);
        local[i] = vec3f(t, 2.0f * t, 3.0f * t);
        world[i] = vec3f(NAN, NAN, NAN);
    }
    return cell;
}

void runWorldSpaceUpdate(SphRigid& solid)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    solid.updateWorldSpaceParticles(queues);
    EXPECT_EQ(queues.size(), solid.samplings().size()) << "one list per level";
    ParallelUtils::mergedExecution(queues);
}

TEST(SphRigidWorldSpace, PivotTermFollowsTheScaleOnPivotSwitch)
{
    for (const bool onPivot : { true, false }) {
        CubeSolid solid;
        solid.setAllowLazySampling(false);
        solid.setApplyScaleOnPivot(onPivot);
        solid.setScale(vec3d(2.0, 2.0, 2.0));
        solid.setPivot(vec3d(1.0, 2.0, 3.0));
        solid.setPosition(vec3d(0.0, 0.0, 0.0));
        RigidParticleSubsampling* cell = fillCell(solid, 1);
        runWorldSpaceUpdate(solid);
        const vec3f p = cell->positionRef().data()[0];
        const vec3f expected = onPivot ? vec3f(2.0f, 4.0f, 6.0f) : vec3f(1.0f, 2.0f, 3.0f);
        const vec3f direct = solid.localToWorldSpaceParticlePos(vec3f(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(direct, expected) << onPivot;
        EXPECT_EQ(p, expected) << onPivot;
    }
}

TEST(SphRigidWorldSpace, EveryChunkOfAMovedRotatedCellMatchesTheSinglePointConversion)
{
    CubeSolid solid;
    solid.setAllowLazySampling(false);
    RigidParticleSubsampling* cell = fillCell(solid, 2500);
    ASSERT_EQ(solid.getUniformSamplingForLevel(0)->getNumParticleChunks(), 3u);
    solid.setPosition(vec3d(0.5, -1.0, 2.0));
    solid.setOrientation(Math::eulerd(30.0, 45.0, 60.0));
    solid.setPivot(vec3d(0.1, 0.2, 0.3));
    cell->setPositionsConsistentWithCollider(true, false);
    runWorldSpaceUpdate(solid);
    EXPECT_FALSE(cell->m_positionsConsistent);
    const vec3f* local = cell->objectSpacePositions();
    const vec3f* world = cell->positionRef().data();
    for (std::size_t i = 0; i < 2500; ++i)
        ASSERT_EQ(world[i], solid.localToWorldSpaceParticlePos(local[i])) << i;
}

TEST(SphRigidWorldSpace, CellsOfAnySizeMatchTheSinglePointConversion)
{
    // Sizes below, at and past the widths of the vector loops, so that their tails run too; the last cells have no
    // chunk after them to load ahead.
    const std::vector<std::size_t> sizes { 1, 3, 4, 5, 13, 1003, 2 };
    CubeSolid solid;
    solid.setAllowLazySampling(true);
    std::vector<RigidParticleSubsampling*> cells { solid.getUniformSamplingForLevel(0)->getSubsampling(0) };
    for (std::size_t c = 1; c < sizes.size(); ++c)
        cells.push_back(solid.createSubsampling(0));
    for (std::size_t c = 0; c < sizes.size(); ++c) {
        cells[c]->particles()->resize(sizes[c]);
        vec3f* local = cells[c]->particles()->getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        for (std::size_t k = 0; k < sizes[c]; ++k) {
            const float t = 0.37f * static_cast<float>(c) + 0.0137f * static_cast<float>(k);
            local[k] = vec3f(t, -1.3f * t + 0.1f, 0.7f - t * t);
        }
        cells[c]->positionRef().data()[0] = vec3f(NAN, NAN, NAN);
        cells[c]->setPositionsConsistentWithCollider(true, false);
    }
    solid.setPosition(vec3d(0.5, -1.0, 2.0));
    solid.setOrientation(Math::eulerd(30.0, 45.0, 60.0));
    solid.setPivot(vec3d(0.1, 0.2, 0.3));
    runWorldSpaceUpdate(solid);
    for (std::size_t c = 0; c < sizes.size(); ++c) {
        EXPECT_FALSE(cells[c]->m_positionsConsistent) << c;
        const vec3f* local = cells[c]->objectSpacePositions();
        const vec3f* world = cells[c]->positionRef().data();
        for (std::size_t k = 0; k < sizes[c]; ++k)
            ASSERT_EQ(world[k], solid.localToWorldSpaceParticlePos(local[k])) << c << " " << k;
    }
}

TEST(SphRigidWorldSpace, TheChunkTableOfALevelMatchesItsChunksOneByOne)
{
    // One cell cut into chunks, and cells of a lazy solid (an empty one among them) numbered one after another.
    for (const bool lazy : { false, true }) {
        SCOPED_TRACE(lazy ? "cells" : "chunks");
        CubeSolid solid;
        solid.setAllowLazySampling(lazy);
        UniformRigidSampling* level = solid.getUniformSamplingForLevel(0);
        fillCell(solid, lazy ? 4 : 2500);
        if (lazy) {
            solid.createSubsampling(0);
            solid.createSubsampling(0)->particles()->resize(7);
        }
        const std::vector<ParticleProvider::ParticleChunk> table = level->refreshParticleChunks();
        ASSERT_EQ(table.size(), level->getNumParticleChunks());
        ASSERT_EQ(table.size(), 3u);
        for (std::size_t c = 0; c < table.size(); ++c) {
            const ParticleProvider::ParticleChunk one = level->getParticleChunk(c);
            EXPECT_EQ(table[c].array, one.array) << c;
            EXPECT_EQ(table[c].begin, one.begin) << c;
            EXPECT_EQ(table[c].end, one.end) << c;
            EXPECT_EQ(table[c].globalBegin, one.globalBegin) << c;
        }
        if (lazy) {
            EXPECT_EQ(table[2].globalBegin, 4u);
            solid.setPosition(vec3d(1.0, 0.0, 0.0));
            runWorldSpaceUpdate(solid);
            const RigidParticleSubsampling* last = level->getSubsampling(2);
            for (std::size_t k = 0; k < 7; ++k)
                EXPECT_EQ(last->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData()[k],
                    solid.localToWorldSpaceParticlePos(last->objectSpacePositions()[k]))
                    << k;
        }
    }
}

TEST(SphRigidWorldSpace, MovingOutsideARunUpdatesAtOnceDuringARunOnlyFlags)
{
    SolidScene s;
    CubeSolid* solid = s.add();
    solid->setAllowLazySampling(false);
    RigidParticleSubsampling* cell = fillCell(*solid, 4);
    solid->setPosition(vec3d(1.0, 0.0, 0.0));
    solid->updateWorldTransform();
    EXPECT_EQ(cell->positionRef().data()[1], vec3f(1.001f, 0.002f, 0.003f));
    EXPECT_EQ(cell->positionRef().data()[1], solid->localToWorldSpaceParticlePos(cell->objectSpacePositions()[1]));
    EXPECT_FALSE(solid->hasPendingWorldSpaceParticleUpdate());

    const vec3f before = cell->positionRef().data()[1];
    s.scene.sceneState().m_isRunning = true;
    solid->setPosition(vec3d(2.0, 0.0, 0.0));
    solid->updateWorldTransform();
    EXPECT_EQ(cell->positionRef().data()[1], before) << "the per-step update moves them";
    EXPECT_TRUE(solid->hasPendingWorldSpaceParticleUpdate());
    s.scene.sceneState().m_isRunning = false;
}

TEST(SphRigidWorldSpace, ParticleNormalsLiveWhileTheyHaveUsers)
{
    CubeSolid solid;
    solid.createMeshForGeometry();
    RigidParticleSubsampling* cell = fillCell(solid, 1);
    cell->particles()->getTypedBuffer<vec3f>("objectSpacePosition")->typedData()[0] = vec3f(0.5f, 0.1f, 0.0f);
    const auto normals = [&] { return cell->particles()->findBuffer("objectSpaceNormal"); };
    ASSERT_TRUE(solid.usesLazySampling());
    solid.setDirtyParticleSampling(false);

    solid.registerParticleNormalUser();
    EXPECT_FALSE(solid.usesLazySampling());
    // The switch marks only solids that are set up (SolidDynamicSampling tests that); this one is not.
    EXPECT_FALSE(solid.isParticleSamplingDirty());
    solid.setDirtyParticleSampling(false);
    solid.updateParticleNormals();
    ASSERT_NE(normals(), nullptr);
    EXPECT_EQ(cell->particles()->getTypedBuffer<vec3f>("objectSpaceNormal")->typedData()[0], vec3f(1.0f, 0.0f, 0.0f));

    solid.registerParticleNormalUser();
    solid.unregisterParticleNormalUser();
    EXPECT_NE(normals(), nullptr) << "one user is left";
    EXPECT_FALSE(solid.isParticleSamplingDirty());
    solid.unregisterParticleNormalUser();
    EXPECT_EQ(normals(), nullptr);
    EXPECT_TRUE(solid.usesLazySampling());
    solid.unregisterParticleNormalUser();
    EXPECT_EQ(solid.particleNormalUserCount(), 0);
    // Without users an update adds nothing.
    solid.updateParticleNormals();
    EXPECT_EQ(normals(), nullptr);
}

TEST(SphRigidWorldSpace, PositionIndexRowsRunAlongXThenYThenZ)
{
    CubeSolid solid; // spacing 0.05: grid cells of 0.0125
    solid.setSamplingGrid(vec3f(-1.0f, 0.0f, 2.0f), 10, 4);
    const float g = 0.0125f;
    EXPECT_EQ(
        solid.computePositionIndex(vec3f(-1.0f + 3.5f * g, 2.5f * g, 2.0f + 1.5f * g)), (1u * 4u + 2u) * 10u + 3u);
    EXPECT_EQ(solid.computePositionIndex(vec3f(-1.0f, 0.0f, 2.0f)), 0u);
}

TEST(SphRigidWorldSpace, OnlyADynamicActiveSolidOfTheRigidBodyWorldKeepsItsLiquidNeighbours)
{
    CubeSolid solid;
    RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
    solid.setRigidType(Rigid::dynamic);
    EXPECT_FALSE(cell->storeExternalNeighbors()) << "no rigid-body component";
    solid.addParticleRigidBodyPhysicsObject();
    EXPECT_TRUE(cell->storeExternalNeighbors());
    solid.setRigidType(Rigid::stationary);
    EXPECT_FALSE(solid.storeExternalNeighbors());
    solid.setRigidType(Rigid::dynamic);
    solid.setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(solid.storeExternalNeighbors());
}

TEST(SphRigidWorldSpace, TheOrientedBoxCoversTheMeshesOfTheConnectedSolids)
{
    CubeSolid near(1.0);
    CubeSolid far(1.0);
    CubeSolid hidden(1.0);
    near.setPosition(vec3d(5.0, 0.0, 0.0));
    far.setPosition(vec3d(7.0, 0.0, 0.0));
    hidden.setPosition(vec3d(100.0, 0.0, 0.0));
    hidden.setUseAsVirtualFluidParticles(true);
    Node source;
    TriangleMeshSlot::Input input(&source, &source);
    for (CubeSolid* solid : { &near, &far, &hidden }) {
        solid->createMeshForGeometry();
        ConnectionSlotInterface::connect_throw(&solid->triangleMeshOutputSlot(), &input);
    }
    const OBB box = SphRigid::computeOBB(input, Math::matrix44d::identity());
    EXPECT_NEAR(box.center()[0], 6.0f, 1e-3f);
    EXPECT_NEAR(box.center()[1], 0.0f, 1e-3f);
    std::vector<float> extents = { box.halfExtents()[0], box.halfExtents()[1], box.halfExtents()[2] };
    std::sort(extents.begin(), extents.end());
    EXPECT_NEAR(extents[0], 0.5f, 1e-3f);
    EXPECT_NEAR(extents[2], 1.5f, 1e-3f) << "the virtual-fluid solid is left out";
    for (CubeSolid* solid : { &near, &far, &hidden })
        ConnectionSlotInterface::disconnect(&solid->triangleMeshOutputSlot(), &input);
}

} // namespace
} // namespace Merix::Core
