// The main liquid's 50 settings: their records, the group tree, the show and hide rules and the effects of writing
// them, including negative iteration counts from scene files and scripts.

#include "common/message_capture.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/units/unit_types.h"
#include "solvers/merix_solver_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>

#include <units.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MerixSolverScene;
using Merix::Test::MessageCapture;
using Criterion = IterativePressureSolverSettings::StoppingCriterion;
using Properties::QuantityInfo;
using Properties::RangeType;

namespace {

enum class Kind { Bool, Double, Int, Variant, Sampling, Criterion };

struct PropertyRow
{
    std::string name;
    std::string displayName;
    std::string group;
    std::string help;
    Kind kind;
    QVariant defaultValue;
    std::optional<QuantityInfo> quantity;
    Visibility level;
    /// With the defaults: the rules hide bulkModulus and surfaceTensionCoefficient, so neither is keyable yet.
    bool keyable = false;
    bool synchronizedWithPhases = false;
};

QuantityInfo quantity(const Units::Unit& unit, RangeType range)
{
    return QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

const Units::Unit kNone = Units::Unit::dimensionless();
const Units::Unit kPercent = Units::Unit(units::concentration::percent {});
const Units::Unit kPascal = Units::Unit(units::pressure::pascals {});
const Units::Unit kNewtonPerMetre = Units::Unit(Units::Types::NewtonsPerMeter {});

/// The eleven rows of one solve's set, in declaration order.
std::vector<PropertyRow> solveSet(const std::string& suffix, const std::string& group, const std::string& residual,
    Visibility a, Visibility b, Criterion criterion)
{
    const int combined = static_cast<int>(criterion);
    return {
        { "minIterations" + suffix, "min. iterations", group, "Minimum iterations the " + suffix + " solver does.",
            Kind::Int, 1, quantity(kNone, RangeType::NonNegative), a },
        { "maxIterations" + suffix, "max. iterations", group,
            "Maximum iterations the " + suffix + " solver is allowed to do.", Kind::Int, 100,
            quantity(kNone, RangeType::NonNegative), a },
        { "stoppingCriterion" + suffix, "stopping criterion", group,
            "Stopping criterion the solver uses for determining when to stop its iterations for the " + suffix
                + " solver.",
            Kind::Criterion, combined, std::nullopt, a },
        { "toleratedResidual" + suffix, residual, group,
            "If stopping criterion is set to density this relates to tolerated density error percentage.", Kind::Double,
            0.1, quantity(kPercent, RangeType::NonNegative), a },
        { "maxToleratedHighDensityPercentage" + suffix, "max high density particles", group,
            "If the stopping criterion is set to density combined, the solver will perform iterations until the "
            "percentage of high-density particles is below this threshold given as a percentage of the number of "
            "fluid particles.",
            Kind::Double, 0.01, quantity(kPercent, RangeType::NonNegative), a },
        { "toleratedResidual" + suffix + "_Second", "high density threshold", group,
            "Particles with a higher density deviation (percentage) than the given threshold are classified as high "
            "density particles (see property max high density particles).",
            Kind::Double, 5.0, quantity(kPercent, RangeType::NonNegative), a },
        { "clampMinimumPressure" + suffix, "clamp minimum pressure", group,
            "If enabled, the pressure is clamped to a user-specified minimum.", Kind::Bool, true, std::nullopt, b },
        { "minimumPressureClampValue" + suffix, "minimum pressure", group, "Specifies the minimum pressure value.",
            Kind::Double, 0.0, quantity(kPascal, RangeType::Unbounded), b },
        { "rjOmega" + suffix, "RJ omega", group, "Omega for the relaxed Jacobi solver in density-invariant solve.",
            Kind::Double, 0.5, quantity(kNone, RangeType::NonNegative), Visibility::Advanced },
        { "enableAdaptiveRjOmega" + suffix, "adaptive RJ omega", group,
            "If enabled, the omega will be adjusted dynamically.", Kind::Bool, true, std::nullopt, a },
        { "enableImprovedRJ" + suffix, "improved RJ", group, "Use the improved relaxed jacobi method.", Kind::Bool,
            true, std::nullopt, a },
    };
}

/// The 50 rows in declaration order, which is the order of the meta-object indices.
std::vector<PropertyRow> propertyTable()
{
    const std::string pressure = "Pressure Solver";
    const std::string di = "Density Invariant Solver";
    const std::string df = "Divergence Free Solver";
    const std::string ps = "Position Shift Solver";
    std::vector<PropertyRow> rows = {
        { "enableKernelCorrection", "gradient correction", pressure,
            "If on, the kernel gradient is computed using a correction for first-order consistency.", Kind::Bool, false,
            std::nullopt, Visibility::Standard, false, true },
        { "gcSymmetric", "gc symmetric", pressure,
            "If on and gradient correction is enabled, the computed forces are symmetrized. This, however, introduces "
            "a certain amount of artificial kinetic energy.",
            Kind::Bool, true, std::nullopt, Visibility::Level1 },
        { "solverType", "solver type", pressure, "Allows to select the pressure solver formulation.", Kind::Variant, 0,
            std::nullopt, Visibility::Level1 },
        { "pressureInitialValue", "initial pressure value", di,
            "Factor which determines how the pressure is initialized before solving the pressure - factor is "
            "multiplied with the previous pressure of the particle.",
            Kind::Double, 0.5, quantity(kNone, RangeType::UnitInterval), Visibility::Level1 },
        { "useLastErrorForInitialPressure", "use error for initial pressure", di,
            "If on, the error and pressure of the last time step is used to intialize the pressure for this time "
            "step.",
            Kind::Bool, true, std::nullopt, Visibility::Advanced },
        { "clampNegativeDensityError", "ignore negative density error", di,
            "If true, negative density errors are clamped to zero in density invariant pressure solve.", Kind::Bool,
            false, std::nullopt, Visibility::Advanced },
        { "applyPressure", "apply pressure", pressure, "If true, pressure force is applied.", Kind::Bool, true,
            std::nullopt, Visibility::Advanced, true },
        { "enableEquationOfState", "implicit equation of state", pressure,
            "Defines whether an implicit equation of state is used. Turning it on allows to define a bulk modulus "
            "which enforces a linearized relation between pressure and density.",
            Kind::Bool, false, std::nullopt, Visibility::Standard },
        { "bulkModulus", "bulk modulus", "Implicit Equation of State",
            "Defines the bulk modulus. Only relevant if the implicit equation of state is on.", Kind::Double, 2.2e9,
            quantity(kPascal, RangeType::NonNegative), Visibility::Standard },
        { "surfaceTensionCoefficient", "surface tension", "Cohesion", "Surface tension for two phase simulations.",
            Kind::Double, 0.072, quantity(kNewtonPerMetre, RangeType::NonNegative), Visibility::Level1, false, true },
        { "updateNeighborAfterCorrection", "update neighbors twice", ps,
            "Performs a second neighbor search after position shifting.", Kind::Bool, false, std::nullopt,
            Visibility::Advanced },
        { "enableInitializationDamping", "stable initialization", pressure,
            "Discards pressure-based velocity changes once for each particle that becomes part of the simulation.",
            Kind::Bool, true, std::nullopt, Visibility::Standard },
        { "maxToleratedDfvDensityError", "max df error", df,
            "Maximum tolerated density error for the dfv solver in percent.", Kind::Double, 0.005,
            quantity(kPercent, RangeType::Percent), Visibility::Level1 },
        { "toleratedDfvDensityErrorTimestepScale", "max df error timestep scale", df,
            "Controls timestep-guided scaling of the tolerated dfv density error.", Kind::Double, 4.0,
            quantity(kNone, RangeType::NonNegative), Visibility::Level1 },
        { "maxToleratedDfvPressureChange", "max df pressure change", df,
            "Tolerated average pressure change for determining dfv solver convergence.", Kind::Double, 10.0,
            quantity(kPascal, RangeType::NonNegative), Visibility::Level1 },
        { "backgroundPressureFactor", "background pressure factor", pressure,
            "Sets a factor that is multiplied to the background pressure defined by a void solver", Kind::Double, 1.0,
            std::nullopt, Visibility::Advanced },
        { "samplingCorrectionMethod", "sampling correction method", di,
            "Sets the method used to correct artificial density errors that commonly occur during initialization or "
            "refinement / simplification.",
            Kind::Sampling, 0, std::nullopt, Visibility::Standard, false, true },
    };
    for (auto set : { solveSet("DI", di, "density error", Visibility::Standard, Visibility::Advanced,
                          Criterion::DensityErrorCombined),
             solveSet("DF", df, "residual", Visibility::Level3, Visibility::Level3, Criterion::ResidualMax),
             solveSet(
                 "PS", ps, "density error", Visibility::Level1, Visibility::Level1, Criterion::DensityErrorCombined) })
        rows.insert(rows.end(), set.begin(), set.end());
    return rows;
}

void expectType(const QMetaProperty& property, Kind kind)
{
    const auto expectEnum = [&](const char* scope, const char* name, bool scoped) {
        ASSERT_TRUE(property.isEnumType());
        EXPECT_STREQ(property.enumerator().scope(), scope);
        EXPECT_STREQ(property.enumerator().name(), name);
        EXPECT_EQ(property.enumerator().isScoped(), scoped);
    };
    switch (kind) {
    case Kind::Bool:
        EXPECT_EQ(property.userType(), QMetaType::Bool);
        break;
    case Kind::Double:
        EXPECT_EQ(property.userType(), QMetaType::Double);
        break;
    case Kind::Int:
        EXPECT_EQ(property.userType(), QMetaType::Int);
        break;
    case Kind::Variant:
        expectEnum("Merix::Core::MerixSolver", "SolverVariant", false);
        break;
    case Kind::Sampling:
        expectEnum("Merix::Core::MerixSolver", "SamplingCorrectionMethod", true);
        break;
    case Kind::Criterion:
        expectEnum("Merix::Core::IterativePressureSolverSettings", "StoppingCriterion", true);
        break;
    }
}

const PropertyMetaInfo& meta(MerixSolver& liquid, const char* name)
{
    const PropertyMetaInfo* info = liquid.propertyMetaInfo(QString::fromLatin1(name));
    if (!info)
        throw std::runtime_error(std::string("no record for ") + name);
    return *info;
}

bool shown(MerixSolver& liquid, const char* name)
{
    return meta(liquid, name).m_ShowInPropertyEditor;
}

} // namespace

TEST(MerixSolverProperties, EveryPropertyCarriesItsIndexRecordAndDefault)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const QMetaObject* metaObject = &MerixSolver::staticMetaObject;
    ASSERT_EQ(metaObject->propertyCount() - metaObject->propertyOffset(), 50);
    const std::vector<PropertyRow> rows = propertyTable();
    ASSERT_EQ(rows.size(), 50u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PropertyRow& row = rows[i];
        SCOPED_TRACE(row.name);
        const int index = metaObject->indexOfProperty(row.name.c_str());
        EXPECT_EQ(index, metaObject->propertyOffset() + static_cast<int>(i));
        const QMetaProperty property = metaObject->property(index);
        expectType(property, row.kind);
        EXPECT_TRUE(property.isReadable() && property.isWritable() && property.isDesignable() && property.isScriptable()
            && property.isStored());

        const PropertyMetaInfo& info = meta(*liquid, row.name.c_str());
        EXPECT_EQ(info.m_DisplayName.toStdString(), row.displayName);
        EXPECT_EQ(info.m_Group.toStdString(), row.group);
        EXPECT_EQ(info.m_Description.toStdString(), row.help);
        EXPECT_EQ(info.m_Visibility, row.level);
        EXPECT_EQ(info.m_Keyable, row.keyable);
        const bool enumeration = row.kind == Kind::Variant || row.kind == Kind::Sampling || row.kind == Kind::Criterion;
        if (enumeration) {
            EXPECT_EQ(info.m_DefaultValue.toInt(), row.defaultValue.toInt());
            EXPECT_EQ(property.read(liquid).toInt(), row.defaultValue.toInt()) << "the default is the value";
        } else {
            EXPECT_EQ(info.m_DefaultValue, row.defaultValue);
            EXPECT_EQ(property.read(liquid), row.defaultValue) << "the default is the value";
        }
        if (row.quantity)
            EXPECT_TRUE(info.m_QuantityInfo == *row.quantity);
        else
            EXPECT_FALSE(info.m_QuantityInfo.isInitialized());
        const std::vector<int>& synchronized = liquid->multiphaseProperties();
        EXPECT_EQ(std::count(synchronized.begin(), synchronized.end(), index) != 0, row.synchronizedWithPhases);
        EXPECT_EQ(liquid->multiresProperties().count(index), 1u) << "kept equal across resolution levels";
    }
}

