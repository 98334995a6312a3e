// The liquid layer: a new liquid's members and components, its settings and their show rules, the viscosity and
// cohesion model choice with the conversion of older scenes, and the solver steps all liquids share.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/particle_rigid.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/density_update.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/sources/particle_source.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_graph.h"
#include "core/units/unit_types.h"
#include "scene/scene_managers_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <units.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;
using Liquid = SphLiquidSolver;

namespace {

struct LiquidTestScene
{
    /// A main liquid made and initialised as a new object of the scene.
    MerixSolver* add(const QString& name = {})
    {
        auto* liquid = static_cast<MerixSolver*>(managed.create(QStringLiteral("Merix Solver"), name));
        liquid->initialize(Constants::InitMode::New);
        return liquid;
    }
    Node* create(const char* plugin) { return managed.create(QString::fromLatin1(plugin)); }

    ManagedScene managed;
};

const PropertyMetaInfo& liquidMeta(Object& object, const char* name)
{
    const PropertyMetaInfo* info = object.propertyMetaInfo(QString::fromLatin1(name));
    if (!info)
        throw std::runtime_error(std::string("no meta info for ") + name);
    return *info;
}

bool liquidShown(Object& object, const char* name)
{
    return liquidMeta(object, name).m_ShowInPropertyEditor;
}

const BufferSet::AbstractBuffer* liquidColumn(Liquid& liquid, const char* name)
{
    return liquid.particleColumns().findBuffer(name);
}

} // namespace

// Layer (construction, components, small answers).

TEST(SphLiquidSolver, ANewLiquidHasItsInitialModelsColumnsAndSlots)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_DOUBLE_EQ(liquid->spacing(), 0.02);
    EXPECT_DOUBLE_EQ(liquid->fixedTimestep(), 0.002);
    EXPECT_EQ(liquid->viscosityModel(), Liquid::ViscosityModel::Newtonian);
    EXPECT_EQ(liquid->cohesionModel(), Liquid::CohesionModel::PotentialForce);
    EXPECT_EQ(liquid->cohesionPerformanceMode(), Liquid::PerformanceMode::Quality);
    EXPECT_DOUBLE_EQ(liquid->pressureLimit(), 1e10);
    EXPECT_EQ(liquid->scrambleSeed(), 0u);
    for (const char* name : { "isOnSurface", "surfaceArea", "shear viscosity", "bullk viscosity" }) {
        const BufferSet::AbstractBuffer* c = liquidColumn(*liquid, name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_FALSE(c->isEnabled()) << name;
    }
    // The viscosity columns follow reorderings (flag 1); the surface columns do not.
    EXPECT_EQ(liquidColumn(*liquid, "shear viscosity")->flags() & BufferSet::kFlagReordered, BufferSet::kFlagReordered);
    EXPECT_EQ(liquidColumn(*liquid, "isOnSurface")->flags() & BufferSet::kFlagReordered, 0u);
    EXPECT_TRUE(liquid->shearViscositySource().uniform);
    EXPECT_EQ(liquid->shearViscositySource()[7], 0.0f);

    ConnectionSlotInterface* air = liquid->getSlotMap()->findSlot(QStringLiteral("Air"), false);
    EXPECT_EQ(air, &liquid->airInputSlot());
    EXPECT_TRUE(liquid->showStatistics());
    EXPECT_NE(dynamic_cast<ThermoSolverFluid*>(liquid->thermoSolverFluid()), nullptr);
    EXPECT_EQ(
        liquid->getViscosityModelImpl(Liquid::ExplicitAcceleration), liquid->getViscosityModelImpl(Liquid::OtherUse));
}

TEST(SphLiquidSolver, TheEmitterInputRefusesSolidVolumeSourcesOnly)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    auto* solidVolume = dynamic_cast<ParticleSource*>(scene.create("Solid Volume Source"));
    auto* volume = dynamic_cast<ParticleSource*>(scene.create("Volume Source"));
    ASSERT_NE(solidVolume, nullptr);
    ASSERT_NE(volume, nullptr);
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(
        &solidVolume->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot()));
    EXPECT_EQ(liquid->particleEmitterInputSlot().size(), 0u);
    EXPECT_TRUE(
        ConnectionSlotInterface::tryConnect(&volume->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot()));
}

/// An air object of the liquid's scene on its "Air" input: evaporation needs one.
void connectAir(SphLiquidSolver& liquid)
{
    auto* air = dynamic_cast<Air*>(
        liquid.scene()->createObject(QStringLiteral("Air Object"), {}, Constants::InitMode::New, 0));
    ASSERT_NE(air, nullptr);
    ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid.airInputSlot());
}

TEST(SphLiquidSolver, AirObjectsAreListedWhileActiveAndEvaporationStopsWithoutAir)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    auto* first = dynamic_cast<Air*>(scene.create("Air Object"));
    auto* second = dynamic_cast<Air*>(scene.create("Air Object"));
    ASSERT_NE(first, nullptr);
    ConnectionSlotInterface::connect_throw(&first->airOutputSlot(), &liquid->airInputSlot());
    ConnectionSlotInterface::connect_throw(&second->airOutputSlot(), &liquid->airInputSlot());
    EXPECT_EQ(liquid->getActiveAndUpdatedAirObjects(), (std::vector<Air*> { first, second }));
    first->setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(liquid->getActiveAndUpdatedAirObjects(), (std::vector<Air*> { second }));

    liquid->setPerformEvaporation(true);
    EXPECT_FALSE(liquid->allowsParticleEmission());
    ConnectionSlotInterface::disconnect(&first->airOutputSlot(), &liquid->airInputSlot());
    EXPECT_TRUE(liquid->performEvaporation());
    MessageCapture capture;
    ConnectionSlotInterface::disconnect(&second->airOutputSlot(), &liquid->airInputSlot());
    EXPECT_FALSE(liquid->performEvaporation());
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("There is no air object connected to the evaporation solver anymore. Evaporation will not "
                       "work in this configuration")));
    EXPECT_TRUE(liquid->allowsParticleEmission());
    liquid->setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(liquid->allowsParticleEmission());
}

