// The solid-volume solver: construction, its settings and groups, the thermal settings it forwards, its life
// cycle, the refill of a solid whose static data was written, and the solid's volume and mass.

#include "core/solvers/solid_volume_solver.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/node.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/storage/storage_item.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

namespace {

/// Each thread's share of the solid's volume.
struct SolidVolumeShare
{
    double volume = 0.0;
};

struct SolidVolumeShareCreator
{
    SolidVolumeShare operator()(int) const { return {}; }
};

} // namespace

SolidVolumeSolver::SolidVolumeSolver(PluginFactory* factory)
    : StaticSphSolver(factory)
{
    setShowStatistics(true);
    m_objectMask |= kSolidVolumeObjectMask;
    // Solid particles keep their IDs while their order changes: stored streams are ordered and matched by ID.
    setOrderFrameDataById(true);
    setRestDensity(7130.0);

    m_thermoSolver = std::make_unique<ThermoSolverSolidVolume>(this);
    m_thermoSolver->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);

    // Its frames are stored without loss: a solid volume has no "max compression error" a user could set to 0, and
    // a scene with a lossy one could never resume bit for bit, whatever its liquids' frames are.
    setAllowedCompressionError(0.0);
    // Densities, pressures and velocities of a solid say nothing worth storing per frame.
    for (const char* name : { "Density", "Pressure", "Velocity" })
        clearFrameFlags(name);
    // The fixed particle data are stored once, as static data, and exactly.
    for (const char* name : { "ID", "objectSpacePosition" })
        if (BufferSet::AbstractBuffer* column = m_particles.findBuffer(name))
            column->setFlags(column->flags() | kFlagStaticData);
    if (BufferSet::AbstractBuffer* scales = thermoSolverSolidVolume()->volumeScaleFactors().buffer()) {
        scales->setFlags(scales->flags() | kFlagStaticData);
        scales->setCompressionError(0.0f);
    }

    // Only a solid volume source fills a solid; the class name keeps the sources out of this file.
    particleEmitterInputSlot().registerCompatibilityTest([](const ConnectionSlotInterface& other) {
        const Node* node = other.getNode();
        return node && node->inherits("Merix::Core::SolidVolumeSource");
    });

    auto item = Storage::modelFrameBased(this, Storage::Category::SimulationData).objectDir().frameFile("mxstatic");
    // Save-as renumbers the frame that a reference file names.
    item->setHasReferenceData(true);
    // A save-as and a crop check the data they keep or hand on as a frame load does, without decoding them.
    item->setDataCheck(&SolidVolumeSolver::staticDataDamage);
    m_staticDataItem = registerStorage(std::move(item));

    setMinRangeColor(Color32(0, 0, 255, 255));
    setMidRangeColor(Color32(0, 255, 0, 255));
    setMaxRangeColor(Color32(255, 0, 0, 255));
    setColoring(TemperatureBased);
    spacingChangedCallback();
    ensureHasPositionCorrectionComponent();
    setStuckPrevention(false);
}

SolidVolumeSolver::~SolidVolumeSolver() = default;

ThermoSolverSolidVolume* SolidVolumeSolver::thermoSolverSolidVolume() const
{
    return static_cast<ThermoSolverSolidVolume*>(m_thermoSolver.get());
}

void SolidVolumeSolver::clearFrameFlags(const char* name)
{
    if (BufferSet::AbstractBuffer* column = m_particles.findBuffer(name))
        column->setFlags(column->flags() & ~(BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo));
}

// Settings.

