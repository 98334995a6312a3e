#include "core/solids/sph_rigid.h"

#include "core/domains/simulation_domain_boundary.h"
#include "core/field_interfaces/tensor_field_interface.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/quantity_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/executable_settings.h"
#include "core/particles/particle_interface.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_mesh_bvh.h"
#include "core/solver_components/spacing_source_interface.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/statistics/statistic_register_item.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"

#include <QtCore/QDebug>

#include <units.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

SphRigid::SphRigid(PluginFactory* factory)
    : ParticleRigid(factory)
    , m_triangleMeshOutputOwner(std::make_unique<TriangleMeshSlot::Output>(this, this))
    , m_triangleMeshOutput(*m_triangleMeshOutputOwner)
    , m_particleSpacingInputOwner(std::make_unique<ParticleSpacingSlot::Input>(this, this))
    , m_particleSpacingInput(*m_particleSpacingInputOwner)
    , m_airInputOwner(std::make_unique<AirSlot::Input>(this, this))
    , m_airInput(*m_airInputOwner)
    , m_tensorFieldInputOwner(std::make_unique<TensorFieldSlot::Input>(this, this))
    , m_tensorFieldInput(*m_tensorFieldInputOwner)
    , m_deletionDomainInputOwner(std::make_unique<DeletionDomainSlot::Input>(this, this))
    , m_deletionDomainInput(*m_deletionDomainInputOwner)
    , m_samplingMesh(std::make_unique<SamplingMeshBVH>())
    , m_particleGridSize(0.25 * m_spacing)
    , m_inverseParticleGridSize(1.0 / (0.25 * m_spacing))
    , m_thermoSolver(std::make_unique<ThermoSolverRigid>(this))
{
    connect(
        this, &Spatial::globalTransformChanged, this, [this] { onGlobalTransformChanged(); }, Qt::DirectConnection);
    addBuiltInSlot(&m_triangleMeshOutput);
    addBuiltInSlot(&m_particleSpacingInput);
    m_particleSpacingInput.setUserAccessible(false);
    addBuiltInSlot(&m_airInput);
    addBuiltInSlot(&m_tensorFieldInput);
    m_tensorFieldInput.setNumAllowedConnections(1);
    m_tensorFieldInput.registerCompatibilityTest(
        [this](const ConnectionSlotInterface& peer) { return acceptsTensorField(peer); });
    m_tensorFieldInput.registerAddCallback([this](TensorFieldInterface*) { onTensorFieldAdded(); });
    m_tensorFieldInput.registerCleanupCallback(
        [this](TensorFieldInterface* field, bool own, bool other) { onTensorFieldRemoved(field, own, other); });
    m_triangleMeshOutput.registerAddCallback([this](Node* peer) {
        if (dynamic_cast<MeshSensorInterface*>(peer))
            updateMeshColoringState();
    });
    m_triangleMeshOutput.registerCleanupCallback([this](Node* peer, bool ownSideDestroyed, bool) {
        if (!ownSideDestroyed && peer && dynamic_cast<MeshSensorInterface*>(peer))
            updateMeshColoringState();
    });
    m_particleSpacingInput.registerAddCallback([this](ParticleSolver* peer) { onFluidAdded(peer); });
    m_particleSpacingInput.registerCleanupCallback(
        [this](ParticleSolver* peer, bool own, bool other) { onFluidRemoved(peer, own, other); });
    m_particleSpacingInput.registerCompatibilityTest([](const ConnectionSlotInterface& peer) {
        const auto* source = dynamic_cast<const SpacingSourceInterface*>(peer.getNode());
        return source && source->isSphSpacingSource();
    });
    addBuiltInSlot(&m_deletionDomainInput);
    const auto deletionDomainChanged = [this](SimulationDomainBoundary*) {
        if (isInitialized())
            setDirtyParticleSampling(true);
    };
    m_deletionDomainInput.registerAddCallback(deletionDomainChanged);
    m_deletionDomainInput.registerRemoveCallback(deletionDomainChanged);
    m_frameExtensionItem = registerStorage(Storage::modelFrameBased(this, Storage::Category::SimulationData)
                                               .managerDir()
                                               .frameObjectNameFile(QStringLiteral("mxrigext")));
    m_staticExtensionItem = registerStorage(Storage::single(this, Storage::Category::SimulationData)
                                                .managerDir()
                                                .objectNameFile(QStringLiteral("mxrigext")));
    m_samplingItem = registerStorage(Storage::single(this, Storage::Category::SimulationData)
                                         .managerDir()
                                         .objectNameFile(QStringLiteral("mxsampling")));
    m_csvItem = registerStorage(
        Storage::viewFrameBased(this, Storage::Category::Results).objectDir().frameFile(QStringLiteral("csv")));
    // The single cell of level 0, which the level could not make itself: the cells need the solid as an SphRigid,
    // which it is not yet while ParticleRigid builds its levels.
    ensureHasSingleSubsampling();
}