TEST(SphLiquidSolver, ThermalAnswersFollowTheSystemType)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    const struct
    {
        Type type;
        bool interacts;
        bool active;
    } rows[] = { { Type::None, false, false }, { Type::Isolated, false, true }, { Type::Closed, true, true },
        // Refused by a liquid: Closed stays.
        { Type::ConstantTemperature, true, true }, { Type::ConstantHeatflux, true, true } };
    for (const auto& row : rows) {
        liquid->setThermodynamicSystemType(row.type);
        EXPECT_EQ(liquid->thermallyInteractsWithOtherObjects(), row.interacts) << static_cast<int>(row.type);
        EXPECT_EQ(liquid->thermodynamicsActive(), row.active) << static_cast<int>(row.type);
        EXPECT_EQ(liquid->property("thermodynamicsEnabled").toBool(), row.active);
    }
    liquid->setThermodynamicSystemType(Type::ConstantTemperature);
    liquid->setThermodynamicsEnabled(true);
    EXPECT_EQ(liquid->thermodynamicSystemType(), Type::Closed);
    liquid->setThermodynamicsEnabled(false);
    EXPECT_EQ(liquid->thermodynamicSystemType(), Type::None);
    liquid->setThermodynamicsEnabled(true);
    EXPECT_EQ(liquid->thermodynamicSystemType(), Type::Closed);
    EXPECT_TRUE(liquid->thermodynamicsActiveWithinTimeRange(0.0, 1.0));

    // Without keys only the current state counts.
    liquid->setThermodynamicSystemType(Type::None);
    EXPECT_FALSE(liquid->thermodynamicsActiveWithinTimeRange(0.0, 1.0));
    connectAir(*liquid);
    liquid->setPerformEvaporation(true);
    EXPECT_FALSE(liquid->performsEvaporationEventually());
}

TEST(SphLiquidSolver, DistanceCorrectionComesFromFrictionOrActiveThermodynamics)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_TRUE(liquid->hasDistanceCorrection());
    liquid->setFrictionDistanceCorrection(false);
    EXPECT_FALSE(liquid->hasDistanceCorrection());
    liquid->setDistanceCorrectionThermo(true);
    EXPECT_FALSE(liquid->hasDistanceCorrection());
    liquid->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    EXPECT_TRUE(liquid->hasDistanceCorrection());
}

TEST(SphLiquidSolver, ModelCasesSeparateTheExplicitAccelerationFromOtherUses)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    const CohesionModelInterface* quality = liquid->getCohesionModelImpl(Liquid::OtherUse);
    ASSERT_NE(dynamic_cast<const PotentialForceCohesionQuality*>(quality), nullptr);
    EXPECT_NE(
        dynamic_cast<const CohesionModelNone*>(liquid->getCohesionModelImpl(Liquid::ExplicitAcceleration)), nullptr);
    liquid->setCohesionPerformanceMode(Liquid::PerformanceMode::Speed);
    EXPECT_EQ(
        liquid->getCohesionModelImpl(Liquid::ExplicitAcceleration), liquid->getCohesionModelImpl(Liquid::OtherUse));
    EXPECT_NE(
        dynamic_cast<const PotentialForceCohesionSpeed*>(liquid->getCohesionModelImpl(Liquid::ExplicitAcceleration)),
        nullptr);

    // With implicit viscosity the explicit acceleration adds none; the implicit solve keeps the real model.
    const ViscosityComputer* real = liquid->getViscosityModelImpl(Liquid::OtherUse);
    liquid->setImplicitViscosityEnabled(true);
    liquid->preprocess();
    const ViscosityComputer* explicitModel = liquid->getViscosityModelImpl(Liquid::ExplicitAcceleration);
    EXPECT_NE(explicitModel, real);
    EXPECT_EQ(explicitModel->apparentDynamicViscosity(0).shear, 0.0f);
    EXPECT_EQ(liquid->getViscosityModelImpl(Liquid::OtherUse), real);
    liquid->setImplicitViscosityEnabled(false);
    liquid->preprocess();
    EXPECT_EQ(liquid->getViscosityModelImpl(Liquid::ExplicitAcceleration), real);
}

TEST(SphLiquidSolver, PairwiseCohesionModelsFollowThePairwiseKernels)
{
    LiquidTestScene scene;
    MerixSolver* a = scene.add(QStringLiteral("A"));
    MerixSolver* b = scene.add(QStringLiteral("B"));
    a->setCohesionModel(Liquid::CohesionModel::PairwiseForce);
    b->setSpacing(0.04);
    // Before any kernel update there is no entry: the partner gets no cohesion, never a null model.
    const CohesionModelInterface* none = a->getPairwiseCohesionModelImpl(b, Liquid::OtherUse);
    ASSERT_NE(none, nullptr);
    EXPECT_NE(dynamic_cast<const CohesionModelNone*>(none), nullptr);

    a->updatePairwiseKernels();
    ASSERT_EQ(a->pairwiseCohesionModels().size(), 1u);
    EXPECT_EQ(a->pairwiseCohesionModels()[0].solverKey, static_cast<std::int32_t>(b->uniqueID()));
    const auto* model
        = dynamic_cast<const PairwiseForceCohesion*>(a->getPairwiseCohesionModelImpl(b, Liquid::OtherUse));
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->spacing(), SphSolver::pairSpacing(0.02, 0.04));
    // Rebuilding replaces the list instead of growing it.
    a->updatePairwiseKernels();
    EXPECT_EQ(a->pairwiseCohesionModels().size(), 1u);
}

TEST(SphLiquidSolver, PressuresAreResetOnPreparationUnlessSerialised)
{
    for (const bool serialized : { false, true }) {
        LiquidTestScene scene;
        MerixSolver* liquid = scene.add();
        liquid->resizeParticlesVector(3, false);
        BufferSet::TypedBuffer<float>* pressures = liquid->particleColumns().getTypedBuffer<float>("Pressure");
        const std::uint32_t otherFlags = pressures->flags() & ~BufferSet::kFlagPersistent;
        for (std::size_t i = 0; i < 3; ++i)
            pressures->typedData()[i] = 5.0f;
        liquid->setProperty("serializePressure", serialized);
        liquid->setProperty("consoleDebug", true);
        EXPECT_EQ(pressures->flags() & ~BufferSet::kFlagPersistent, otherFlags);
        EXPECT_EQ(liquid->serializePressure(), serialized);
        MessageCapture capture;
        liquid->prepareForSimulation();
        EXPECT_EQ(pressures->typedData()[2], serialized ? 5.0f : 0.0f) << serialized;
        bool reported = false;
        for (const QString& text : capture.texts(QtInfoMsg))
            reported = reported || text.contains(QStringLiteral("prepared for simulation. The solver currently has"));
        EXPECT_TRUE(reported);
        // Quality cohesion reaches further: the exchange uses the big MPI particle object.
        EXPECT_TRUE(dynamic_cast<ParticleSolver::SolverParticleSynchronizer*>(liquid->getParticleSynchronizer())
                        ->useBigObject());
    }
}