TEST(MerixSolverProperties, TheSolverVariantsCarryTheirDisplayNamesAndToolTips)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const Properties::EnumInfo& variants = meta(*liquid, "solverType").m_EnumInfo;
    EXPECT_EQ(variants.displayName(MerixSolver::MerixDI), "Density invariant");
    EXPECT_EQ(variants.displayName(MerixSolver::MerixDIPS), "DI/PS");
    EXPECT_EQ(variants.displayName(MerixSolver::MerixDFVDIP), "DFV/DIP");
    EXPECT_EQ(variants.toolTip(MerixSolver::MerixDI),
        "The density invariant (DI) solver is the default pressure solver formulation.");
    EXPECT_EQ(variants.toolTip(MerixSolver::MerixDIPS),
        "First, a density invariant (DI) step is done before doing a position shift (PS). The position shift step can "
        "be used to improve the particle sampling (e.g. in a closed domain to avoid void spaces) without influencing "
        "the velocity field of the fluid.");
    EXPECT_EQ(variants.toolTip(MerixSolver::MerixDFVDIP), "");
    for (const auto variant : { MerixSolver::MerixDI, MerixSolver::MerixDIPS, MerixSolver::MerixDFVDIP })
        EXPECT_EQ(variants.visibility(variant), Visibility::Standard);
    const Properties::EnumInfo& sampling = meta(*liquid, "samplingCorrectionMethod").m_EnumInfo;
    EXPECT_EQ(sampling.displayName(1), "Continuous");
}

