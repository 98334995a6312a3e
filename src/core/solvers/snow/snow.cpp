// The snow solver as an object: its settings with their meta information, the defaults it imposes on the liquid,
// its particle buffers and the hooks with which it changes the liquid's behaviour.

#include "core/solvers/snow/snow.h"

#include "core/objects/enum_info.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solids/sph_rigid.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"

#include <units.h>

#include <QtCore/QDebug>

#include <algorithm>
#include <limits>

namespace Merix::Core {

namespace SnowProperties {

const QString kSnowGroup = QStringLiteral("Snow Solver");
const QString kElasticGroup = QStringLiteral("Elastic Solver");
const QString kNumericsGroup = QStringLiteral("Numerics");
const QString kBoundaryGroup = QStringLiteral("Boundary Handling");

/// The liquid's settings of the boundary pressure, which only the Stress model uses.
constexpr const char* kBoundaryPressureSettings[]
    = { "noBoundaryGap", "forceCoefficient", "samplingCorrection", "densityCorrection", "gcCorrectionFactorGap",
          "gcCorrectionFactorNoGap", "clampBoundaryPressure", "boundaryOnlyVolume" };

} // namespace SnowProperties

namespace SP = SnowProperties;

SnowSolver::SnowSolver(PluginFactory* factory)
    : SphLiquidSolver(factory)
    , m_elasticSettings(this, QStringLiteral("elastic"), SP::kElasticGroup)
{
    m_objectMask |= kSnowObjectMaskBit;
    BufferSet& set = particleColumns();
    const auto attribute
        = [](BufferSet::AbstractBuffer* column) { column->setFlags(column->flags() | BufferSet::kFlagPersistent); };
    attribute(set.addUniqueBuffer<matrix33f>("elastic_defgrad", true, &m_elasticDefGrad, matrix33f::identity()));
    attribute(set.addUniqueBuffer<Math::vec3f>("initial guess", true, &m_initialGuess, Math::vec3f(0.0f, 0.0f, 0.0f)));
    attribute(set.addUniqueBuffer<float>("plastic_defgraddet", true, &m_plasticDefGradDet, 1.0f));
    attribute(set.addUniqueBuffer<matrix33f>("kernel_correction", true, &m_kernelCorrection, matrix33f::identity()));
    set.addDisabledUniqueBuffer<bool>("collided", false, &m_collided, false);
    set.addDisabledUniqueBuffer<Math::vec3f>(
        "collided_velocities", false, &m_collidedVelocities, Math::vec3f(0.0f, 0.0f, 0.0f));
    set.addDisabledUniqueBuffer<matrix33f>("cauchy_stress", false, &m_cauchyStress, matrix33f::zero());
    set.addDisabledUniqueBuffer<Math::vec3f>(
        "boundarygradsum", false, &m_boundaryGradSum, Math::vec3f(0.0f, 0.0f, 0.0f));
    set.addUniqueBuffer<Math::vec3f>("inv_diag_A", false, &m_invDiagA, Math::vec3f(1.0f, 1.0f, 1.0f));

    setRestDensity(400.0);
    setViscosityModel(ViscosityModel::Newtonian);
    m_forceCoefficient = 1.2;
    updateViscosityModel();
    setDynamicShearViscosity(0.0);
    setDynamicBulkViscosity(0.0);
    setCohesionModel(CohesionModel::PotentialForce);
    setCohesionPerformanceMode(PerformanceMode::Speed);
    setUseCohesionAsAdhesion(false);
    setCohesion(0.0);
    setAdhesion(0.0);
    enableDisableProperties();
    setNoBoundaryGap(true);
    setFrictionDistanceCorrection(true);
    setProperty("bulkFriction", 0.0);
    setUseViscosityForFriction(false);
    setProperty("shearFriction", 1.0);
    enableDisableProperties();

    m_elasticSettings.setMaxIterations(100);
    m_elasticSettings.setStoppingCriterion(IterativeSolverProperties::AvgResidual);
    m_elasticSettings.setTolerance(0.001);

    SnowSolver::setPredefinedStuckValues();
    m_minDensityClampValue = 0.0;
    m_minFluidMaxDensityCoefficient = 99999.0;
}

SnowSolver::~SnowSolver()
{
    m_bicgstabPeer.reset();
    m_cgPeer.reset();
    m_cauchyStress.bind(nullptr);
    m_boundaryGradSum.bind(nullptr);
    m_collidedVelocities.bind(nullptr);
    m_collided.bind(nullptr);
    m_initialGuess.bind(nullptr);
    m_kernelCorrection.bind(nullptr);
    m_plasticDefGradDet.bind(nullptr);
    m_elasticDefGrad.bind(nullptr);
    m_invDiagA.bind(nullptr);
}

bool SnowSolver::usesBoundaryRestitution() const
{
    return boundaryModel() == SnowSolver::Impulse;
}

void SnowSolver::connectBoundarySolid(SphRigid& solid)
{
    SphLiquidSolver::connectBoundarySolid(solid);
    connect(this, &SnowSolver::boundaryModelChanged, &solid, &SphRigid::enableDisableRestitutiveCoefficient,
        Qt::DirectConnection);
}

void SnowSolver::disconnectBoundarySolid(SphRigid& solid)
{
    SphLiquidSolver::disconnectBoundarySolid(solid);
    disconnect(this, &SnowSolver::boundaryModelChanged, &solid, &SphRigid::enableDisableRestitutiveCoefficient);
}

void SnowSolver::setPredefinedStuckValues()
{
    m_stuckThreshold = 0.9;
    m_maxDensityThreshold = 1.8;
}

void SnowSolver::addProperties()
{
    SphLiquidSolver::addProperties();
    using Properties::FloatingPointRange;
    using Properties::QuantityInfo;
    using Properties::RangeType;
    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const QuantityInfo nonNegative(dimensionless, FloatingPointRange<double>::fromType(RangeType::NonNegative));
    const auto add = [this](const char* name, const char* displayName, const QString& group, const char* help,
                         bool keyable, Visibility level) {
        PropertyMetaInfo* info = addProperty(
            QString::fromLatin1(name), QString::fromUtf8(displayName), group, QString::fromUtf8(help), keyable);
        if (level != Visibility::Standard)
            info->m_Visibility = level;
        return info;
    };
    const Visibility standard = Visibility::Standard;
    const Visibility level1 = Visibility::Level1;
    const Visibility advanced = Visibility::Advanced;

    add("criticalCompression", "critical compression", SP::kSnowGroup,
        "Defines the compression at which the snow starts to deform plastically.", true, standard)
        ->m_QuantityInfo
        = nonNegative;
    add("criticalStretch", "critical stretch", SP::kSnowGroup,
        "Defines the stretch at which the snow starts to deform plastically.", true, standard)
        ->m_QuantityInfo
        = nonNegative;
    add("hardeningCoefficient", "hardening coefficient", SP::kSnowGroup,
        "Defines relation between the plastic deformation of snow and its hardening.", true, standard)
        ->m_QuantityInfo
        = nonNegative;
    add("youngModulus", "Young modulus", SP::kSnowGroup, "Young modulus of snow before it is hardened.", true, standard)
        ->m_QuantityInfo
        = QuantityInfo(
            Units::Unit(units::pressure::pascals {}), FloatingPointRange<double>::fromType(RangeType::Positive));
    // The registered range keeps both ends for stored files; the setter refuses them.
    add("poissonsRatio", "Poisson's ratio", SP::kSnowGroup, "Poisson's ratio of snow before it is hardened.", true,
        standard)
        ->m_QuantityInfo
        = QuantityInfo(dimensionless, FloatingPointRange<double>(-1.0, 0.5));
    add("applyPlasticUpdate", "apply plastic update", SP::kSnowGroup,
        "If off, the deformation is completely attributed to the elastic deformation gradient.", false, advanced);
    add("solveType", "solve type", SP::kNumericsGroup, "Defines how the elastic forces of the snow are computed.",
        false, advanced);
    add("useKernelCorrectionForVelGrad", "corr. for vel. grad.", SP::kNumericsGroup,
        "Decides if the velocity gradient is computed using the corrected kernel gradient.", false, level1);
    add("useKernelCorrectionForCauchy", "corr. for Cauchy accel.", SP::kNumericsGroup,
        "Decides if the Cauchy acceleration is computed using the corrected kernel gradient.", false, level1);
    add("useSphForPlasticDet", "recalculate plastic det.", SP::kNumericsGroup,
        "If enabled, the plastic deformation is computed based on the current configuration instead of being "
        "accumulated over time.",
        false, level1);
    add("fallBackOption", "fall back", SP::kNumericsGroup,
        "If the implicit solver evaluates to a divergent state, decide whether to ignore cauchy acceleration or do "
        "an explicit step.",
        false, advanced);
    add("mixVelocityGradient", "mix vel. gradients", SP::kNumericsGroup,
        "If enabled, the uncorrected volume change is mixed with the corrected shear and rotation to get the final "
        "velocity gradient.",
        false, advanced);
    add("usePreconditioner", "use preconditioner", SP::kNumericsGroup,
        "If the preconditoner should be applied in the solve.", false, standard);
    add("writeAbtoCSV", "write A and b to CSV", SP::kNumericsGroup, "Write A and b to a CSV file.", false, advanced);
    add("boundaryModel", "boundary model", SP::kBoundaryGroup,
        "Defines which boundary handling is used for rigid-snow interaction.", false, level1);
    add("boundaryOnlyVolume", "only use vol. grad.", SP::kBoundaryGroup,
        "If enabled, the boundary particles only contribute to the volume change of a particle but not to the "
        "shear deformation.",
        false, level1);
    add("clampBoundaryPressure", "clamp pressure", SP::kBoundaryGroup,
        "If enabled, the pressure mirrored at the boundary is clamped to be positive.", false, level1);
    m_elasticSettings.addProperties();
    add("elasticSolverType", "solver", SP::kElasticGroup,
        "Decide which solver should be used for solving the elastic system.", false, level1);

    for (const char* hidden : { "temperature", "highPressureAction", "cohesion", "adhesion", "dynamicShearViscosity",
             "dynamicBulkViscosity" })
        setShowInPropertyAndKeyframeEditor(hidden, false);
    for (const char* shared :
        { "useKernelCorrectionForVelGrad", "useKernelCorrectionForCauchy", "solveType", "elasticSolverType" })
        addPropertyToSynchronizeForMultiphase(QString::fromLatin1(shared));
    // The cohesion model "CSS" (value 6) is advanced for snow.
    forPropertyIfExisting(
        "cohesionModel", [](PropertyMetaInfo* info) { info->m_EnumInfo.m_Visibilities[6] = Visibility::Advanced; });
    enableDisableProperties();
}

void SnowSolver::addPropertyGroups()
{
    SphLiquidSolver::addPropertyGroups();
    addChildGroup(SP::kSnowGroup, QStringLiteral("Physics"), true);
    addChildGroup(SP::kElasticGroup, SP::kSnowGroup, true);
    addChildGroup(SP::kNumericsGroup, SP::kSnowGroup, true);
    for (const char* group : { "Viscosity", "Thermodynamics", "Evaporation Solver" })
        setPropertyGroupEnabled(QString::fromLatin1(group), false);
}

void SnowSolver::enableDisableProperties()
{
    SphLiquidSolver::enableDisableProperties();
    for (const char* name : SP::kBoundaryPressureSettings)
        setShowInPropertyEditor(name, m_boundaryModel != Impulse);
}

void SnowSolver::setBufferCompressionError(BufferSet& set)
{
    SphLiquidSolver::setBufferCompressionError(set);
    if (BufferSet::AbstractBuffer* positions = set.findBuffer("Position"))
        positions->setCompressionError(std::min(positions->compressionError(), static_cast<float>(0.001 * spacing())));
}

void SnowSolver::addSimulationBuffers()
{
    ParticleSolver::addSimulationBuffers();
    BufferSet& set = particleColumns();
    for (BufferSet::AbstractBuffer* column : { static_cast<BufferSet::AbstractBuffer*>(m_cauchyStress.buffer()),
             static_cast<BufferSet::AbstractBuffer*>(m_boundaryGradSum.buffer()) })
        if (column && !column->isEnabled())
            set.setBufferEnabled(column, true);
    addImpulseSimulationBuffers();
}

void SnowSolver::addImpulseSimulationBuffers()
{
    BufferSet& set = particleColumns();
    const bool wanted = m_boundaryModel == Impulse;
    for (BufferSet::AbstractBuffer* column : { static_cast<BufferSet::AbstractBuffer*>(m_collidedVelocities.buffer()),
             static_cast<BufferSet::AbstractBuffer*>(m_collided.buffer()) }) {
        if (!column || column->isEnabled() == wanted)
            continue;
        set.setBufferEnabled(column, wanted);
        if (!wanted)
            column->clear();
    }
}

void SnowSolver::setPoissonsRatio(double ratio)
{
    // At −1 and 0.5 a Lamé coefficient has a zero denominator and every stress would be NaN.
    if (!(ratio > -1.0 && ratio < 0.5)) {
        qWarning().noquote() << QStringLiteral("%1: Poisson's ratio must lie strictly between -1 and 0.5; %2 is "
                                               "refused and %3 kept.")
                                    .arg(objectName())
                                    .arg(ratio)
                                    .arg(m_poissonsRatio);
        return;
    }
    m_poissonsRatio = ratio;
}

void SnowSolver::setSolveType(SolveType type)
{
    m_solveType = type;
    enableDisableProperties();
    synchronizeMultiphaseProperties();
}

void SnowSolver::setUseKernelCorrectionForVelGrad(bool on)
{
    m_useKernelCorrectionForVelGrad = on;
    synchronizeMultiphaseProperties();
}

void SnowSolver::setUseKernelCorrectionForCauchy(bool on)
{
    m_useKernelCorrectionForCauchy = on;
    synchronizeMultiphaseProperties();
}

void SnowSolver::setElasticSolverType(ElasticSolverType type)
{
    if (type == m_elasticSolverType)
        return;
    m_elasticSolverType = type;
    m_cgPeer.reset();
    m_bicgstabPeer.reset();
    synchronizeMultiphaseProperties();
}

void SnowSolver::setBoundaryModel(BoundaryModel model)
{
    m_boundaryModel = model;
    enableDisableProperties();
    addImpulseSimulationBuffers();
    Q_EMIT boundaryModelChanged();
}

} // namespace Merix::Core