// Properties.

TEST(SphLiquidSolverProperties, RegisteredWithTheirTextsGroupsAndKeyableFlags)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool keyable;
        const char* help;
    };
    const std::vector<Row> rows = {
        { "cohesionModel", "cohesion model", "Cohesion", false,
            "Defines which model is employed to compute the cohesion and adhesion forces." },
        { "cohesionPerformanceMode", "performance mode", "Cohesion", true,
            "Two modes that allow you to trade in quality for computational speed when computing cohesional forces. "
            "For the quality mode the overall computation time might increase by up to a factor of two." },
        { "cohesion", "cohesion", "Cohesion", true,
            "Defines the cohesion coefficient of the fluid. Solid adhesion is multiplied by cohesion." },
        { "adhesion", "adhesion", "Cohesion", true,
            "Defines the adhesion coefficient at the interface between the fluid and other fluid phases." },
        { "viscosityModel", "viscosity model", "Viscosity", false,
            "Defines which model is employed to compute the viscosity." },
        { "dynamicShearViscosity", "shear viscosity", "Viscosity", true,
            "Defines the dynamic shear viscosity coefficient of the fluid." },
        { "dynamicBulkViscosity", "bulk viscosity", "Viscosity", true,
            "Defines the dynamic bulk viscosity coefficient of the fluid." },
        { "flowBehaviorIndex", "flow behavior index", "Viscosity", true,
            "Defines the flow behavior index of the fluid. For values < 1, the fluid is shear thinning. For values > "
            "1, it is shear thickening." },
        { "yieldStress", "yield stress", "Viscosity", true,
            "Defines the yield stress of the fluid. This is the offset in the stress-strain relation. At low strain "
            "rates the apparent viscosity reaches yield stress x stress growth exponent: with explicit viscosity that "
            "limits the time step severely, implicit viscosity does not." },
        { "stressGrowthExponent", "stress growth exponent", "Viscosity", true,
            "Defines the stress growth exponent, which acts as a regularization parameter. It has been proposed by "
            "Papanastasious for Bingham-type fluids." },
        { "addArtificialViscosity", "artificial viscosity", "Viscosity", false,
            "If true, artificial viscosity is automatically added for larger scales to stabilize the solver." },
        { "useLegacyViscosityValues", "legacy viscosity values", "Viscosity", false,
            "If true, viscosity values from simulations of versions lower than 3.3 are preserved to guarantee "
            "similar behavior." },
        { "useViscosityForFriction", "use viscosity for friction", "Friction", true,
            "If true, the apparent viscosity of the fluid is used for the friction." },
        { "shearFriction", "shear friction factor", "Friction", true,
            "Defines the friction factor at the interface with a rigid. It is multiplied with the roughness of the "
            "rigid." },
        { "bulkFriction", "bulk friction factor", "Friction", true,
            "Defines the bulk factor coefficient at the interface with a rigid. It is multiplied with the roughness "
            "of the rigid." },
        { "frictionDistanceCorrection", "distance correction", "Friction", false,
            "Corrects the distance deviation introduced by the boundary sampling." },
        { "applyPositionIntegration", "integrate positions", "Physics", true,
            "If false, positions are not changed due to forces." },
        { "vonKarmanConstant", "von Kármán constant", "Wall Function", true,
            "Defines the von Kármán constant for the wall function." },
        { "turbulentPrandtlNumber", "turbulent Prandtl number", "Wall Function", true,
            "Defines the turbulent Prandtl number for the wall function." },
        { "useCohesionAsAdhesion", "use cohesion as adhesion", "Adhesion", true,
            "If enabled, the effective adhesion of a solid in contact with this fluid is computed as adhesion of "
            "solid times cohesion. If disabled, the effective adhesion is computed taking the \"solid adhesion\" "
            "property of this fluid times the adhesion of the solid." },
        // Registered not keyable; the show rules key it with potential-force cohesion.
        { "boundaryAdhesionFactor", "solid adhesion", "Adhesion", false,
            "Adhesion value used in contact with solids." },
        { "adaptiveTimestep", "adaptive", "Time Stepping", true, "Defines whether adaptive time stepping is used." },
        { "fixedTimestep", "timestep", "Time Stepping", false, "Defines the timestep that is used `adaptive` is off." },
        { "predefinedStuckCoefficients", "predefined stuck values", "Deletion Criteria", false,
            "If true, predefined stuck coefficients are used. Automatically adapts based on the density method." },
        { "highPressureAction", "high pressure action", "Deletion Criteria", false,
            "Sets the action for particles with a pressure above a specified threshold." },
        { "gcCorrectionFactorGap", "gc correction", "Boundary Handling", false,
            "Factor to correct boundary contribution to kernel correction matrix." },
        { "gcCorrectionFactorNoGap", "gc correction (no gap)", "Boundary Handling", false,
            "Factor to correct boundary contribution to kernel correction matrix if no gap is enabled." },
        { "thermodynamicsEnabled", "thermodynamics", "Thermodynamics", true, "" },
        { "performanceMode", "performance mode", "General", false, "" },
        { "serializePressure", "serialize Pressure", "Serialization", false,
            "Specifies whether particle data is written to disk." },
    };
    for (const Row& row : rows) {
        const PropertyMetaInfo& info = liquidMeta(*liquid, row.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromUtf8(row.displayName)) << row.name;
        EXPECT_EQ(info.m_Group, QString::fromLatin1(row.group)) << row.name;
        EXPECT_EQ(info.m_Keyable, row.keyable) << row.name;
        EXPECT_EQ(info.m_Description, QString::fromUtf8(row.help)) << row.name;
    }
    const PropertyMetaInfo& internal = liquidMeta(*liquid, "computeDensityWithoutNeighbors");
    EXPECT_TRUE(
        internal.m_Description.startsWith(QStringLiteral("Ignores neighbor lists during the density computation.")));
    EXPECT_EQ(internal.m_Visibility, Visibility::Advanced);
    EXPECT_FALSE(internal.m_ShowInPropertyEditor);
    EXPECT_TRUE(internal.m_ForceExposeToPython);
    EXPECT_EQ(liquidMeta(*liquid, "useViscosityForFriction").m_Visibility, Visibility::Advanced);
    EXPECT_EQ(liquidMeta(*liquid, "restDensity").m_Description, QStringLiteral("The rest density of the fluid."));
    EXPECT_EQ(liquidMeta(*liquid, "noBoundaryGap").m_Description,
        QStringLiteral("Eliminates the gap between fluid and boundary."));

    // Initial values as registered defaults.
    EXPECT_EQ(liquidMeta(*liquid, "cohesion").m_DefaultValue.toDouble(), 0.072);
    EXPECT_EQ(liquidMeta(*liquid, "dynamicBulkViscosity").m_DefaultValue.toDouble(), 0.003);
    EXPECT_EQ(liquidMeta(*liquid, "stressGrowthExponent").m_DefaultValue.toDouble(), 100.0);
    EXPECT_EQ(liquidMeta(*liquid, "highPressureAction").m_DefaultValue.value<Liquid::HighPressureAction>(),
        Liquid::HighPressureAction::Delete);

    // Units, ranges and enumeration entries.
    const Units::Unit pascalSeconds(Units::Types::PascalSeconds {});
    EXPECT_EQ(liquidMeta(*liquid, "dynamicShearViscosity").m_QuantityInfo.unit(), pascalSeconds);
    EXPECT_EQ(liquidMeta(*liquid, "stressGrowthExponent").m_QuantityInfo.unit(), Units::Unit(units::time::seconds {}));
    EXPECT_EQ(liquidMeta(*liquid, "boundaryAdhesionFactor").m_QuantityInfo.unit(),
        Units::Unit(Units::Types::NewtonsPerMeter {}));
    EXPECT_FALSE(liquidMeta(*liquid, "fixedTimestep").m_QuantityInfo.range().isInside(0.0));
    EXPECT_TRUE(liquidMeta(*liquid, "yieldStress").m_QuantityInfo.range().isInside(0.0));
    EXPECT_FALSE(liquidMeta(*liquid, "yieldStress").m_QuantityInfo.range().isInside(-1.0));
    const Properties::EnumInfo& viscosityModels = liquidMeta(*liquid, "viscosityModel").m_EnumInfo;
    EXPECT_EQ(viscosityModels.displayName(2), "Herschel-Bulkley");
    EXPECT_EQ(viscosityModels.displayName(1), "Newtonian");
    EXPECT_EQ(viscosityModels.toolTip(1), "Default viscosity model for Newtonian fluids.");
    EXPECT_EQ(viscosityModels.visibility(3), Visibility::Advanced);
    EXPECT_EQ(liquidMeta(*liquid, "cohesionModel").m_EnumInfo.visibility(6), Visibility::Level1);
}