TEST(MerixSolverProperties, TheGroupTreeAndItsEnabledSolvesFollowTheVariant)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    struct GroupRow
    {
        const char* name;
        const char* parent;
        bool expanded;
    };
    for (const GroupRow& row :
        { GroupRow { "Pressure Solver", "Physics", false }, { "Implicit Equation of State", "Pressure Solver", false },
            { "Density Invariant Solver", "Pressure Solver", true },
            { "Divergence Free Solver", "Pressure Solver", true },
            { "Position Shift Solver", "Pressure Solver", true } }) {
        const auto group = liquid->propertyGroups().find(QString::fromLatin1(row.name));
        ASSERT_NE(group, liquid->propertyGroups().end()) << row.name;
        EXPECT_EQ(group->parent, QString::fromLatin1(row.parent)) << row.name;
        EXPECT_EQ(group->expanded, row.expanded) << row.name;
    }

    struct VariantRow
    {
        MerixSolver::SolverVariant variant;
        bool divergenceFree;
        bool positionShift;
    };
    for (const VariantRow& row : { VariantRow { MerixSolver::MerixDI, false, false },
             { MerixSolver::MerixDIPS, false, true }, { MerixSolver::MerixDFVDIP, true, false } }) {
        liquid->setSolverType(row.variant);
        EXPECT_TRUE(liquid->isPropertyGroupEnabled(QStringLiteral("Density Invariant Solver")));
        EXPECT_EQ(liquid->isPropertyGroupEnabled(QStringLiteral("Divergence Free Solver")), row.divergenceFree)
            << row.variant;
        EXPECT_EQ(liquid->isPropertyGroupEnabled(QStringLiteral("Position Shift Solver")), row.positionShift)
            << row.variant;
    }
}