void SolidVolumeSolver::addProperties()
{
    using Properties::FloatingPointRange;
    using Properties::QuantityInfo;
    using Properties::RangeType;
    PropertyMetaInfo* info = addProperty(QStringLiteral("volume"), QStringLiteral("volume"), QStringLiteral("Physics"),
        QStringLiteral("Shows the current volume of the object."), false);
    info->m_QuantityInfo = QuantityInfo(
        Units::Unit(units::volume::cubic_meters {}), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    info = addProperty(QStringLiteral("mass"), QStringLiteral("mass"), QStringLiteral("Physics"),
        QStringLiteral("Shows the current mass of the object."), false);
    info->m_QuantityInfo = QuantityInfo(
        Units::Unit(units::mass::kilograms {}), FloatingPointRange<double>::fromType(RangeType::NonNegative));

    info = addProperty(QStringLiteral("maxCorrectionIterations"), QStringLiteral("max iterations"),
        QStringLiteral("Position Correction"),
        QStringLiteral("The maximum number of iterations of position correction steps."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("maxAllowedAvgErrorFactor"), QStringLiteral("max allowed avg error factor"),
        QStringLiteral("Position Correction"),
        QStringLiteral("If the avg density error is below this threshold, the position correction is stopped."), false);
    info->m_Visibility = Visibility::Advanced;

    SphSolver::addProperties();
    thermoSolverSolidVolume()->addProperties();

    if (PropertyMetaInfo* restDensity = propertyMetaInfo(QStringLiteral("restDensity")))
        restDensity->m_Description
            = QStringLiteral("The density of the object. Together with the volume, this defines the mass.");
    if (PropertyMetaInfo* coloring = propertyMetaInfo(QStringLiteral("coloring"))) {
        coloring->m_EnumInfo.disableAll();
        for (ParticleColoring mode :
            { TemperatureBased, YPlusBased, None, xPositionBased, yPositionBased, zPositionBased })
            coloring->m_EnumInfo.enable(mode);
    }
    // The solvers of a resolution chain are one solid: they share its physics.
    addPropertyGroupToSynchronizeForMultires(QStringLiteral("Physics"));
    enableDisableProperties();
}

void SolidVolumeSolver::addPropertyGroups()
{
    SphSolver::addPropertyGroups();
    thermoSolverSolidVolume()->addPropertyGroups(QStringLiteral("Physics"));
    addChildGroup(QStringLiteral("Position Correction"), QStringLiteral("Physics"), false);
    // Their settings keep their values but mean nothing for a solid's particles.
    for (const char* group : { "Deletion Criteria", "Density Computation", "Serialization", "Adaptive Resampling" })
        setPropertyGroupEnabled(QString::fromLatin1(group), false);
}

void SolidVolumeSolver::enableDisableProperties()
{
    SphSolver::enableDisableProperties();
    if (m_thermoSolver)
        thermoSolverSolidVolume()->enableDisableProperties();
    setShowInPropertyAndKeyframeEditor("serializeVelocity", false);
}

// The thermal solver's settings, read and written through it.

ThermoEnums::ThermodynamicSystemType SolidVolumeSolver::thermodynamicSystemType() const
{
    return m_thermoSolver->thermodynamicSystemType();
}
void SolidVolumeSolver::setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type)
{
    m_thermoSolver->setThermodynamicSystemType(type);
}
double SolidVolumeSolver::heatCapacity() const
{
    return m_thermoSolver->heatCapacity();
}
void SolidVolumeSolver::setHeatCapacity(double value)
{
    m_thermoSolver->setHeatCapacity(value);
}
double SolidVolumeSolver::thermalConductivity() const
{
    return thermoSolverSolidVolume()->thermalConductivity();
}
void SolidVolumeSolver::setThermalConductivity(double value)
{
    thermoSolverSolidVolume()->setThermalConductivity(value);
}
bool SolidVolumeSolver::averageConductivity() const
{
    return thermoSolverSolidVolume()->averageConductivity();
}
void SolidVolumeSolver::setAverageConductivity(bool value)
{
    thermoSolverSolidVolume()->setAverageConductivity(value);
}
bool SolidVolumeSolver::implicitThermoEnabled() const
{
    return thermoSolverSolidVolume()->implicitThermoEnabled();
}
void SolidVolumeSolver::setImplicitThermoEnabled(bool value)
{
    thermoSolverSolidVolume()->setImplicitThermoEnabled(value);
}
bool SolidVolumeSolver::applyFluidVolumeScaleFactor() const
{
    return thermoSolverSolidVolume()->applyFluidVolumeScaleFactor();
}
void SolidVolumeSolver::setApplyFluidVolumeScaleFactor(bool value)
{
    thermoSolverSolidVolume()->setApplyFluidVolumeScaleFactor(value);
}
ThermoEnums::ConvergenceCriterion SolidVolumeSolver::convergenceCriterion() const
{
    return thermoSolverSolidVolume()->convergenceCriterion();
}
void SolidVolumeSolver::setConvergenceCriterion(ThermoEnums::ConvergenceCriterion value)
{
    thermoSolverSolidVolume()->setConvergenceCriterion(value);
}
int SolidVolumeSolver::implicitThermoMinIterations() const
{
    return thermoSolverSolidVolume()->minIterations();
}
void SolidVolumeSolver::setImplicitThermoMinIterations(int value)
{
    thermoSolverSolidVolume()->setMinIterations(value);
}
int SolidVolumeSolver::implicitThermoMaxIterations() const
{
    return thermoSolverSolidVolume()->maxIterations();
}
void SolidVolumeSolver::setImplicitThermoMaxIterations(int value)
{
    thermoSolverSolidVolume()->setMaxIterations(value);
}
IterativeSolverProperties::StoppingCriterion SolidVolumeSolver::implicitThermoStoppingCriterion() const
{
    return thermoSolverSolidVolume()->stoppingCriterion();
}
void SolidVolumeSolver::setImplicitThermoStoppingCriterion(IterativeSolverProperties::StoppingCriterion value)
{
    thermoSolverSolidVolume()->setStoppingCriterion(value);
}
double SolidVolumeSolver::implicitThermoTolerance() const
{
    return thermoSolverSolidVolume()->tolerance();
}
void SolidVolumeSolver::setImplicitThermoTolerance(double value)
{
    thermoSolverSolidVolume()->setTolerance(value);
}

// Life cycle.

bool SolidVolumeSolver::initInstance(Constants::InitMode mode)
{
    const bool initialised = StaticSphSolver::initInstance(mode);
    if (initialised)
        clearFrameFlags("Velocity");
    return initialised;
}

void SolidVolumeSolver::prepareForSimulation()
{
    m_staticDataFrame = -1;
    // The chain's own coarsening replaces the collider's periodic simplification.
    m_stepsBetweenSimplifications = 2147483647;
    setStuckPrevention(false);
    SphSolver::prepareForSimulation();
    m_thermoSolver->prepareForSimulation();
}

void SolidVolumeSolver::preprocess()
{
    m_thermoSolver->preprocess();
    setNumUnscriptedParticles(getNumParticles());
}

void SolidVolumeSolver::addSimulationBuffers()
{
    ParticleSolver::addSimulationBuffers();
    ensureHasPressureComponent();
    if (BufferSet::AbstractBuffer* column = m_particles.findBuffer("Acceleration"))
        column->setFlags(column->flags() & ~BufferSet::kFlagParticleInfo);
}

std::pair<unsigned int, unsigned int> SolidVolumeSolver::addParticles(const BufferSet& particles, bool startScripted)
{
    if (m_staticDataFrame != -1)
        m_particles.clear();
    const std::pair<unsigned int, unsigned int> range = StaticSphSolver::addParticles(particles, startScripted);
    setMass();
    if (coarserSolver()) {
        // The head recorded at preparation; before it the chain is walked.
        ParticleSolver* head = m_phaseMaster != this ? m_phaseMaster : coarsestSolver();
        if (auto* coarsest = dynamic_cast<SolidVolumeSolver*>(head))
            coarsest->m_runCoarsening = true;
    }
    return range;
}

void SolidVolumeSolver::updateObjectSpaceParticles()
{
    m_staticDataFrame = -1;
    StaticSphSolver::updateObjectSpaceParticles();
}

void SolidVolumeSolver::notifyRefinement()
{
    ParticleSolver::notifyRefinement();
    updateObjectSpaceParticles();
    m_staticDataFrame = -1;
}

void SolidVolumeSolver::notifyCoarsening()
{
    ParticleSolver::notifyCoarsening();
    updateObjectSpaceParticles();
    m_staticDataFrame = -1;
    m_runCoarsening = false;
}

bool SolidVolumeSolver::hasDistanceCorrection() const
{
    return thermodynamicsActive() && thermoSolverSolidVolume()->distanceCorrectionThermo();
}

bool SolidVolumeSolver::thermallyInteractsWithOtherObjects() const
{
    return thermodynamicSystemType() == ThermoEnums::ThermodynamicSystemType::Closed;
}

double SolidVolumeSolver::numericalTimestepLimit() const
{
    return 1.7976931348623157e308;
}

// Mass and volume.

void SolidVolumeSolver::setMass()
{
    SphSolver::setMass();
    if (!isInitialized())
        return;
    const double particleVolume = this->particleVolume();
    m_volume = 0.0;
    BufferSet::TypedBuffer<float>* scales = thermoSolverSolidVolume()->volumeScaleFactors().buffer();
    if (!scales || !scales->isEnabled())
        throwCritical<std::runtime_error>("particleVolumeScaleFactors must be enabled before calling setMass()!");
    const float* factors = scales->typedData();
    double volume = 0.0;
    {
        ParallelUtils::OpList<unsigned char, SolidVolumeShareCreator> list(
            OMP::get_max_threads(), SolidVolumeShareCreator {});
        list.mapWithLocalData(getNumParticles(), [factors, particleVolume](std::size_t i, SolidVolumeShare& share) {
            share.volume += static_cast<double>(factors[i]) * particleVolume;
        });
        list.addFold([&volume](SolidVolumeShare& share) { volume += share.volume; }, ParallelUtils::FoldUnordered);
        list.execute();
    }
    m_volume = volume;
    const double mass = m_volume * m_restDensity;
    // Also a NaN product gives no mass.
    m_mass = mass > 0.0 ? mass : 0.0;
}

} // namespace Merix::Core