TEST(SphLiquidSolverProperties, AFreshLiquidShowsAndHidesAsItsSettingsSay)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    for (const char* name :
        { "cohesionPerformanceMode", "useCohesionAsAdhesion", "cohesion", "adhesion", "maxTimestep" })
        EXPECT_TRUE(liquidShown(*liquid, name)) << name;
    for (const char* name : { "boundaryAdhesionFactor", "flowBehaviorIndex", "yieldStress", "stressGrowthExponent",
             "addArtificialViscosity", "shearFriction", "bulkFriction", "fixedTimestep", "density", "stuckThreshold",
             "maxDensityThreshold" })
        EXPECT_FALSE(liquidShown(*liquid, name)) << name;
    EXPECT_TRUE(liquidShown(*liquid, "predefinedStuckCoefficients"));
}

TEST(SphLiquidSolverProperties, TheThermalSettingsAreRegisteredUnderThermodynamics)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool keyable;
        const char* help;
    };
    const std::vector<Row> rows = {
        { "heatCapacity", "heat capacity", "Thermodynamics", true, "The specific isobaric mass heat capacity." },
        { "thermalConductivity", "thermal conductivity", "Thermodynamics", true,
            "The property of a material to conduct heat." },
        { "averageConductivity", "average conductivity", "Interface Handling", false,
            "If true, the average conductivity at the interface is taken, otherwise two times the product over sum "
            "as proposed by Monaghan." },
        { "implicitThermoMinIterations", "min. iterations", "Thermo Solver", false, "Minimum iterations." },
        { "implicitThermoMaxIterations", "max. iterations", "Thermo Solver", false, "Maximum iterations." },
        { "implicitThermoTolerance", "tolerance", "Thermo Solver", false,
            "Defines the accuracy that should be achieved by the solver before stopping." },
        { "applyFluidVolumeScaleFactor", "apply solid volume scale factor", "Interface Handling", false,
            "If disabled, only the volume scale factors of rigids are considered." },
        { "convergenceCriterion", "convergence criterion", "Thermodynamics", false,
            "For a less conservative criterion, switch to the criterion observing the pairwise temperature "
            "difference." },
        { "implicitThermoEnabled", "implicit", "Thermodynamics", false,
            "If true, thermodynamics is solved in an implicit way." },
        { "useTemperatureBasedViscosity", "temp. based viscosity", "Thermodynamics", false,
            "If on, the viscosity can be keyframed based on the temperature." },
        { "useTemperatureBasedDensity", "temp. based density", "Thermodynamics", false,
            "If on, the density can be keyframed based on the temperature." },
        { "distanceCorrectionThermo", "distance correction thermo", "Interface Handling", false,
            "If true, the distance at the solid interface is corrected to enforce resolution independency." },
        // Registered keyable; keyable only while temperature-based density is on.
        { "density", "density", "Physics", false, "" },
    };
    for (const Row& row : rows) {
        const PropertyMetaInfo& info = liquidMeta(*liquid, row.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromUtf8(row.displayName)) << row.name;
        EXPECT_EQ(info.m_Group, QString::fromLatin1(row.group)) << row.name;
        EXPECT_EQ(info.m_Keyable, row.keyable) << row.name;
        EXPECT_EQ(info.m_Description, QString::fromUtf8(row.help)) << row.name;
    }
    EXPECT_EQ(liquidMeta(*liquid, "implicitThermoTolerance").m_DefaultValue.toDouble(), 0.5);
    EXPECT_EQ(liquidMeta(*liquid, "applyFluidVolumeScaleFactor").m_Visibility, Visibility::Advanced);
    EXPECT_EQ(liquidMeta(*liquid, "thermalConductivity").m_QuantityInfo.unit(),
        Units::Unit(Units::Types::WattsPerMeterKelvin {}));
    EXPECT_EQ(liquidMeta(*liquid, "heatCapacity").m_QuantityInfo.unit(),
        Units::Unit(Units::Types::JoulesPerKilogramKelvin {}));
    EXPECT_EQ(liquidMeta(*liquid, "thermodynamicSystemType").m_EnumInfo.enabledEntries(), (std::vector<int> { 0, 3 }))
        << "a liquid offers None and Closed";

    // Shown with a thermal type; the iteration settings only with implicit conduction as well.
    using Type = ThermoEnums::ThermodynamicSystemType;
    for (const char* name :
        { "heatCapacity", "convergenceCriterion", "implicitThermoEnabled", "distanceCorrectionThermo" })
        EXPECT_FALSE(liquidShown(*liquid, name)) << name;
    EXPECT_FALSE(liquid->isPropertyGroupEnabled(QStringLiteral("Thermo Solver")));
    liquid->setThermodynamicSystemType(Type::Closed);
    for (const char* name :
        { "heatCapacity", "convergenceCriterion", "implicitThermoEnabled", "distanceCorrectionThermo" })
        EXPECT_TRUE(liquidShown(*liquid, name)) << name;
    EXPECT_FALSE(liquid->isPropertyGroupEnabled(QStringLiteral("Thermo Solver")));
    EXPECT_TRUE(liquid->setProperty("implicitThermoEnabled", true));
    EXPECT_TRUE(liquid->isPropertyGroupEnabled(QStringLiteral("Thermo Solver")));
    EXPECT_TRUE(liquid->setProperty("implicitThermoMaxIterations", 7));
    EXPECT_EQ(liquid->thermoSolverFluid()->maxIterations(), 7);
}