TEST(MerixSolverProperties, TheDivergenceFreeAndSamplingSettingsAreShownByVariantCouplingAndMethod)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add(QStringLiteral("Coarse"));
    MerixSolver* finer = scene.add(QStringLiteral("Fine"));
    using Method = MerixSolver::SamplingCorrectionMethod;
    struct Row
    {
        MerixSolver::SolverVariant variant;
        Method method;
        bool chained;
        bool dfvTolerances;
        bool samplingMethod;
        bool damping;
    };
    const Row rows[] = {
        { MerixSolver::MerixDI, Method::Instant, false, false, true, true },
        { MerixSolver::MerixDI, Method::Continuous, false, false, true, false },
        { MerixSolver::MerixDIPS, Method::Instant, false, false, true, true },
        { MerixSolver::MerixDFVDIP, Method::Instant, false, true, false, false },
        { MerixSolver::MerixDI, Method::Instant, true, false, false, false },
        { MerixSolver::MerixDFVDIP, Method::Instant, true, true, false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "variant " << row.variant << ", method " << static_cast<int>(row.method)
                                        << ", chained " << row.chained);
        const bool linked = liquid->fluidRefinementOutputSlot().size() != 0;
        if (row.chained && !linked)
            ConnectionSlotInterface::connect_throw(
                &liquid->fluidRefinementOutputSlot(), &finer->fluidRefinementInputSlot());
        if (!row.chained && linked)
            ConnectionSlotInterface::disconnect(
                &liquid->fluidRefinementOutputSlot(), &finer->fluidRefinementInputSlot());
        liquid->setSolverType(row.variant);
        liquid->setSamplingCorrectionMethod(row.method);
        for (const char* name :
            { "maxToleratedDfvDensityError", "toleratedDfvDensityErrorTimestepScale", "maxToleratedDfvPressureChange" })
            EXPECT_EQ(shown(*liquid, name), row.dfvTolerances) << name;
        for (const char* name : { "stoppingCriterionDF", "toleratedResidualDF", "toleratedResidualDF_Second",
                 "maxToleratedHighDensityPercentageDF" })
            EXPECT_EQ(shown(*liquid, name), !row.dfvTolerances) << name;
        EXPECT_TRUE(shown(*liquid, "minIterationsDF")) << "the other DF settings stay";
        EXPECT_EQ(shown(*liquid, "samplingCorrectionMethod"), row.samplingMethod);
        EXPECT_EQ(shown(*liquid, "enableInitializationDamping"), row.damping);
    }
}

