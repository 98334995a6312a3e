#include "core/sensors/mesh_sensor_base.h"

#include "core/objects/coloring_properties.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/timing/scene_state.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace Merix::Core {

namespace {

/// A NaN on either side counts as a change, so that a NaN written by a user is stored and reported.
bool meshSensorValueDiffers(double stored, double value)
{
    return std::isnan(stored) || std::isnan(value) || stored != value;
}

/// The slot has a peer and the first peer's object exists.
template <class Slot>
bool meshSensorFirstPeerExists(const Slot& slot)
{
    bool first = true;
    bool exists = false;
    slot.forEachConnectedObject([&](const auto* object) {
        if (first)
            exists = object != nullptr;
        first = false;
    });
    return exists;
}

} // namespace

bool MeshSensorConnectionFilter::operator()(const ConnectionSlotInterface& candidate) const
{
    for (std::size_t i = 0; i < candidate.size(); ++i) {
        ConnectionSlotInterface* peer = candidate.getConnection(i);
        auto* other = peer ? dynamic_cast<MeshSensorInterface*>(peer->getNode()) : nullptr;
        if (!other)
            continue;
        if (!other->compatibleWith(m_sensor) || !m_sensor->compatibleWith(other))
            return false;
    }
    return true;
}

MeshSensorBase::MeshSensorBase(const Units::Unit& unit, PluginFactory* factory)
    : ParticleSensor(factory)
    , m_rigidSlot(this, this)
    , m_colorGradientUnit(unit)
    , m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 1.0))
{
    m_colorMapper.m_exponent = 1.0;
    m_colorMapper.setZeroAlphaOutOfRange(false);
    m_colorMapper.setDefault3ColorMapper(0.0, 1.0);
    setColor(Color32(100, 127, 127, 255));

    clippingInputSlot().setNumAllowedConnections(0);
    m_rigidSlot.setNumAllowedConnections(1);
    m_rigidSlot.registerCompatibilityTest(MeshSensorConnectionFilter(this));
    m_rigidSlot.registerAddCallback([this](SphRigid* rigid) { onRigidChanged(rigid); });
    m_rigidSlot.registerRemoveCallback([this](SphRigid* rigid) { onRigidChanged(rigid); });
    addBuiltInSlot(&m_rigidSlot);

    m_csvItem = registerStorage(Storage::viewFrameBased(this, Storage::Category::Results)
                                    .objectDir()
                                    .frameFile(QStringLiteral("csv"), QString()));
    m_sampleStateItem = registerStorage(Storage::frameAndRigidBased(this, Storage::Category::Results)
                                            .objectDir()
                                            .rigidNameDir()
                                            .frameRigidNameFile(QStringLiteral("mxstate")));
}

// The rigid input removes its connections when it is destroyed, while this object still answers as a mesh
// sensor; the storage items belong to the node's storage registration.
MeshSensorBase::~MeshSensorBase() = default;

void MeshSensorBase::onRigidChanged(SphRigid* rigid)
{
    if (rigid) {
        // Re-made on every call: duplicates only raise the flag twice. The sensor is the context object, so the
        // connection goes with whichever of the two is destroyed first.
        connect(
            rigid, &Spatial::renderModeChanged, this, [this] { setOsdChanged(true); }, Qt::DirectConnection);
    }
    if (SceneContext* owner = sceneContext())
        update(&owner->sceneState(), 0.0);
}

void MeshSensorBase::clearMeasurementDisplay()
{
    if (minColoringRange() != 0.0)
        setMinColoringRange(0.0);
    if (midColoringRange() != 0.0)
        setMidColoringRange(0.0);
    if (maxColoringRange() != 0.0)
        setMaxColoringRange(0.0);
    clearAllCachedStatistics(true);
}

std::string MeshSensorBase::sampleStatePath(SphRigid* rigid) const
{
    return m_sampleStateItem->absolutePath(Storage::FrameRigidValues { getCurrentObjectFrame(), rigid })
        .toUtf8()
        .toStdString();
}

void MeshSensorBase::addProperties()
{
    ParticleSensor::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("volumeScaleFactorPrefactor"),
        QStringLiteral("volumeScaleFactor prefactor"), QStringLiteral("General"),
        QStringLiteral("Manipulates the volume scale factor to be applied to the surface area."), false);
    info->m_Visibility = Visibility::Advanced;
}