TEST(SphLiquidSolverProperties, TheShowRulesHoldOverATableOfSettings)
{
    using CM = Liquid::CohesionModel;
    struct Row
    {
        const char* what;
        std::function<void(Liquid&)> set;
        std::vector<std::pair<const char*, bool>> shownAfter;
        std::vector<std::pair<const char*, bool>> keyableAfter;
    };
    const std::vector<Row> rows = {
        { "cohesion as adhesion off", [](Liquid& l) { l.setUseCohesionAsAdhesion(false); },
            { { "boundaryAdhesionFactor", true } }, { { "boundaryAdhesionFactor", true } } },
        { "pairwise force", [](Liquid& l) { l.setCohesionModel(CM::PairwiseForce); },
            { { "cohesionPerformanceMode", false }, { "useCohesionAsAdhesion", false }, { "cohesion", true } },
            { { "useCohesionAsAdhesion", false } } },
        { "CSS", [](Liquid& l) { l.setCohesionModel(CM::CSS); }, { { "cohesion", false }, { "adhesion", false } },
            { { "cohesion", false }, { "adhesion", false } } },
        { "Herschel-Bulkley", [](Liquid& l) { l.setViscosityModel(Liquid::ViscosityModel::HerschelBulkley); },
            { { "flowBehaviorIndex", true }, { "yieldStress", true }, { "stressGrowthExponent", true } }, {} },
        { "legacy values", [](Liquid& l) { l.setUseLegacyViscosityValues(true); },
            { { "addArtificialViscosity", true } }, {} },
        { "own friction", [](Liquid& l) { l.setUseViscosityForFriction(false); },
            { { "shearFriction", true }, { "bulkFriction", true } }, {} },
        { "fixed step", [](Liquid& l) { l.setAdaptiveTimestep(false); },
            { { "fixedTimestep", true }, { "maxTimestep", false } },
            { { "fixedTimestep", true }, { "maxTimestep", false } } },
        { "thermal density",
            [](Liquid& l) {
                l.setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
                l.setUseTemperatureBasedDensity(true);
                l.enableDisableProperties();
            },
            { { "density", true }, { "restDensity", false } }, { { "density", true } } },
        { "own stuck values", [](Liquid& l) { l.setUsePredefinedStuckCoefficients(false); },
            { { "stuckThreshold", true }, { "maxDensityThreshold", true } }, {} },
        { "no stuck prevention", [](Liquid& l) { l.setStuckPrevention(false); },
            { { "predefinedStuckCoefficients", false }, { "stuckThreshold", false } }, {} },
        { "evaporation",
            [](Liquid& l) {
                connectAir(l);
                l.setPerformEvaporation(true);
            },
            { { "evapPrefactor", true } }, {} },
        { "implicit viscosity", [](Liquid& l) { l.setImplicitViscosityEnabled(true); },
            { { "implicitViscosityTolerance", true } }, {} },
    };
    for (const Row& row : rows) {
        LiquidTestScene scene;
        MerixSolver* liquid = scene.add();
        row.set(*liquid);
        for (const auto& [name, expected] : row.shownAfter)
            EXPECT_EQ(liquidShown(*liquid, name), expected) << row.what << ": " << name;
        for (const auto& [name, expected] : row.keyableAfter)
            EXPECT_EQ(liquidMeta(*liquid, name).m_Keyable, expected) << row.what << ": " << name;
    }
}

TEST(SphLiquidSolverProperties, TemperatureBasedViscosityReadsKeyframesOverTemperature)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_TRUE(liquidMeta(*liquid, "dynamicShearViscosity").m_KeyframeInfo.mappedAgainstTime());
    liquid->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    liquid->setUseTemperatureBasedViscosity(true);
    liquid->enableDisableProperties();
    for (const char* name : { "dynamicShearViscosity", "dynamicBulkViscosity" }) {
        const Properties::KeyframeInfo& keys = liquidMeta(*liquid, name).m_KeyframeInfo;
        EXPECT_EQ(keys.m_MappedQuantity, QStringLiteral("temperature")) << name;
        EXPECT_EQ(keys.m_MappedUnit, Units::Unit(units::temperature::celsius {})) << name;
    }
    liquid->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::None);
    liquid->enableDisableProperties();
    EXPECT_TRUE(liquidMeta(*liquid, "dynamicShearViscosity").m_KeyframeInfo.mappedAgainstTime());
}

TEST(SphLiquidSolverProperties, OnlyChangedValuesAreStoredForTheModelParameters)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setProperty("yieldStress", 2.5);
    EXPECT_EQ(liquid->yieldStress(), 2.5);
    liquid->setProperty("vonKarmanConstant", std::nan(""));
    EXPECT_TRUE(std::isnan(liquid->vonKarmanConstant()));
    liquid->setProperty("vonKarmanConstant", 0.4);
    EXPECT_EQ(liquid->vonKarmanConstant(), 0.4);
    EXPECT_EQ(liquid->property("density").toDouble(), liquid->restDensity());
    EXPECT_FALSE(liquid->property("performanceMode").toBool());
}

// Model selection and older scenes.