TEST(MerixSolverProperties, TheEquationOfStateCohesionAndGradientCorrectionShowTheirSettings)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const auto shownAndKeyable = [&](const char* name) {
        const PropertyMetaInfo& info = meta(*liquid, name);
        EXPECT_EQ(info.m_ShowInPropertyEditor, info.m_Keyable) << name << ": shown and keyable go together";
        return info.m_ShowInPropertyEditor;
    };
    EXPECT_FALSE(shownAndKeyable("bulkModulus"));
    liquid->setEnableEquationOfState(true);
    EXPECT_TRUE(shownAndKeyable("bulkModulus"));
    liquid->setProperty("enableEquationOfState", false);
    EXPECT_FALSE(shownAndKeyable("bulkModulus"));

    EXPECT_FALSE(shownAndKeyable("surfaceTensionCoefficient"));
    liquid->setCohesionModel(SphLiquidSolver::CohesionModel::CSS);
    EXPECT_TRUE(shownAndKeyable("surfaceTensionCoefficient"));
    liquid->setCohesionModel(SphLiquidSolver::CohesionModel::None);
    EXPECT_FALSE(shownAndKeyable("surfaceTensionCoefficient"));

    EXPECT_FALSE(shown(*liquid, "gcSymmetric"));
    liquid->setEnableKernelCorrection(true);
    EXPECT_TRUE(shown(*liquid, "gcSymmetric"));
    EXPECT_FALSE(meta(*liquid, "gcSymmetric").m_Keyable) << "only shown";
}

TEST(MerixSolverProperties, ClampingAMinimumPressureShowsOnlyItsOwnSetsValue)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    EXPECT_TRUE(liquid->setProperty("clampMinimumPressurePS", false));
    EXPECT_FALSE(liquid->clampMinimumPressurePS());
    EXPECT_FALSE(shown(*liquid, "minimumPressureClampValuePS"));
    EXPECT_TRUE(shown(*liquid, "minimumPressureClampValueDI"));
    EXPECT_TRUE(shown(*liquid, "minimumPressureClampValueDF"));
    liquid->setClampMinimumPressurePS(true);
    EXPECT_TRUE(shown(*liquid, "minimumPressureClampValuePS"));
}