SphRigid::~SphRigid()
{
    // The slots go first, in reverse order: their peers' cleanups may still call into the solid, whose thermal
    // component and listeners must then still exist.
    const auto tearDown = [this](auto& owner) {
        owner->deleteAllConnections(true);
        removeBuiltInSlot(owner.get());
        owner.reset();
    };
    tearDown(m_deletionDomainInputOwner);
    tearDown(m_tensorFieldInputOwner);
    tearDown(m_airInputOwner);
    tearDown(m_particleSpacingInputOwner);
    tearDown(m_triangleMeshOutputOwner);
    m_dynamicBoundaryDomains.clear();
    m_thermoSolver.reset();
    m_resamplingListeners.clear();
}

// Properties.

void SphRigid::addPropertyGroups()
{
    ParticleRigid::addPropertyGroups();
    const QString physics = QStringLiteral("Physics");
    addChildGroup(QStringLiteral("Thermodynamics"), physics, true);
    addChildGroup(QStringLiteral("Wall Function"), physics, true);
    addChildGroup(QStringLiteral("Film Wetting"), physics, true);
    enableDisableProperties();
}

namespace {

Properties::QuantityInfo solidQuantity(const Units::Unit& unit, Properties::RangeType range)
{
    return Properties::QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

} // namespace

void SphRigid::addProperties()
{
    using Properties::RangeType;
    ParticleRigid::addProperties();
    const QString general = QStringLiteral("General");
    const QString wallFunction = QStringLiteral("Wall Function");
    const QString film = QStringLiteral("Film Wetting");
    const QString thermo = QStringLiteral("Thermodynamics");

    PropertyMetaInfo* info = addProperty(QStringLiteral("spacing"), QStringLiteral("spacing"), general,
        QStringLiteral("The spacing between boundary particles."), false);
    info->m_QuantityInfo = solidQuantity(Units::Unit(units::length::meters {}), RangeType::Positive);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("surfaceOffset"), QStringLiteral("surface offset"), general,
        QStringLiteral("The distance of boundary particles to the surface mesh. Given in fractions of the spacing. "
                       "Negative values place the particles inside."),
        false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("particleLimit"), QStringLiteral("particle limit"), general,
        QStringLiteral("Sets the maximum number of generated boundary mega particles (1 million particles) to prevent "
                       "allocation of too much RAM."),
        false);
    addProperty(QStringLiteral("allowLazySampling"), QStringLiteral("dynamic sampling"), general,
        QStringLiteral("Enables or disables the potential usage of dynamic boundary sampling which only generates "
                       "boundary particles where it is necessary."),
        false);
    addProperty(QStringLiteral("allowAdaptiveSampling"), QStringLiteral("adaptive sampling"), general,
        QStringLiteral("Enables or disables the potential usage of adaptive boundary sampling which may generate "
                       "boundary particles of different sizes. Only relevant if a fluid with multiple refinement "
                       "levels is used."),
        false);
    addProperty(QStringLiteral("useMomentumWallFunction"), QStringLiteral("momentum"), wallFunction,
        QStringLiteral("Use a wall function for momentum computation."), false);
    addProperty(QStringLiteral("useThermalWallFunction"), QStringLiteral("thermal"), wallFunction,
        QStringLiteral("Use a wall function for thermal computation."), false);
    info = addProperty(QStringLiteral("wallFunctionRoughnessFactor"), QStringLiteral("roughness factor"), wallFunction,
        QStringLiteral("Defines the roughness factor for the wall function."), false);
    info->m_QuantityInfo = solidQuantity(Units::Unit::dimensionless(), RangeType::NonNegative);
    info->m_Keyable = true;
    addProperty(QStringLiteral("filmMax"), QStringLiteral("film max"), film,
        QStringLiteral("Defines the maximum amount of wetting film per particle on a solid in relation to a fluid "
                       "particle's mass."),
        false);
    addProperty(QStringLiteral("filmAbsorptionRate"), QStringLiteral("film absorption rate"), film,
        QStringLiteral("Defines the absorption rate per second of the wetting film in relation to a fluid particle's "
                       "mass."),
        false);
    info = addProperty(QStringLiteral("thermodynamicSystemType"), QStringLiteral("boundary type"), thermo,
        QString::fromUtf8("Defines the boundary condition that enables or disables heat diffusion between solver "
                          "particles and the solid\u00b4s surface."),
        true);
    using Type = ThermoEnums::ThermodynamicSystemType;
    info->m_EnumInfo.disableAll()
        ->enable(Type::None)
        ->enable(Type::ConstantTemperature)
        ->enable(Type::ConstantHeatflux);
    info->m_EnumInfo.m_DisplayNames[static_cast<int>(Type::None)] = "none";
    info->m_EnumInfo.m_DisplayNames[static_cast<int>(Type::ConstantTemperature)] = "temperature";
    info->m_EnumInfo.m_DisplayNames[static_cast<int>(Type::ConstantHeatflux)] = "heat flux";
    info = addProperty(QStringLiteral("temperature"), QStringLiteral("constant temperature"), thermo,
        QStringLiteral("Sets the temperature for all existing solid particles."), false);
    info->m_QuantityInfo = solidQuantity(Units::Unit(units::temperature::celsius {}), RangeType::AboveAbsoluteZero);
    info->m_Keyable = true;
    info = addProperty(QStringLiteral("heatFlux"), QStringLiteral("constant heat flux"), thermo,
        QStringLiteral("The imposed heat flux. This is a Neumann-type boundary condition."), true);
    info->m_QuantityInfo = solidQuantity(Units::Unit(Units::Types::WattsPerSquareMeter {}), RangeType::Unbounded);
    addProperty(QStringLiteral("dynamicParticleDeletion"), QStringLiteral("dynamic particle deletion"), general,
        QStringLiteral("Enables or disables dynamic particle deletion during the simulation based on boundary "
                       "domains. This option may cost a lot of performance, so use it with caution."),
        false);
    addProperty(QStringLiteral("hasMeshColoring"), QStringLiteral("enable mesh coloring"), QStringLiteral("Coloring"),
        QStringLiteral("If enabled and if the object is not attached to any sensor, the particle coloring is applied "
                       "to the mesh, too."),
        false);
    info = addProperty(QStringLiteral("trackVolumeScaleMinMax"), QStringLiteral("track volume scale extrema"),
        QStringLiteral("Statistics"),
        QStringLiteral("If true, the min and max volume scale of this solid are tracked."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("sceneSamplingTimestamp"), QStringLiteral("scene sampling timestamp"), general,
        QStringLiteral("Timestamp for matching particle sampling with scene"), false);
    info->m_ExposeToPython = false;
    addProperty(QStringLiteral("collisionMargin"), QStringLiteral("collision margin"),
        QStringLiteral("Bullet Settings"),
        QStringLiteral("Sets the collision margin which is applied to the collision shapes used by Bullet."), false);
    enableDisableProperties();
}

void SphRigid::enableDisableProperties()
{
    Rigid::enableDisableProperties();
    const ThermoEnums::ThermodynamicSystemType type = thermodynamicSystemType();
    setShowInPropertyAndKeyframeEditor("temperature",
        type == kConstantTemperature && !nonuniformThermalBoundaryCondition(TensorFieldEnums::Temperature));
    setShowInPropertyAndKeyframeEditor(
        "heatFlux", type == kConstantHeatflux && !nonuniformThermalBoundaryCondition(TensorFieldEnums::HeatFlux));
    if (PropertyMetaInfo* coloringInfo = propertyMetaInfo(QStringLiteral("coloring"))) {
        const int thermal = static_cast<int>(ThermalBoundaryTypeBased);
        if (type == ThermoEnums::ThermodynamicSystemType::None)
            coloringInfo->m_EnumInfo.disable(thermal);
        else
            coloringInfo->m_EnumInfo.enable(thermal);
    }
    const bool lazy = usesLazySampling();
    setShowInPropertyEditor(
        "allowLazySampling", checkResamplingListenerLazySupport() && rigidTypeSupportsLazySampling());
    setShowInPropertyEditor("allowAdaptiveSampling", lazy && checkResamplingListenerAdaptiveSupport());
    setShowInPropertyEditor("particleLimit", !lazy);
    enableDisableRestitutiveCoefficient();
    enableDisableAdhesion();
}

void SphRigid::enableDisableAdhesion()
{
    bool show = m_particleSpacingInput.size() == 0;
    m_particleSpacingInput.forEachConnectedObject([&show](ParticleSolver* peer) {
        const SpacingSourceInterface* liquid = spacingSourceOf(peer);
        if (liquid && liquid->usesBoundaryAdhesion())
            show = true;
    });
    setShowInPropertyAndKeyframeEditor("adhesion", show);
}

void SphRigid::enableDisableRestitutiveCoefficient()
{
    bool show = false;
    m_particleSpacingInput.forEachConnectedObject([&show](ParticleSolver* peer) {
        const SpacingSourceInterface* snow = spacingSourceOf(peer);
        if (snow && snow->usesBoundaryRestitution())
            show = true;
    });
    setShowInPropertyAndKeyframeEditor("restitutiveCoefficient", show);
}

// Spacing.

void SphRigid::setSpacing(double spacing)
{
    if (spacing == m_spacing)
        return;
    if (const std::optional<QString> refusal = ParticleInterface::spacingRefusal(spacing)) {
        qWarning().noquote() << objectName() + QStringLiteral(": ") + *refusal;
        return;
    }
    m_spacing = spacing;
    m_particleGridSize = 0.25 * spacing;
    m_collisionMargin = 0.2 * spacing;
    m_inverseParticleGridSize = 1.0 / (0.25 * spacing);
    setDirtyParticleSampling(true);
    recreateKernel();
    Q_EMIT spacingChanged(m_spacing);
    createMesh();
}

void SphRigid::recreateKernel()
{
    for (const std::unique_ptr<UniformRigidSampling>& sampling : m_samplings)
        sampling->recreateKernel();
}

std::vector<SpacingSourceInterface*> SphRigid::connectedFluids() const
{
    std::vector<SpacingSourceInterface*> fluids;
    m_particleSpacingInput.forEachConnectedObject([&fluids](ParticleSolver* peer) {
        SpacingSourceInterface* source = spacingSourceOf(peer);
        fluids.push_back(source && source->isSphSpacingSource() ? source : nullptr);
    });
    return fluids;
}

void SphRigid::setSpacingToMinConnectedFluidSpacing()
{
    constexpr double none = std::numeric_limits<double>::max();
    double minimum = none;
    for (const SpacingSourceInterface* fluid : connectedFluids()) {
        if (!fluid)
            continue;
        const double h = fluid->sourceNoBoundaryGap() ? 0.5 * fluid->sourceSpacing() : fluid->sourceSpacing();
        // A liquid without a usable spacing says nothing about the boundary particles.
        if (!std::isfinite(h) || h <= 0.0)
            continue;
        minimum = std::min(minimum, h);
    }
    if (minimum != none)
        setSpacing(minimum);
}

void SphRigid::notifyFluidSpacingChanged(double)
{
    setSpacingToMinConnectedFluidSpacing();
}

void SphRigid::setSurfaceOffset(double offset)
{
    if (offset == m_surfaceOffset)
        return;
    m_surfaceOffset = offset;
    createMesh();
}

void SphRigid::setParticleGridSize(double size)
{
    m_particleGridSize = size;
    m_inverseParticleGridSize = 1.0 / size;
    setDirtyParticleSampling(true);
}

void SphRigid::setCollisionMargin(double margin)
{
    m_collisionMargin = margin;
    setDirtyCollisionShape();
}

void SphRigid::setDynamicParticleDeletion(bool on)
{
    m_dynamicParticleDeletion = on;
    if (isInitialized())
        setDirtyParticleSampling(true);
    enableDisableProperties();
}

// Thermal boundary.

double SphRigid::temperature() const
{
    return m_thermoSolver->temperature();
}

void SphRigid::setTemperature(double value)
{
    m_thermoSolver->setTemperature(value, false);
}

double SphRigid::heatFlux() const
{
    return m_thermoSolver->heatFlux();
}

void SphRigid::setHeatFlux(double value)
{
    m_thermoSolver->setHeatFlux(value, false);
}

// Slot callbacks.

void SphRigid::onFluidAdded(ParticleSolver* peer)
{
    setSpacingToMinConnectedFluidSpacing();
    // The SPH solvers' boundary spacing, snow's boundary model and a main liquid's cohesion model.
    if (SpacingSourceInterface* fluid = spacingSourceOf(peer))
        fluid->connectBoundarySolid(*this);
    enableDisableRestitutiveCoefficient();
    enableDisableAdhesion();
}

void SphRigid::onFluidRemoved(ParticleSolver* peer, bool ownSideDestroyed, bool otherSideDestroyed)
{
    if (ownSideDestroyed || sceneIsDeletingAllObjects())
        return;
    setSpacingToMinConnectedFluidSpacing();
    if (otherSideDestroyed)
        return;
    if (SpacingSourceInterface* fluid = spacingSourceOf(peer))
        fluid->disconnectBoundarySolid(*this);
}

bool SphRigid::acceptsTensorField(const ConnectionSlotInterface& peer) const
{
    const auto* field = dynamic_cast<const TensorFieldInterface*>(peer.getNode());
    if (!field)
        return false;
    if (!isInitialized())
        return true;
    const TensorFieldEnums::QuantityType type = field->quantityType();
    return type == TensorFieldEnums::Temperature || type == TensorFieldEnums::HeatFlux;
}

void SphRigid::onTensorFieldAdded()
{
    if (isInitialized())
        qInfo() << "Connected tensor fields are not applied until performing \"Apply connected tensor field\" from "
                   "the context menu of"
                << objectName();
    enableDisableProperties();
}

void SphRigid::onTensorFieldRemoved(TensorFieldInterface* field, bool ownSideDestroyed, bool otherSideDestroyed)
{
    if (ownSideDestroyed || sceneIsDeletingAllObjects())
        return;
    if (isInitialized()) {
        if (otherSideDestroyed || (field && field->quantityType() == TensorFieldEnums::Temperature))
            m_thermoSolver->updateTemperatureBuffers(false, true);
        else if (field && field->quantityType() == TensorFieldEnums::HeatFlux)
            m_thermoSolver->updateHeatFluxBuffer(false, true);
        m_colorsOutdated = true;
    }
    enableDisableProperties();
}

// Life cycle.

bool SphRigid::initInstance(Constants::InitMode mode)
{
    const bool initialized = Rigid::initInstance(mode);
    if (!initialized)
        return false;
    updateStaticBoundaryDomains();
    if (mode != Constants::InitMode(1))
        return initialized;
    m_tryLoadSamplingFromDisk = true;
    if (ExecutableSettings::Instance()->hostModeFlag) {
        const auto keyedToSample = [this] {
            Keyframes* keys = KeyframeManager::keyframes(this);
            const QString behaviorName = QStringLiteral("behavior");
            return keys
                && (keys->hasKeyWithValueInRange(behaviorName, 0.0, 9999999.0, QVariant(int(NodeState::active)))
                    || keys->hasKeyWithValueInRange(behaviorName, 0.0, 9999999.0, QVariant(int(NodeState::cache))));
        };
        if (requiresCollider() || keyedToSample())
            regenerateParticles(true);
    }
    enableDisableProperties();
    return initialized;
}

void SphRigid::prepareForSimulation()
{
    ParticleRigid::prepareForSimulation();
    m_filmWarningGiven = false;
    if (checkIfStaticBoundaryDomainsChanged())
        setDirtyParticleSampling(true);
    updateDynamicBoundaryDomains();
}

Constants::ReturnType SphRigid::setBehavior(NodeState state)
{
    const Constants::ReturnType result = ParticleRigid::setBehavior(state);
    if (result == Constants::ReturnType::ReturnSuccess && scene())
        notifyColliderOfResampling();
    return result;
}

bool SphRigid::shouldBeInPhysicsWorld() const
{
    return behavior() != NodeState::inactive && !m_useAsVirtualFluidParticles;
}

Object* SphRigid::getAssociatedMpiWorkerObject()
{
    return m_trackVolumeScaleMinMax ? this : nullptr;
}

void SphRigid::meshCreated()
{
    ParticleRigid::meshCreated();
    setDirtySurfaceArea();
}

void SphRigid::setUseAsVirtualFluidParticles(bool use)
{
    if (use == m_useAsVirtualFluidParticles)
        return;
    m_useAsVirtualFluidParticles = use;
    if (use) {
        setCacheData(false);
        setRigidType(scripted);
        setListedInScene(false);
        setVirtualFluidMode(true);
        setViscosity(0.0);
        setAdhesion(0.0);
    } else {
        setListedInScene(true);
        setVirtualFluidMode(false);
    }
}

void SphRigid::onGlobalTransformChanged()
{
    if (scene() && sceneContext()->sceneState().m_isRunning) {
        m_pendingWorldSpaceParticleUpdate = true;
        m_colorsOutdated = true;
    } else {
        // Lists destroyed unexecuted run themselves.
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        updateWorldSpaceParticles(queues);
    }
    if (m_samplings.front()->numSubsamplings() > 0 && getSubsampling(0)->m_isActive)
        getSubsampling(0)->requestColliderUpdate();
}

void SphRigid::setUseMomentumWallFunction(bool on)
{
    if (m_useMomentumWallFunction == on)
        return;
    m_useMomentumWallFunction = on;
    Q_EMIT useWallFunctionChanged(on);
}

void SphRigid::setUseThermalWallFunction(bool on)
{
    if (m_useThermalWallFunction == on)
        return;
    m_useThermalWallFunction = on;
    Q_EMIT useWallFunctionChanged(on);
}

bool SphRigid::thermodynamicsActive() const
{
    const ThermoEnums::ThermodynamicSystemType type = thermodynamicSystemType();
    return (type == kConstantTemperature || type == kConstantHeatflux) && behavior() == NodeState::active
        && !m_useAsVirtualFluidParticles;
}

void SphRigid::setParticleSamplingMethod(ParticleSamplingMethod method)
{
    m_particleSamplingMethod = method;
    setDirtyParticleSampling(true);
}

RigidParticleSubsampling* SphRigid::createSubsampling(std::size_t level)
{
    UniformRigidSampling* sampling = getUniformSamplingForLevel(level);
    return sampling->addSubsampling(std::make_unique<RigidParticleSubsampling>(this, sampling));
}

bool checkRigidColliderMask(const SphRigid* solid, std::uint32_t mask)
{
    return solid->requiresCollider() && (solid->colliderMask() & mask) != 0;
}

Math::vec3f SphRigid::getScriptedVelocityForNearbyFluidParticles(const Math::vec3f&) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

} // namespace Merix::Core