TEST(SphLiquidSolverModels, EachViscosityModelSelectsItsComputer)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_EQ(liquid->getViscosityModelImpl(Liquid::OtherUse)->apparentDynamicViscosity(0).shear, 0.001f);
    EXPECT_EQ(liquidColumn(*liquid, "strain rate"), nullptr);
    liquid->setViscosityModel(Liquid::ViscosityModel::HerschelBulkley);
    const BufferSet::AbstractBuffer* strainRate = liquidColumn(*liquid, "strain rate");
    ASSERT_NE(strainRate, nullptr);
    EXPECT_NE(strainRate->flags() & BufferSet::kFlagPersistent, 0u);
    // A rebuild replaces the law and with it the column; there is never a second one.
    liquid->setViscosityModel(Liquid::ViscosityModel::HerschelBulkley);
    EXPECT_NE(liquidColumn(*liquid, "strain rate"), nullptr);

    liquid->setViscosityModel(Liquid::ViscosityModel::None);
    const ViscosityComputer* none = liquid->getViscosityModelImpl(Liquid::OtherUse);
    EXPECT_EQ(none->apparentDynamicViscosity(0).shear, 0.0f);
    // A model rebuilt before the next preprocess is also the explicit one: no dangling model.
    EXPECT_EQ(liquid->getViscosityModelImpl(Liquid::ExplicitAcceleration), none);
    EXPECT_EQ(none->spatiallyConstantDynamicViscosity().bulk, 0.003f);
}

TEST(SphLiquidSolverModels, HerschelBulkleyViscosityFollowsTheStrainRate)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setViscosityModel(Liquid::ViscosityModel::HerschelBulkley);
    liquid->setFlowBehaviorIndex(2.0);
    liquid->setYieldStress(3.0);
    liquid->setStressGrowthExponent(10.0);
    liquid->resizeParticlesVector(2, false);
    BufferSet::TypedBuffer<float>* rates = liquid->particleColumns().getTypedBuffer<float>("strain rate");
    rates->typedData()[0] = 0.0f;
    rates->typedData()[1] = 2.0f;
    liquid->prepareNonsimulationData();
    const ViscosityComputer* model = liquid->getViscosityModelImpl(Liquid::OtherUse);
    EXPECT_EQ(model->apparentDynamicViscosity(0).shear, 0.0f);
    const float yield = static_cast<float>(1.0 - std::exp(-20.0)) * static_cast<float>(1.5);
    EXPECT_FLOAT_EQ(model->apparentDynamicViscosity(1).shear, 0.001f * 2.0f + yield);
    EXPECT_FLOAT_EQ(model->apparentDynamicViscosity(1).bulk, 0.003f * 2.0f + yield);
}

TEST(SphLiquidSolverModels, CohesionModelChangesRebuildSignalAndSwitchUnits)
{
    using CM = Liquid::CohesionModel;
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    int changes = 0;
    QObject::connect(liquid, &Liquid::cohesionModelChanged, [&changes] { ++changes; });
    const Units::Unit newtonsPerMeter(Units::Types::NewtonsPerMeter {});
    EXPECT_EQ(liquidMeta(*liquid, "cohesion").m_QuantityInfo.unit(), newtonsPerMeter);

    liquid->setCohesionModel(CM::PairwiseForce);
    EXPECT_EQ(changes, 0);
    EXPECT_NE(dynamic_cast<const PairwiseForceCohesion*>(liquid->getCohesionModelImpl(Liquid::OtherUse)), nullptr);
    EXPECT_EQ(liquidMeta(*liquid, "cohesion").m_QuantityInfo.unit(), Units::Unit::dimensionless());
    EXPECT_EQ(liquidMeta(*liquid, "adhesion").m_QuantityInfo.unit(), Units::Unit::dimensionless());
    EXPECT_EQ(liquid->cohesion(), 0.072);

    liquid->setCohesionModel(CM::CSS);
    EXPECT_EQ(changes, 1);
    const int index = liquid->metaObject()->indexOfProperty("cohesionModel");
    auto synchronized = [&] {
        const std::vector<int>& list = liquid->multiphaseProperties();
        return std::find(list.begin(), list.end(), index) != list.end();
    };
    EXPECT_TRUE(synchronized());
    EXPECT_NE(dynamic_cast<const CohesionModelNone*>(liquid->getCohesionModelImpl(Liquid::OtherUse)), nullptr);
    liquid->setCohesionModel(CM::PairwiseForce);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(synchronized());

    liquid->setCohesionModel(CM::PotentialForce);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(liquidMeta(*liquid, "adhesion").m_QuantityInfo.unit(), newtonsPerMeter);
    EXPECT_EQ(liquid->adhesion(), 0.072);
    const CohesionModelInterface* before = liquid->getCohesionModelImpl(Liquid::OtherUse);
    liquid->setCohesionPerformanceMode(Liquid::PerformanceMode::Speed);
    const auto* speed
        = dynamic_cast<const PotentialForceCohesionSpeed*>(liquid->getCohesionModelImpl(Liquid::OtherUse));
    ASSERT_NE(speed, nullptr);
    EXPECT_NE(speed, before);
    EXPECT_EQ(speed->performanceMode(), Liquid::PerformanceMode::Speed);
    EXPECT_DOUBLE_EQ(speed->densityPrefactor(998.2071), 1.0);
}

TEST(SphLiquidSolverModels, ACohesionModelWrittenBeforeTheLiquidsInitialisationIsOnlyStored)
{
    LiquidTestScene scene;
    scene.managed.scene.setInitialized();
    auto* liquid = static_cast<MerixSolver*>(scene.managed.create(QStringLiteral("Merix Solver")));
    const CohesionModelInterface* before = liquid->getCohesionModelImpl(Liquid::OtherUse);
    int changes = 0;
    QObject::connect(liquid, &Liquid::cohesionModelChanged, [&changes] { ++changes; });
    liquid->setCohesionModel(Liquid::CohesionModel::CSS);
    EXPECT_EQ(liquid->cohesionModel(), Liquid::CohesionModel::CSS);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(liquid->getCohesionModelImpl(Liquid::OtherUse), before);
}

TEST(SphLiquidSolverModels, PredefinedStuckValuesApplyOnlyInAnInitialisedScene)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_EQ(liquid->stuckThreshold(), 0.9);
    EXPECT_EQ(liquid->maxDensityThreshold(), 1.6);
    liquid->setProperty("stuckThreshold", 0.5);
    liquid->setProperty("maxDensityThreshold", 2.0);
    liquid->setUsePredefinedStuckCoefficients(false);
    liquid->setUsePredefinedStuckCoefficients(true);
    EXPECT_EQ(liquid->stuckThreshold(), 0.5) << "a loading scene keeps the stored thresholds";
    scene.managed.scene.setInitialized();
    liquid->setUsePredefinedStuckCoefficients(true);
    EXPECT_EQ(liquid->stuckThreshold(), 0.9);
    EXPECT_EQ(liquid->maxDensityThreshold(), 1.6);
}