void MeshSensorBase::addPropertyGroups()
{
    ParticleSensor::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
}

void MeshSensorBase::addColoringProperties()
{
    ColoringProperties::addThreeKeyProperties(*this, m_automaticRange);
}

void MeshSensorBase::updateColorRangePropertyVisibility()
{
    ColoringProperties::setRangeWritable(*this, m_automaticRange);
}

void MeshSensorBase::refreshConnectedRigidColoring()
{
    if (SphRigid* rigid = connectedRigid()) {
        rigid->updateMeshColoringState();
        rigid->m_colorsOutdated = true;
    }
}

Constants::ReturnType MeshSensorBase::setBehavior(NodeState state)
{
    const bool wasInactive = behavior() == NodeState::inactive;
    const Constants::ReturnType result = ParticleSensor::setBehavior(state);
    if (wasInactive != (behavior() == NodeState::inactive))
        refreshConnectedRigidColoring();
    return result;
}

void MeshSensorBase::setRenderMode(RenderMode mode)
{
    const bool wasInvisible = renderMode() == RenderMode::invisible;
    ParticleSensor::setRenderMode(mode);
    if (wasInvisible != (renderMode() == RenderMode::invisible))
        refreshConnectedRigidColoring();
}

void MeshSensorBase::setVolumeScaleFactorPrefactor(double prefactor)
{
    const bool changed = meshSensorValueDiffers(m_volumeScaleFactorPrefactor, prefactor);
    m_volumeScaleFactorPrefactor = prefactor;
    if (changed)
        synchronizeSensorData();
}

void MeshSensorBase::synchronizeSensorData()
{
    setLazyUpdateRequired();
    if (SphRigid* rigid = connectedRigid())
        rigid->m_colorsOutdated = true;
}

void MeshSensorBase::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    onColoringChanged();
    updateColorRangePropertyVisibility();
}

void MeshSensorBase::setColoringKeyValue(std::size_t key, double value)
{
    if (storeRangeValue(key, value))
        onColoringChanged();
}

void MeshSensorBase::setColoringKeyColor(std::size_t key, const Color32& color)
{
    storeRangeColor(key, color);
    onColoringChanged();
}

void MeshSensorBase::setColoringExponent(double exponent)
{
    if (storeRangeExponent(exponent))
        onColoringChanged();
}

double MeshSensorBase::computeParticleSurfaceArea(double spacing, ParticleSolver::SolverDimension dimension)
{
    switch (dimension) {
    case ParticleSolver::ThreeDimensional:
        return spacing * spacing;
    case ParticleSolver::TwoDimensional:
        return spacing;
    default:
        return 0.0;
    }
}

double MeshSensorBase::maxQueryRadius(RigidParticleSubsampling* cell, const RadiusFunction& radius) const
{
    const ParticlePostProcessorSlot::Input& fluids = particlesInputSlot();
    if (fluids.size() == 0)
        return 0.0;
    if (!radius)
        throw std::bad_function_call();
    double result = 0.0;
    fluids.forEachConnectedObject([&](ParticleProvider* provider) {
        if (auto* solver = dynamic_cast<ParticleSolver*>(provider))
            result = std::max(result, radius(solver, cell));
    });
    return result;
}

MeshSensorBase::RadiusFunction MeshSensorBase::defaultPairwiseQueryRadiusFunc()
{
    return [](ParticleSolver* solver, RigidParticleSubsampling* cell) {
        return static_cast<double>(solver->neighborQueryRadiusPairwise(cell));
    };
}

bool MeshSensorBase::isConnectedRigidVisible() const
{
    bool visible = false;
    m_rigidSlot.forEachConnectedObject(
        [&visible](SphRigid* rigid) { visible = visible || (rigid && rigid->isVisible()); });
    return visible;
}

bool MeshSensorBase::enableMeshColoring() const
{
    if (behavior() == NodeState::inactive || !isVisible())
        return false;
    return meshSensorFirstPeerExists(m_rigidSlot) && meshSensorFirstPeerExists(particlesInputSlot());
}

} // namespace Merix::Core
