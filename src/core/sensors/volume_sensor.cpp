#include "core/sensors/volume_sensor.h"

#include "core/objects/property_meta_info.h"
#include "core/particles/particle_provider.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

#include <units.h>

#include <algorithm>
#include <limits>

namespace Merix::Core {

namespace {

const QString kSettings = QStringLiteral("Settings");

} // namespace

VolumeSensor::VolumeSensor(PluginFactory* factory)
    : ParticleSensor(factory)
{
    setFactory(factory);
    m_shape = Shape::Box;
    connect(this, &Spatial::globalTransformChanged, this, &VolumeSensor::updateRegion, Qt::DirectConnection);
    updateRegion();
    ParticlePostProcessorSlot::Input& particles = particlesInputSlot();
    // Only an initialised sensor measures; the others wait for their first update.
    particles.registerAddCallback([this](ParticleProvider*) { remeasure(); });
    particles.registerRemoveCallback([this](ParticleProvider*) { remeasure(); });
    delete m_volumeComponent;
    m_volumeComponent = new VolumeComponent(this, this);
    TriangleMeshSlot::Input& solids = m_volumeComponent->triangleMeshInputSlot();
    solids.registerAddCallback([this](SphRigid*) { updateSubParticlePrecisionVisibility(); });
    solids.registerRemoveCallback([this](SphRigid*) { updateSubParticlePrecisionVisibility(); });
}

VolumeSensor::~VolumeSensor()
{
    m_tearingDown = true;
    // The handler and the callbacks read the component, which goes first.
    disconnect(this, &Spatial::globalTransformChanged, this, nullptr);
    m_volumeSurfaceMesh.resize(0, 0);
    m_discretizedVolume.reset();
    delete m_volumeComponent;
    m_volumeComponent = nullptr;
    particlesInputSlot().deleteAllConnections(true);
}

void VolumeSensor::updateRegion()
{
    // Called from inside the world-transform update, where transform() returns the recomputed matrix.
    const Math::matrix44d& world = transform();
    const Math::quatd& q = storedGlobalOrientation();
    const Math::quatf rotation(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    m_box = OBB(Math::cast<float>(storedGlobalPosition()), rotation, Math::cast<float>(scale()));
    m_cylinderBottom = Math::cast<float>(world * Math::vec3d(0.0, -0.5, 0.0));
    m_cylinderTop = Math::cast<float>(world * Math::vec3d(0.0, 0.5, 0.0));
    m_cylinderRadius = static_cast<float>(0.5 * scale()[0]);
    m_cylinderRadiusSquared = m_cylinderRadius * m_cylinderRadius;
}

void VolumeSensor::remeasure()
{
    if (m_tearingDown || !scene() || !isInitialized())
        return;
    update(&sceneContext()->sceneState(), 0.0);
}

void VolumeSensor::updateSubParticlePrecisionVisibility()
{
    if (!m_tearingDown)
        setShowInPropertyEditor("subParticlePrecision", !usesDiscretizedVolume());
}

void VolumeSensor::setShape(Shape shape)
{
    if (shape == m_shape)
        return;
    m_shape = shape;
    m_volumeComponent->setPropertyGroupEnabled(shape == Shape::Box);
    updateSubParticlePrecisionVisibility();
    remeasure();
}

void VolumeSensor::addShapeProperties()
{
    addProperty(QStringLiteral("shape"), QStringLiteral("shape"), kSettings,
        QStringLiteral("Defines the shape in which the volume is measured."), true);
}

void VolumeSensor::setSubParticlePrecision(bool on)
{
    if (on == m_subParticlePrecision)
        return;
    m_subParticlePrecision = on;
    remeasure();
}

void VolumeSensor::setVolumeGenerationFrame(int frame)
{
    m_volumeComponent->setVolumeGenerationFrame(frame);
    m_volumeComponent->changeFlag().setDirty();
}

double VolumeSensor::getMinConnectedParticleSpacing() const
{
    if (particlesInputSlot().size() == 0)
        return 1.0;
    double spacing = std::numeric_limits<double>::max();
    particlesInputSlot().forEachConnectedObject([&spacing](const ParticleProvider* provider) {
        if (provider)
            spacing = std::min(spacing, 2.0 * provider->particleRadius());
    });
    return spacing;
}

bool VolumeSensor::usesDiscretizedVolume() const
{
    return m_shape == Shape::Box && DefaultVolumeComponentOwnerImpl::usesDiscretizedVolume();
}

double VolumeSensor::opacity() const
{
    return m_shape == Shape::Cylinder || usesDiscretizedVolume() ? 0.2 : 1.0;
}

void VolumeSensor::registerStatistics()
{
    ParticleSensor::registerStatistics();
    m_volumeStatistic = registerStatistic<units::volume::cubic_meters, float>(
        StatisticMetaInfo::Identifier("Volume", StatisticType::None()), " ");
    m_computeVolumeTiming = registerTiming<units::time::milliseconds, float>(
        StatisticMetaInfo::Identifier("Compute Volume", StatisticType::None()), " ");
}

void VolumeSensor::addProperties()
{
    ParticleSensor::addProperties();
    addShapeProperties();
    addProperty(QStringLiteral("subParticlePrecision"), QStringLiteral("sub particle precision"), kSettings,
        QStringLiteral("Higher accuracy if switched on as partial particle volumes overlapping the sensor domain "
                       "are taken into account."),
        false);
    m_volumeComponent->addProperties();
    setShowInPropertyEditor("subParticlePrecision", !usesDiscretizedVolume());
}

void VolumeSensor::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(kSettings, true);
    m_volumeComponent->addPropertyGroups();
}

void VolumeSensor::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (usesDiscretizedVolume() && m_discretizedVolume && m_volumeSurfaceMesh.getNumVertices() > 0)
        drawables.push_back(&m_volumeSurfaceMesh);
}

} // namespace Merix::Core