TEST(SphLiquidSolverModels, OlderViscosityModelsAreConverted)
{
    struct Row
    {
        const char* model;
        double spacing;
        double mu;
        double shear;
        double bulk;
        bool artificial;
        const char* message;
    };
    const Row rows[] = {
        { "Laminar", 0.0005, 0.01, 0.001, 0.0, false, "The viscosity has been converted from" },
        { "MerixViscosity", 0.01, 0.5, 0.5 / (10.0 / 19.0 * 0.01 + 9.0 / 19.0), 0.0, true, "as the viscosity model" },
        { "Monaghan", 0.02, 0.05, 0.0, 0.05, false, "The respective viscosity coefficient is now stored in" },
        { "Morris", 0.02, 0.05, 0.05, 0.0, false, "The Morris viscosity model has been automatically converted" },
        { "Laminar_Morris", 0.004, 0.02, 1000.0 * 0.25 * 0.02 / 10.0, 0.0, false, "has been replaced." },
        // Any other older name stored a kinematic value: it is scaled by the rest density.
        { "Unknown", 0.02, 0.05, 50.0, 0.0, false, "has been replaced." },
    };
    for (const Row& row : rows) {
        LiquidTestScene scene;
        MerixSolver* liquid = scene.add(QStringLiteral("Water"));
        liquid->setRestDensity(1000.0);
        liquid->setSpacing(row.spacing);
        liquid->setDynamicShearViscosity(row.mu);
        MessageCapture capture;
        liquid->convertViscosityValues(QString::fromLatin1(row.model));
        EXPECT_NEAR(liquid->dynamicShearViscosity(), row.shear, 1e-12) << row.model;
        EXPECT_EQ(liquid->dynamicBulkViscosity(), row.bulk) << row.model;
        EXPECT_EQ(liquid->addArtificialViscosity(), row.artificial) << row.model;
        EXPECT_TRUE(liquid->useLegacyViscosityValues()) << row.model;
        EXPECT_TRUE(liquid->useViscosityForFriction()) << row.model;
        bool logged = false;
        for (const QString& text : capture.texts(QtInfoMsg))
            logged = logged || (row.message && text.startsWith(QStringLiteral("Water")) && text.contains(row.message));
        EXPECT_EQ(logged, row.message != nullptr) << row.model;
    }
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setRestDensity(1000.0);
    liquid->setSpacing(0.01);
    liquid->setDynamicShearViscosity(0.5);
    liquid->convertViscosityValues(QStringLiteral("MerixViscosity"));
    EXPECT_NEAR(liquid->dynamicShearViscosity(), 1.043956, 1e-6);
    // A conversion that leaves the value as it is logs nothing.
    liquid->setDynamicShearViscosity(0.0);
    MessageCapture capture;
    liquid->convertViscosityValues(QStringLiteral("Laminar"));
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    EXPECT_EQ(liquid->dynamicShearViscosity(), 0.0);
}

TEST(SphLiquidSolverModels, MerixCohesionBecomesPairwiseForceAndRigidsAreConvertedOnce)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add(QStringLiteral("Water"));
    auto* rigid = dynamic_cast<ParticleRigid*>(scene.create("Box"));
    ASSERT_NE(rigid, nullptr);
    rigid->setAdhesion(2.0);
    rigid->setViscosity(0.01);
    rigid->setRoughness(7.0);

    liquid->setCohesionModel(Liquid::CohesionModel::MerixCohesion);
    liquid->setCohesion(0.5);
    liquid->convertCohesionAndFriction({ rigid }, false);
    EXPECT_EQ(liquid->cohesionModel(), Liquid::CohesionModel::PairwiseForce);
    EXPECT_DOUBLE_EQ(liquid->cohesion(), 0.01);
    EXPECT_EQ(rigid->adhesion(), 2.0);
    EXPECT_EQ(rigid->roughness(), 7.0);

    liquid->setCohesionModel(Liquid::CohesionModel::MerixCohesion);
    MessageCapture capture;
    liquid->convertCohesionAndFriction({ rigid }, true);
    EXPECT_DOUBLE_EQ(rigid->adhesion(), 0.04);
    EXPECT_DOUBLE_EQ(rigid->roughness(), 0.01 / 0.0005);
    EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("Water converted MerixCohesion to PairwiseForce model.")));

    // Without shear viscosity only the MerixCohesion path touches the rigids (adhesion, not roughness).
    liquid->setDynamicShearViscosity(0.0);
    MessageCapture quiet;
    liquid->convertCohesionAndFriction({ rigid }, true);
    EXPECT_TRUE(quiet.texts(QtInfoMsg).empty());
    liquid->setCohesionModel(Liquid::CohesionModel::MerixCohesion);
    liquid->convertCohesionAndFriction({ rigid }, true);
    EXPECT_DOUBLE_EQ(rigid->adhesion(), 0.0008);
    EXPECT_DOUBLE_EQ(rigid->roughness(), 20.0);
}

// Solver steps.

