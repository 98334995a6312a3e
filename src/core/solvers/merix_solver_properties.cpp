// The main liquid's settings as registered properties: metadata, groups, the show and hide rules and the effects of
// writing them.

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/units/unit_types.h"

#include <units.h>

#include <optional>

namespace Merix::Core {

namespace MerixSolverProperties {

using Properties::QuantityInfo;
using Properties::RangeType;

QuantityInfo quantity(const Units::Unit& unit, RangeType range)
{
    return QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

Units::Unit percent()
{
    return Units::Unit(units::concentration::percent {});
}

Units::Unit pascals()
{
    return Units::Unit(units::pressure::pascals {});
}

const QString kPressureSolver = QStringLiteral("Pressure Solver");
const QString kEquationOfState = QStringLiteral("Implicit Equation of State");
const QString kDensityInvariant = QStringLiteral("Density Invariant Solver");
const QString kDivergenceFree = QStringLiteral("Divergence Free Solver");
const QString kPositionShift = QStringLiteral("Position Shift Solver");

} // namespace MerixSolverProperties

namespace MSP = MerixSolverProperties;

void MerixSolver::addPropertyGroups()
{
    SphLiquidSolver::addPropertyGroups();
    addChildGroup(MSP::kPressureSolver, QStringLiteral("Physics"), false);
    addChildGroup(MSP::kEquationOfState, MSP::kPressureSolver, false);
    addChildGroup(MSP::kDensityInvariant, MSP::kPressureSolver, true);
    addChildGroup(MSP::kDivergenceFree, MSP::kPressureSolver, true);
    addChildGroup(MSP::kPositionShift, MSP::kPressureSolver, true);
    enableDisableSubgroups();
}

void MerixSolver::addSolveSettingsProperties(const QString& suffix, const QString& group,
    const QString& residualDisplayName, Visibility levelA, Visibility levelB)
{
    using Properties::QuantityInfo;
    using Properties::RangeType;
    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const auto add = [&](const char* base, const char* displayName, const QString& description, Visibility level,
                         const std::optional<QuantityInfo>& quantity) {
        PropertyMetaInfo* info = addProperty(
            QString::fromLatin1(base) + suffix, QString::fromLatin1(displayName), group, description, false);
        info->m_Visibility = level;
        if (quantity)
            info->m_QuantityInfo = *quantity;
    };
    add("rjOmega", "RJ omega", QStringLiteral("Omega for the relaxed Jacobi solver in density-invariant solve."),
        Visibility::Advanced, MSP::quantity(dimensionless, RangeType::NonNegative));
    add("enableAdaptiveRjOmega", "adaptive RJ omega",
        QStringLiteral("If enabled, the omega will be adjusted dynamically."), levelA, std::nullopt);
    add("enableImprovedRJ", "improved RJ", QStringLiteral("Use the improved relaxed jacobi method."), levelA,
        std::nullopt);
    add("minIterations", "min. iterations", QStringLiteral("Minimum iterations the ") + suffix + " solver does.",
        levelA, MSP::quantity(dimensionless, RangeType::NonNegative));
    add("maxIterations", "max. iterations",
        QStringLiteral("Maximum iterations the ") + suffix + " solver is allowed to do.", levelA,
        MSP::quantity(dimensionless, RangeType::NonNegative));

    PropertyMetaInfo* info = addProperty(QStringLiteral("toleratedResidual") + suffix, residualDisplayName, group,
        QStringLiteral("If stopping criterion is set to density this relates to tolerated density error percentage."),
        false);
    info->m_Visibility = levelA;
    info->m_QuantityInfo = MSP::quantity(MSP::percent(), RangeType::NonNegative);
    info = addProperty(QStringLiteral("toleratedResidual") + suffix + QStringLiteral("_Second"),
        QStringLiteral("high density threshold"), group,
        QStringLiteral("Particles with a higher density deviation (percentage) than the given threshold are "
                       "classified as high density particles (see property max high density particles)."),
        false);
    info->m_Visibility = levelA;
    info->m_QuantityInfo = MSP::quantity(MSP::percent(), RangeType::NonNegative);

    add("stoppingCriterion", "stopping criterion",
        QStringLiteral("Stopping criterion the solver uses for determining when to stop its iterations for the ")
            + suffix + " solver.",
        levelA, std::nullopt);
    add("maxToleratedHighDensityPercentage", "max high density particles",
        QStringLiteral("If the stopping criterion is set to density combined, the solver will perform iterations "
                       "until the percentage of high-density particles is below this threshold given as a "
                       "percentage of the number of fluid particles."),
        levelA, MSP::quantity(MSP::percent(), RangeType::NonNegative));
    add("clampMinimumPressure", "clamp minimum pressure",
        QStringLiteral("If enabled, the pressure is clamped to a user-specified minimum."), levelB, std::nullopt);
    add("minimumPressureClampValue", "minimum pressure", QStringLiteral("Specifies the minimum pressure value."),
        levelB, MSP::quantity(MSP::pascals(), RangeType::Unbounded));
}

void MerixSolver::addProperties()
{
    SphLiquidSolver::addProperties();
    using Properties::RangeType;

    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const auto add = [this](const char* name, const char* displayName, const QString& group, const QString& description,
                         bool keyable, Visibility level,
                         const std::optional<Properties::QuantityInfo>& quantity = std::nullopt) {
        PropertyMetaInfo* info
            = addProperty(QString::fromLatin1(name), QString::fromLatin1(displayName), group, description, keyable);
        info->m_Visibility = level;
        if (quantity)
            info->m_QuantityInfo = *quantity;
        return info;
    };

    PropertyMetaInfo* info = add("solverType", "solver type", MSP::kPressureSolver,
        QStringLiteral("Allows to select the pressure solver formulation."), false, Visibility::Level1);
    Properties::EnumInfo& variants = info->m_EnumInfo;
    variants.m_DisplayNames[MerixDI] = "Density invariant";
    variants.m_DisplayNames[MerixDIPS] = "DI/PS";
    variants.m_DisplayNames[MerixDFVDIP] = "DFV/DIP";
    variants.m_ToolTips[MerixDI] = "The density invariant (DI) solver is the default pressure solver formulation.";
    variants.m_ToolTips[MerixDIPS]
        = "First, a density invariant (DI) step is done before doing a position shift (PS). The position shift step "
          "can be used to improve the particle sampling (e.g. in a closed domain to avoid void spaces) without "
          "influencing the velocity field of the fluid.";
    for (const SolverVariant variant : { MerixDI, MerixDIPS, MerixDFVDIP })
        variants.m_Visibilities[variant] = Visibility::Standard;

    addSolveSettingsProperties(QStringLiteral("DI"), MSP::kDensityInvariant, QStringLiteral("density error"),
        Visibility::Standard, Visibility::Advanced);
    updatePropertyVisibilityDueToMultiRes();

    add("clampNegativeDensityError", "ignore negative density error", MSP::kDensityInvariant,
        QStringLiteral("If true, negative density errors are clamped to zero in density invariant pressure solve."),
        false, Visibility::Advanced);
    add("pressureInitialValue", "initial pressure value", MSP::kDensityInvariant,
        QStringLiteral("Factor which determines how the pressure is initialized before solving the pressure - factor "
                       "is multiplied with the previous pressure of the particle."),
        false, Visibility::Level1, MSP::quantity(dimensionless, RangeType::UnitInterval));
    add("useLastErrorForInitialPressure", "use error for initial pressure", MSP::kDensityInvariant,
        QStringLiteral("If on, the error and pressure of the last time step is used to intialize the pressure for "
                       "this time step."),
        false, Visibility::Advanced);

    addSolveSettingsProperties(QStringLiteral("PS"), MSP::kPositionShift, QStringLiteral("density error"),
        Visibility::Level1, Visibility::Level1);
    add("updateNeighborAfterCorrection", "update neighbors twice", MSP::kPositionShift,
        QStringLiteral("Performs a second neighbor search after position shifting."), false, Visibility::Advanced);

    addSolveSettingsProperties(
        QStringLiteral("DF"), MSP::kDivergenceFree, QStringLiteral("residual"), Visibility::Level3, Visibility::Level3);
    updatePropertyVisibilityDueToMultiRes();

    add("enableInitializationDamping", "stable initialization", MSP::kPressureSolver,
        QStringLiteral("Discards pressure-based velocity changes once for each particle that becomes part of the "
                       "simulation."),
        false, Visibility::Standard);
    add("enableKernelCorrection", "gradient correction", MSP::kPressureSolver,
        QStringLiteral("If on, the kernel gradient is computed using a correction for first-order consistency."), false,
        Visibility::Standard);
    add("gcSymmetric", "gc symmetric", MSP::kPressureSolver,
        QStringLiteral("If on and gradient correction is enabled, the computed forces are symmetrized. This, however, "
                       "introduces a certain amount of artificial kinetic energy."),
        false, Visibility::Level1);
    add("applyPressure", "apply pressure", MSP::kPressureSolver, QStringLiteral("If true, pressure force is applied."),
        true, Visibility::Advanced);
    add("enableEquationOfState", "implicit equation of state", MSP::kPressureSolver,
        QStringLiteral("Defines whether an implicit equation of state is used. Turning it on allows to define a bulk "
                       "modulus which enforces a linearized relation between pressure and density."),
        false, Visibility::Standard);
    add("bulkModulus", "bulk modulus", MSP::kEquationOfState,
        QStringLiteral("Defines the bulk modulus. Only relevant if the implicit equation of state is on."), true,
        Visibility::Standard, MSP::quantity(MSP::pascals(), RangeType::NonNegative));
    add("surfaceTensionCoefficient", "surface tension", QStringLiteral("Cohesion"),
        QStringLiteral("Surface tension for two phase simulations."), true, Visibility::Level1,
        MSP::quantity(Units::Unit(Units::Types::NewtonsPerMeter {}), RangeType::NonNegative));
    addPropertyToSynchronizeForMultiphase(QStringLiteral("surfaceTensionCoefficient"));

    add("maxToleratedDfvDensityError", "max df error", MSP::kDivergenceFree,
        QStringLiteral("Maximum tolerated density error for the dfv solver in percent."), false, Visibility::Level1,
        MSP::quantity(MSP::percent(), RangeType::Percent));
    add("toleratedDfvDensityErrorTimestepScale", "max df error timestep scale", MSP::kDivergenceFree,
        QStringLiteral("Controls timestep-guided scaling of the tolerated dfv density error."), false,
        Visibility::Level1, MSP::quantity(dimensionless, RangeType::NonNegative));
    add("maxToleratedDfvPressureChange", "max df pressure change", MSP::kDivergenceFree,
        QStringLiteral("Tolerated average pressure change for determining dfv solver convergence."), false,
        Visibility::Level1, MSP::quantity(MSP::pascals(), RangeType::NonNegative));
    addPropertyToSynchronizeForMultiphase(QStringLiteral("enableKernelCorrection"));

    add("samplingCorrectionMethod", "sampling correction method", MSP::kDensityInvariant,
        QStringLiteral("Sets the method used to correct artificial density errors that commonly occur during "
                       "initialization or refinement / simplification."),
        false, Visibility::Standard);
    addPropertyToSynchronizeForMultiphase(QStringLiteral("samplingCorrectionMethod"));
    add("backgroundPressureFactor", "background pressure factor", MSP::kPressureSolver,
        QStringLiteral("Sets a factor that is multiplied to the background pressure defined by a void solver"), false,
        Visibility::Advanced);

    addPropertyGroupToSynchronizeForMultires(QStringLiteral("Physics"));
    enableDisableProperties();
}

void MerixSolver::enableDisableProperties()
{
    SphLiquidSolver::enableDisableProperties();
    setShowInPropertyAndKeyframeEditor("bulkModulus", m_enableEquationOfState);
    setShowInPropertyAndKeyframeEditor("surfaceTensionCoefficient", cohesionModel() == CohesionModel::CSS);
    setShowInPropertyEditor("gcSymmetric", m_enableKernelCorrection);
    const bool dfv = m_solverType == MerixDFVDIP;
    for (const char* name :
        { "maxToleratedDfvDensityError", "toleratedDfvDensityErrorTimestepScale", "maxToleratedDfvPressureChange" })
        setShowInPropertyEditor(name, dfv);
    for (const char* name : { "stoppingCriterionDF", "toleratedResidualDF", "toleratedResidualDF_Second",
             "maxToleratedHighDensityPercentageDF" })
        setShowInPropertyEditor(name, !dfv);
    const bool samplingCorrection = !dfv && m_fluidRefinementInput.size() == 0 && m_fluidRefinementOutput.size() == 0;
    setShowInPropertyEditor("samplingCorrectionMethod", samplingCorrection);
    setShowInPropertyEditor("enableInitializationDamping",
        samplingCorrection && m_samplingCorrectionMethod == SamplingCorrectionMethod::Instant);
}

void MerixSolver::enableDisableSubgroups()
{
    setPropertyGroupEnabled(MSP::kDensityInvariant, true);
    setPropertyGroupEnabled(MSP::kDivergenceFree, m_solverType == MerixDFVDIP);
    setPropertyGroupEnabled(MSP::kPositionShift, m_solverType == MerixDIPS);
}

void MerixSolver::setSolverType(SolverVariant variant)
{
    m_solverType = variant;
    enableDisableSubgroups();
    enableDisableProperties();
    updateCarriedPressureColumns();
}

void MerixSolver::setEnableKernelCorrection(bool on)
{
    m_enableKernelCorrection = on;
    if (!on && m_pressureComponent) {
        // The pressure component adds the column again when it next builds a corrected system.
        BufferSet::AbstractBuffer* column = m_pressureComponent->kernelCorrection().buffer();
        m_particles.removeBuffer(column ? column : m_particles.findBuffer("kernel_correction"));
    }
    if (hasInitializedScene())
        synchronizeMultiphaseProperties();
    enableDisableProperties();
}

void MerixSolver::setEnableEquationOfState(bool on)
{
    m_enableEquationOfState = on;
    enableDisableProperties();
}

void MerixSolver::setSurfaceTensionCoefficient(double coefficient)
{
    m_surfaceTensionCoefficient = coefficient;
    synchronizeMultiphaseProperties();
}

void MerixSolver::setSamplingCorrectionMethod(SamplingCorrectionMethod method)
{
    m_samplingCorrectionMethod = method;
    enableDisableProperties();
    if (hasInitializedScene())
        synchronizeMultiphaseProperties();
}

} // namespace Merix::Core