TEST(MerixSolverProperties, SwitchingGradientCorrectionOffRemovesTheCorrectionColumnAtOnce)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setEnableKernelCorrection(false) /* no pressure component yet */;
    liquid->prepareForSimulation();
    liquid->setEnableKernelCorrection(true);
    PressureSolverComponent* component = liquid->pressureComponent();
    component->ensureHasKernelCorrectionBuffer();
    ASSERT_NE(liquid->particleColumns().findBuffer("kernel_correction"), nullptr);
    liquid->setEnableKernelCorrection(false);
    EXPECT_EQ(liquid->particleColumns().findBuffer("kernel_correction"), nullptr);
    EXPECT_EQ(component->kernelCorrection().buffer(), nullptr);
    liquid->setEnableKernelCorrection(true);
    EXPECT_EQ(liquid->particleColumns().findBuffer("kernel_correction"), nullptr) << "the solve adds it when needed";
    component->ensureHasKernelCorrectionBuffer();
    EXPECT_NE(liquid->particleColumns().findBuffer("kernel_correction"), nullptr);
}

TEST(MerixSolverProperties, AStoredVariantKeyReadsBackAsItsValue)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const QMetaProperty property
        = MerixSolver::staticMetaObject.property(MerixSolver::staticMetaObject.indexOfProperty("solverType"));
    const QVariant read = AtomicVariantSerializer::deserialize(QStringLiteral("MerixDIPS"), property);
    ASSERT_TRUE(read.isValid());
    EXPECT_EQ(read.toInt(), 1);
    ASSERT_TRUE(property.write(liquid, read));
    EXPECT_EQ(liquid->solverType(), MerixSolver::MerixDIPS);
    EXPECT_TRUE(liquid->isPropertyGroupEnabled(QStringLiteral("Position Shift Solver")));
    EXPECT_EQ(AtomicVariantSerializer::serialize(property.read(liquid), property), QStringLiteral("MerixDIPS"));
}

TEST(MerixSolverProperties, NegativeIterationCountsAreStoredAsZeroWithAWarning)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add(QStringLiteral("Water"));
    for (const char* name : { "minIterationsDI", "maxIterationsDI", "minIterationsDF", "maxIterationsDF",
             "minIterationsPS", "maxIterationsPS" }) {
        SCOPED_TRACE(name);
        MessageCapture capture;
        ASSERT_TRUE(liquid->setProperty(name, -1));
        EXPECT_EQ(liquid->property(name).toInt(), 0);
        EXPECT_TRUE(capture.contains(QtWarningMsg,
            QStringLiteral("Water: %1 cannot be negative; -1 is stored as 0.").arg(QString::fromLatin1(name))));
        ASSERT_TRUE(liquid->setProperty(name, 7));
        EXPECT_EQ(liquid->property(name).toInt(), 7);
    }
    EXPECT_EQ(liquid->instructionsDI().maxIterations, 7u);
    liquid->setMaxIterationsDI(-5);
    EXPECT_EQ(liquid->instructionsDI().maxIterations, 0u) << "no solve rather than about 4.3e9 iterations";
    EXPECT_FALSE(liquid->needToComputePressure());
}

TEST(MerixSolverProperties, SynchronisedSettingsReachTheFinerLevel)
{
    MerixSolverScene scene;
    MerixSolver* coarse = scene.add(QStringLiteral("Coarse"));
    MerixSolver* fine = scene.add(QStringLiteral("Fine"));
    ConnectionSlotInterface::connect_throw(&coarse->fluidRefinementOutputSlot(), &fine->fluidRefinementInputSlot());
    coarse->setSurfaceTensionCoefficient(0.05);
    EXPECT_EQ(fine->surfaceTensionCoefficient(), 0.05);
    coarse->setSamplingCorrectionMethod(MerixSolver::SamplingCorrectionMethod::Continuous);
    EXPECT_EQ(fine->samplingCorrectionMethod(), MerixSolver::SamplingCorrectionMethod::Continuous);
    coarse->setEnableKernelCorrection(true);
    EXPECT_TRUE(fine->enableKernelCorrection());
    EXPECT_TRUE(shown(*fine, "gcSymmetric")) << "the finer level's rules follow its new value";

    // A criterion write in a chain has the editor's visibility recomputed.
    scene.scene.setEditorVisibilityChanged(false);
    coarse->setStoppingCriterionPS(Criterion::ResidualAvg);
    EXPECT_TRUE(scene.scene.editorVisibilityChanged());
}