TEST(SphLiquidSolverSteps, LiquidsShareOneStepPerName)
{
    LiquidTestScene scene;
    MerixSolver* a = scene.add(QStringLiteral("A"));
    MerixSolver* b = scene.add(QStringLiteral("B"));
    SolverGraph graph;
    SphDensityUpdate* density = b->createDensityStep(graph);
    EXPECT_EQ(a->createDensityStep(graph), density);
    EXPECT_EQ(density->instances(), (std::vector<SphSolver*> { b, a }));
    EXPECT_EQ(graph.findSolverStep("Solvers: Compute Densities"), density);
    EXPECT_TRUE(density->m_allowParticleDeletion);
    EXPECT_FALSE(density->m_protectFlaggedParticles);
    EXPECT_TRUE(density->m_removeParticlesToAchieveRestDensity);
    EXPECT_FALSE(density->m_closedDomainFactorsInitialized);
    EXPECT_EQ(density->m_fluidFilterMask, (ParticleProvider::FilterMask { 0x18, 0 }));
    EXPECT_EQ(density->m_secondaryFilterMask, (ParticleProvider::FilterMask { 0x1c0, 0 }));
    EXPECT_EQ(density->m_closedDomainStatisticName, "Closed Domain Density Factor");
    EXPECT_TRUE(density->timed());
    EXPECT_TRUE(density->countForLoadBalancing());

    for (const auto& [name, create] :
        std::vector<std::pair<std::string, CompositeDeferredSolverStep* (SphLiquidSolver::*)(SolverGraph&)>> {
            { "Solvers: Integrate Velocities", &SphLiquidSolver::createIntegrateVelocitiesStep },
            { "Solvers: Integrate Positions", &SphLiquidSolver::createIntegratePositionsStep },
            { "Solvers: Fill Viscosity Buffer", &SphLiquidSolver::createFillViscosityBufferStep } }) {
        CompositeDeferredSolverStep* step = (a->*create)(graph);
        EXPECT_EQ((b->*create)(graph), step) << name;
        EXPECT_EQ(step->name(), name);
        EXPECT_EQ(step->instances().size(), 2u) << name;
    }
    // The passes are not built yet: executing the steps runs no work and changes nothing.
    ParticleWorldState state;
    EXPECT_EQ(graph.steps().size(), 4u);
    for (const char* name : { "Solvers: Integrate Velocities", "Solvers: Fill Viscosity Buffer" })
        EXPECT_NO_THROW(graph.findSolverStep(name)->execute(state)) << name;
}

TEST(SphLiquidSolverSteps, AStepOfAnotherTypeUnderTheNameIsRefused)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    SolverGraph graph;
    graph.addSolverStep(std::make_shared<CompositeSynchronizedSolverStep>("Solvers: Integrate Velocities"));
    expectCriticalThrow<std::runtime_error>([&] { liquid->createIntegrateVelocitiesStep(graph); },
        "A solver step with the name Solvers: Integrate Velocities already exists, but has the wrong type!");
    graph.addSolverStep(std::make_shared<CompositeDeferredSolverStep>("Solvers: Compute Densities"));
    expectCriticalThrow<std::runtime_error>([&] { liquid->createDensityStep(graph); },
        "A solver step with the name Solvers: Compute Densities already exists, but has the wrong type!");
}

TEST(SphLiquidSolverSteps, ConditionalStepsAppearOnlyUnderTheirConditions)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    SolverGraph graph;
    CohesionQualityUpdate* quality = liquid->createQualityCohesionStep(graph);
    ASSERT_NE(quality, nullptr);
    EXPECT_EQ(quality->name(), "Solvers: Compute Quality Cohesions");
    EXPECT_EQ(quality->instances(), (std::vector<SphLiquidSolver*> { liquid }));

    SolverGraph speedGraph;
    liquid->setCohesionPerformanceMode(Liquid::PerformanceMode::Speed);
    EXPECT_EQ(liquid->createQualityCohesionStep(speedGraph), nullptr);
    EXPECT_TRUE(speedGraph.steps().empty());

    EXPECT_EQ(liquid->createImplicitViscosityStep(speedGraph), nullptr);
    EXPECT_FALSE(liquid->implicitViscositySolver()->hasImplementation());
    liquid->setImplicitViscosityEnabled(true);
    ImplicitViscositySolverStep* implicit = liquid->createImplicitViscosityStep(speedGraph);
    ASSERT_NE(implicit, nullptr);
    EXPECT_EQ(implicit->name(), "Solvers: Update Implicit Viscosity");
    EXPECT_EQ(implicit->instances(), (std::vector<ViscositySolver*> { liquid->implicitViscositySolver() }));
    EXPECT_TRUE(liquid->implicitViscositySolver()->hasImplementation());
}

TEST(SphLiquidSolverSteps, SynchronisedSolversThatAreNotLiquidsAreSkipped)
{
    struct Listener : ParticleSolver::RequestBufferListener
    {
        explicit Listener(ParticleSolver* solver)
            : solver(solver)
        { }
        void onRequestBuffer(const std::string&, ParticleSynchronizer::Range) override { }
        ParticleSolver* listenerSolver() const override { return solver; }
        ParticleSolver* solver;
    };
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add(QStringLiteral("A"));
    MerixSolver* boundary = scene.add(QStringLiteral("B"));
    Merix::Test::TestParticleSolver other;
    Listener otherListener(&other);
    Listener boundaryListener(boundary);
    auto* synchronizer = dynamic_cast<ParticleSolver::SolverParticleSynchronizer*>(liquid->getParticleSynchronizer());
    ASSERT_NE(synchronizer, nullptr);
    synchronizer->addListener(&otherListener);
    synchronizer->addListener(&boundaryListener);
    liquid->setImplicitViscosityEnabled(true);
    boundary->setImplicitViscosityEnabled(true);

    SolverGraph graph;
    ASSERT_NE(liquid->createImplicitViscosityStep(graph), nullptr);
    EXPECT_TRUE(liquid->implicitViscositySolver()->hasImplementation());
    EXPECT_TRUE(boundary->implicitViscositySolver()->hasImplementation());
    ParticleWorldState state;
    EXPECT_NO_THROW(liquid->createFillViscosityBufferStep(graph)->execute(state));
    synchronizer->removeListener(&otherListener);
    synchronizer->removeListener(&boundaryListener);
}

TEST(SphLiquidSolverSteps, TheScrambleStepIsUntimedAndRunsBetweenPreprocessAndDensities)
{
    LiquidTestScene scene;
    MerixSolver* liquid = scene.add();
    SolverGraph without;
    liquid->createScrambleNeighborListStep(without);
    EXPECT_EQ(without.findSolverStep("Fluids scramble neighbor lists"), nullptr);

    liquid->setScrambleSeed(42);
    SolverGraph graph;
    liquid->createPreprocessStep(graph);
    liquid->createDensityStep(graph);
    liquid->createScrambleNeighborListStep(graph);
    SolverStep* scramble = graph.findSolverStep("Fluids scramble neighbor lists");
    ASSERT_NE(scramble, nullptr);
    EXPECT_FALSE(scramble->timed());
    graph.generateOrderedSolverSteps();
    std::vector<std::string> order;
    for (const auto* wrapper : graph.orderedSteps())
        order.push_back(wrapper->step->name());
    EXPECT_EQ(order,
        (std::vector<std::string> { "Preprocess", "Fluids scramble neighbor lists", "Solvers: Compute Densities" }));

    // Either neighbour may be missing.
    SolverGraph alone;
    liquid->createScrambleNeighborListStep(alone);
    EXPECT_NO_THROW(alone.generateOrderedSolverSteps());
}
