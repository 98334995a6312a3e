#include "core/sources/area_source.h"

#include "core/domains/outflow_domain.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solids/sph_rigid.h"
#include "core/sources/seed_point.h"
#include "core/sources/source_area_seedpoint.h"
#include "core/storage/storage_item.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"

#include <QtCore/QDebug>

#include <units.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

using Properties::FloatingPointRange;
using Properties::RangeType;

AreaSource::AreaSource(PluginFactory* factory)
    : ParticleSource(factory)
    , m_flowRateSlot(this, this)
    , m_seedPointSlot(this, static_cast<SeedPointReceiverInterface*>(this))
    , m_rigidConnection(this)
    , m_rainDropDistribution(this)
{
    addBuiltInSlot(&m_rigidConnection.slot());
    addBuiltInSlot(&m_flowRateSlot);
    m_flowRateSlot.registerAddCallback([this](OutflowDomain*) {
        if (isInitialized())
            enableDisableProperties();
    });
    m_flowRateSlot.registerRemoveCallback([this](OutflowDomain*) {
        if (isInitialized())
            enableDisableProperties();
    });
    addBuiltInSlot(&m_seedPointSlot);
    m_seedPointSlot.registerAddCallback([](SeedPoint* point) {
        const Math::vec3d current = point->position();
        point->setPosition(current);
    });
    QObject::connect(this, &Spatial::globalTransformChanged, this, [this] { onGlobalTransformChanged(); });
    tensorFieldInputSlot().registerAddCallback([this](TensorFieldInterface* field) { onTensorFieldAdded(field); });
    tensorFieldInputSlot().registerCleanupCallback(
        [this](TensorFieldInterface* field, bool own, bool other) { onTensorFieldRemoved(field, own, other); });
    m_layerColumns = { m_particles.findBuffer("Position"), m_particles.findBuffer("Velocity") };
    setParticleLimit(1);
    setScale(Math::vec3d(0.2, 1.0, 0.2));
    m_firstEmissionTimeFile = registerStorage(Storage::single(this, Storage::Category::SimulationData)
                                                  .objectDir()
                                                  .file(QStringLiteral("firstEmissionTime.mxstate")));
}

AreaSource::~AreaSource()
{
    QObject::disconnect(m_velocityFieldMoved);
    deleteBackPlane();
}

void AreaSource::finalize()
{
    deleteBackPlane();
    ParticleSource::finalize();
}

// Properties.

void AreaSource::addPropertyGroups()
{
    ParticleSource::addPropertyGroups();
    for (const char* group : { "Seedpoint area", "Flat jet area", "Cone area", "Rain emission" })
        addChildGroup(QString::fromLatin1(group), QStringLiteral("Settings"), false);
}

void AreaSource::addProperties()
{
    ParticleSource::addProperties();
    const QString settings = QStringLiteral("Settings");
    const auto nonNegative = FloatingPointRange<double>::fromType(RangeType::NonNegative);
    PropertyMetaInfo* info = addProperty(QStringLiteral("showBackPlane"), QStringLiteral("show back plane"),
        QStringLiteral("Appearance"), QStringLiteral("Shows the back plane which pushes the particles."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("areaType"), QStringLiteral("area type"), settings,
        QStringLiteral("Determines how the source area and the outflow direction is specified."), false);
    addProperty(QStringLiteral("emitType"), QStringLiteral("emit type"), settings,
        QStringLiteral("Specifies how the fluid is emitted."), false);
    addProperty(QStringLiteral("velocityProfile"), QStringLiteral("velocity profile"), settings,
        QStringLiteral("Specifies how the inflow velocity is determined."), false);
    addProperty(QStringLiteral("finiteVolume"), QStringLiteral("finite volume"), settings,
        QStringLiteral("If enabled, the emitted volume is finite."), false);
    info = addProperty(QStringLiteral("volume"), QStringLiteral("volume"), settings,
        QStringLiteral("The total volume that is emitted."), false);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::volume::cubic_meters {}), nonNegative);
    addProperty(QStringLiteral("inflowUnit"), QStringLiteral("inflow unit"), settings,
        QStringLiteral("The inflow unit for this source. The selected one will be stable to scaling."), false);
    addProperty(QStringLiteral("rainInflowUnit"), QStringLiteral("rain inflow unit"), settings,
        QStringLiteral("The inflow unit for this source."), false);
    info = addProperty(QStringLiteral("volumeFlowRate"), QStringLiteral("volume flow rate"), settings,
        QStringLiteral("The input fluid volume per second."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(Units::Types::CubicMetersPerSecond {}), nonNegative);
    info = addProperty(QStringLiteral("volumeFlowrateInMMPerMin"), QStringLiteral("precipitation height"), settings,
        QStringLiteral("Specific volume flow rate."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(Units::Types::MillimetersPerMinute {}), nonNegative);
    info = addProperty(QStringLiteral("velocityMag"), QStringLiteral("emit velocity"), settings,
        QStringLiteral("The velocity of the inflow."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::velocity::meters_per_second {}), nonNegative);
    addProperty(QStringLiteral("correctDiscretizationError"), QStringLiteral("correct area discretization"), settings,
        QStringLiteral("If enabled, the outflow velocity will be adapted to counter the error introduced by area "
                       "discretization."),
        false);
    addProperty(QStringLiteral("scriptNearbyParticles"), QStringLiteral("script nearby particles"), settings,
        QStringLiteral("If enabled, the source will change the velocity of nearby particles to ensure a stable "
                       "outflow. This may also affect particles that were not emitted by the source."),
        false);
    m_planarSeedpointAreaProperties.addMetaInfo(this);
    m_flatJetAreaProperties.addMetaInfo(this);
    m_coneAreaProperties.addMetaInfo(this);
    m_rainDropDistribution.addMetaInfo();
    if (PropertyMetaInfo* spacing = propertyMetaInfo(QStringLiteral("spacing")))
        spacing->m_Visibility = Visibility::Advanced;
    enableDisableProperties();
    enableDisablePropertyEnums();
}

void AreaSource::enableDisableProperties()
{
    ParticleSource::enableDisableProperties();
    const bool fr = flowRateConnected();
    const bool rain = m_emitType == Rain;
    const bool continuous = m_emitType == Continuous;
    const bool dropMode = fr || rain;
    const bool field = m_velocityProfile == VelocityField;
    const bool pipe = m_velocityProfile == PipeFlow;
    const bool speedUnit = m_inflowUnit == InflowUnit::velocity || m_inflowUnit == InflowUnit::averageVelocity;
    const bool rainRate = m_rainInflowUnit == RainInflowUnit::volumeFlowRate;
    bool showRate = false;
    if (fr)
        showRate = rainRate;
    else if (continuous)
        showRate = m_inflowUnit == InflowUnit::volumeFlowRate;
    else if (rain)
        showRate = rainRate;
    setShowInPropertyAndKeyframeEditor("velocityMag", (dropMode || speedUnit) && !field);
    setShowInPropertyAndKeyframeEditor("volumeFlowRate", showRate);
    setShowInPropertyEditor("volume", m_finiteVolume);
    setShowInPropertyEditor("inflowUnit", !fr && continuous && !field);
    setShowInPropertyEditor("rainInflowUnit", dropMode);
    setShowInPropertyAndKeyframeEditor(
        "volumeFlowrateInMMPerMin", dropMode && m_rainInflowUnit == RainInflowUnit::precipitationHeight);
    setShowInPropertyEditor("correctDiscretizationError", !fr && continuous && m_inflowUnit == InflowUnit::velocity);
    setShowInPropertyEditor("scriptNearbyParticles", continuous);
    setPropertyGroupEnabled(QStringLiteral("Seedpoint area"), !pipe && m_areaType == Seedpoint);
    setPropertyGroupEnabled(QStringLiteral("Flat jet area"), !pipe && m_areaType == FlatJet);
    setPropertyGroupEnabled(QStringLiteral("Cone area"), !pipe && m_areaType == Cone);
    setPropertyGroupEnabled(QStringLiteral("Rain emission"), dropMode);
    setShowInPropertyEditor("emitType", !fr && m_velocityProfile == Uniform);
    setShowInPropertyEditor("particleLimit", continuous);
    setShowInPropertyEditor("velocityProfile", continuous && (pipe || (m_areaType != FlatJet && m_areaType != Cone)));
    setShowInPropertyEditor("areaType", !pipe);
}

void AreaSource::enableDisablePropertyEnums()
{
    const bool uniform = m_velocityProfile == Uniform;
    if (PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("inflowUnit"))) {
        if (uniform)
            info->m_EnumInfo.enable(InflowUnit::velocity)->disable(InflowUnit::averageVelocity);
        else
            info->m_EnumInfo.enable(InflowUnit::averageVelocity)->disable(InflowUnit::velocity);
    }
    // The rule holds also before the properties are registered.
    const bool disabled = uniform ? m_inflowUnit == InflowUnit::averageVelocity : m_inflowUnit == InflowUnit::velocity;
    if (disabled)
        m_inflowUnit = m_velocityProfile == PipeFlow ? InflowUnit::averageVelocity : InflowUnit::velocity;
    if (PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("areaType"))) {
        if (uniform)
            info->m_EnumInfo.enable(Cone)->enable(FlatJet);
        else
            info->m_EnumInfo.disable(Cone)->disable(FlatJet);
    }
}

// Setters.

void AreaSource::setShowBackPlane(bool show)
{
    if (show == m_showBackPlane)
        return;
    m_showBackPlane = show;
    if (m_backPlane)
        m_backPlane->setRenderMode(show ? RenderMode::smoothShaded : RenderMode::invisible);
}

void AreaSource::setAreaType(AreaType type)
{
    m_areaType = type;
    onAreaImplementationChanged();
    resetMaxSpeed();
}

void AreaSource::setEmitType(EmitType type)
{
    m_emitType = type;
    const Math::vec3d current = scale();
    setScale(current);
    if (isInitialized()) {
        enableDisableProperties();
        initBackPlane();
    }
}

void AreaSource::setVelocityProfile(VelocityProfile profile)
{
    m_velocityProfile = profile;
    enableDisablePropertyEnums();
    onAreaImplementationChanged();
    resetMaxSpeed();
    if (profile == VelocityField && !getConnectedTensorField(TensorFieldEnums::QuantityType::Velocity))
        qWarning() << "A point cloud resource of type \"Velocity field\" should be connected to" << objectName()
                   << "in order to provide emission velocities";
}

void AreaSource::setFiniteVolume(bool finite)
{
    m_finiteVolume = finite;
    enableDisableProperties();
}

void AreaSource::setInflowUnit(InflowUnit unit)
{
    m_inflowUnit = unit;
    enableDisableProperties();
}

void AreaSource::setRainInflowUnit(RainInflowUnit unit)
{
    m_rainInflowUnit = unit;
    enableDisableProperties();
}

void AreaSource::setVolumeFlowRate(double rate)
{
    m_volumeFlowRate = rate > 0.0 ? rate : 0.0; // NaN compares false: stored as 0
}

void AreaSource::setInflowSpeed(double speed)
{
    m_inflowSpeed = speed > 0.0 ? speed : 0.0;
}

Constants::ReturnType AreaSource::setScale(const Math::vec3d& requested)
{
    const Constants::ReturnType result
        = Spatial::setScale(m_sourceArea ? m_sourceArea->correctSourceScale(requested) : requested);
    correctAllConnectedSeedpointPositions();
    return result;
}

// Seed points.

Math::vec3d AreaSource::correctSeedpointPosition(SeedPoint* point, const Math::vec3d& requested)
{
    if (!isInitialized() || !point || !point->isInitialized())
        return requested;
    updateWorldTransform();
    const Math::matrix44d frame = Math::MatrixUtils::worldTransform(
        storedGlobalPosition(), storedGlobalOrientation(), Math::vec3d(1.0, 1.0, 1.0));
    Math::vec3d world = requested;
    const Spatial* parent = point->transformParent();
    const auto mode = static_cast<std::int32_t>(point->transformInheritanceMode());
    if (parent && (mode & static_cast<std::int32_t>(TransformInheritanceMode::Position)) != 0) {
        const Math::vec3d turned = parent->storedGlobalOrientation().rotatedVector(requested);
        world = Math::vec3d(turned[0] + parent->storedGlobalPosition()[0],
            turned[1] + parent->storedGlobalPosition()[1], turned[2] + parent->storedGlobalPosition()[2]);
    }
    const Math::vec3d local = frame.inverted() * world;
    // Half widths below a quarter spacing leave only the centre line.
    const double quarter = sourceSpacing() / 4.0;
    const double hx = scaleX() / 2.0;
    const double hz = scaleZ() / 2.0;
    const double x = std::clamp(local[0], std::min(0.0, quarter - hx), std::max(0.0, hx - quarter));
    const double z = std::clamp(local[2], std::min(0.0, quarter - hz), std::max(0.0, hz - quarter));
    return point->localFromGlobalPosition(frame * Math::vec3d(x, 0.0, z));
}

void AreaSource::correctAllConnectedSeedpointPositions()
{
    m_seedPointSlot.forEachConnectedObject([](SeedPoint* point) {
        const Math::vec3d current = point->position();
        point->setPosition(current);
    });
}

void AreaSource::onGlobalTransformChanged()
{
    m_seedPointSlot.forEachConnectedObject([this](SeedPoint* point) {
        std::vector<const Spatial*> ancestors;
        point->getPathFromTransformRoot(&ancestors);
        // A seed point below the source in the transform tree moves with it already.
        if (std::find(ancestors.begin(), ancestors.end(), this) != ancestors.end())
            return;
        const Math::vec3d current = point->position();
        point->setPosition(current);
    });
    resetMaxSpeed();
}

// Velocity field.

void AreaSource::onTensorFieldAdded(TensorFieldInterface* field)
{
    if (field && field->quantityType() == TensorFieldEnums::QuantityType::Velocity) {
        QObject::disconnect(m_velocityFieldMoved);
        if (auto* spatial = dynamic_cast<Spatial*>(field))
            m_velocityFieldMoved
                = QObject::connect(spatial, &Spatial::globalTransformChanged, this, [this] { resetMaxSpeed(); });
        m_profileBeforeVelocityField = m_velocityProfile;
        m_profileSetByVelocityField = true;
        setVelocityProfile(VelocityField);
    }
    enableDisableProperties();
}

void AreaSource::onTensorFieldRemoved(TensorFieldInterface* field, bool ownSideDestroyed, bool otherSideDestroyed)
{
    if (ownSideDestroyed || (scene() && sceneContext()->isBeingDestroyed()))
        return;
    // Only the velocity field that set the profile gives it back; a temperature field leaves it.
    const bool velocity = !field || field->quantityType() == TensorFieldEnums::QuantityType::Velocity;
    if (m_profileSetByVelocityField && velocity) {
        if (!otherSideDestroyed)
            QObject::disconnect(m_velocityFieldMoved);
        m_velocityField = nullptr;
        setVelocityProfile(m_profileBeforeVelocityField);
        m_profileSetByVelocityField = false;
    }
    enableDisableProperties();
}

void AreaSource::setSourceSpacing(double spacing)
{
    ParticleSource::setSourceSpacing(spacing);
    updateScriptedAABB(sourceSpacing());
    m_rainDropDistribution.setNeedsResampling();
    correctAllConnectedSeedpointPositions();
}

void AreaSource::setObjectName(const QString& name)
{
    if (m_backPlane)
        m_backPlane->setObjectName(name + QStringLiteral("_BackPlane"));
    ParticleSource::setObjectName(name);
}

void AreaSource::onInitializationCallback()
{
    onAreaImplementationChanged();
    loadFirstEmissionTime();
}

void AreaSource::onAreaImplementationChanged()
{
    if (!isInitialized())
        return;
    resetBackPlane();
    enableDisableProperties();
}

// Queries.

double AreaSource::volumePerSecond() const
{
    if (m_inflowUnit == InflowUnit::volumeFlowRate)
        return m_volumeFlowRate;
    return m_sourceArea ? m_sourceArea->getDiscretizedSourceArea() * m_inflowSpeed : 0.0;
}

std::string AreaSource::scaleDraggerCaption() const
{
    std::ostringstream text;
    text << "Liter/min: " << volumePerSecond() * 1000.0 * 60.0;
    return text.str();
}

int AreaSource::asymmetricScaleDimensionsBitmask()
{
    return m_velocityProfile == PipeFlow || m_areaType >= Circle ? 0 : 5;
}

// Frame and scripted zone.

void AreaSource::updateScriptedAABB(double s)
{
    const auto fs = static_cast<float>(s);
    const auto fy = static_cast<float>(s * 2.0999999046325684);
    m_scriptedBoxMin = Math::vec3f(-0.5f - fs, -fy, -0.5f - fs);
    m_scriptedBoxMax = Math::vec3f(fs + 0.5f, fy, fs + 0.5f);
}

void AreaSource::syncWithWorldTransform()
{
    updateWorldTransform();
    const Math::quatd orientation = storedGlobalOrientation().normalized();
    const Math::matrix44d world
        = Math::MatrixUtils::worldTransform(storedGlobalPosition(), orientation, Math::vec3d(scaleX(), 1.0, scaleZ()));
    m_scriptedTransform = Math::cast<float>(world.inverted());
    m_inverseWorldOrientation = orientation.conjugated();
}

bool AreaSource::particleShouldRemainScripted(const Math::vec3f& worldPosition) const
{
    return m_sourceArea ? m_sourceArea->particleShouldRemainScripted(worldPosition)
                        : particleShouldRemainScriptedDefaultImpl(worldPosition);
}

// Backplane.

SphRigid* AreaSource::findBackplane() const
{
    const QString name = objectName() + QStringLiteral("_BackPlane");
    SphRigid* found = nullptr;
    const_cast<AreaSource*>(this)->transformOutputSlot().forEachConnectedObject([&found, &name](Spatial* peer) {
        auto* rigid = dynamic_cast<SphRigid*>(peer);
        if (!found && rigid && rigid->objectName() == name)
            found = rigid;
    });
    return found;
}

SphRigid* AreaSource::getOrCreateBackPlane()
{
    if (m_backPlane)
        return m_backPlane;
    m_backPlane = findBackplane();
    if (!m_backPlane) {
        const QString name = objectName() + QStringLiteral("_BackPlane");
        m_backPlane = dynamic_cast<SphRigid*>(sceneContext()->retrieveObject(name));
        if (!m_backPlane)
            m_backPlane = dynamic_cast<SphRigid*>(
                sceneContext()->createObject(m_sourceArea->backplaneTypeName(), name, Constants::InitMode::New, 0));
        if (!m_backPlane)
            return nullptr;
        ConnectionSlotInterface::connect(&transformOutputSlot(), &m_backPlane->transformInputSlot());
        sceneContext()->notifySceneChanged();
        m_backPlane->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 0.0));
        m_backPlane->setPosition(Math::vec3d(0.0, 0.0, 0.0));
    }
    m_backPlane->setTrackStatistics(false);
    return m_backPlane;
}

void AreaSource::initBackPlane()
{
    if (!scene() || !m_sourceArea)
        return;
    if (m_sourceArea->backplaneTypeName().isEmpty() || m_emitType == Rain) {
        if (!m_backPlane)
            m_backPlane = findBackplane();
        deleteBackPlane();
        return;
    }
    SphRigid* backplane = getOrCreateBackPlane();
    if (!backplane)
        return;
    backplane->setUseAsVirtualFluidParticles(true);
    if (auto* owned = dynamic_cast<SphAreaSourceBackplane*>(backplane))
        owned->setSourceVelocity(
            [this](const Math::vec3f& p) { return pointVelocity(p, Math::vec3f(0.0f, 0.0f, 0.0f)); });
    backplane->setPosition(Math::vec3d(0.0, 0.0, 0.0));
    backplane->setScale(scale());
    backplane->setColor(Color32(255, 228, 181, 255));
    if (!m_showBackPlane)
        backplane->setRenderMode(RenderMode::invisible);
}

void AreaSource::resetBackPlane()
{
    deleteBackPlane();
    m_sourceArea.reset();
    const AreaType type = m_velocityProfile == PipeFlow ? Circle : m_areaType;
    switch (type) {
    case Seedpoint:
        m_sourceArea = std::make_unique<PlanarSeedpointArea>(this);
        break;
    case Rectangle:
        m_sourceArea = std::make_unique<SquareSourceArea>(this);
        break;
    case Circle:
        m_sourceArea = std::make_unique<CircleSourceArea>(this);
        break;
    case FlatJet:
        m_sourceArea = std::make_unique<FlatJetArea>(this);
        break;
    case Cone:
        m_sourceArea = std::make_unique<ConeSourceArea>(this);
        break;
    default:
        throwCritical<std::runtime_error>("Unkown area type!");
    }
    const Math::vec3d current = scale();
    setScale(current);
    initBackPlane();
}

const BackplanePointProvider* AreaSource::backplanePointProvider() const
{
    return dynamic_cast<const CachedParticleSourceArea*>(m_sourceArea.get());
}

void AreaSource::deleteBackPlane()
{
    if (m_backPlane && scene() && !sceneContext()->isBeingDestroyed()) {
        sceneContext()->deleteObject(m_backPlane, false);
        m_backPlane = nullptr;
    }
}

// The area holders.

void PlanarSeedpointAreaProperties::addMetaInfo(ParticleSource* owner)
{
    owner->addProperty(QStringLiteral("staticSourceArea"), QStringLiteral("static source area"),
        QStringLiteral("Seedpoint area"),
        QStringLiteral("If disabled, the area of the source is automatically updated (even during the simulation) "
                       "if necessary, for instance when connected solid objects move or rotate. If this property is "
                       "enabled, the area is only updated once when starting the simulation. This can significantly "
                       "improve performance in some scenes."),
        false);
}

void FlatJetAreaProperties::addMetaInfo(ParticleSource* owner)
{
    const QString group = QStringLiteral("Flat jet area");
    PropertyMetaInfo* info = owner->addProperty(QStringLiteral("sprayAngle"), QStringLiteral("fan angle"), group,
        QStringLiteral("The spray angle / fan angle given in degree."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(
        Units::Unit(units::angle::degrees {}), FloatingPointRange<double>::fromType(RangeType::HalfAngle));
    info = owner->addProperty(QStringLiteral("scriptRadius"), QStringLiteral("emission radius"), group,
        QStringLiteral("The radius at which particles are emitted. The larger the value is chosen, the more "
                       "particles are emitted per angle."),
        true);
    info->m_QuantityInfo = Properties::QuantityInfo(
        Units::Unit(units::length::meters {}), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    info = owner->addProperty(QStringLiteral("sampleSinglePoint"), QStringLiteral("sample at center"), group,
        QStringLiteral("If true, all particles will be emitted inside the flat jet source."), false);
    info->m_Visibility = Visibility::Advanced;
}

void ConeAreaProperties::addMetaInfo(ParticleSource* owner)
{
    PropertyMetaInfo* info = owner->addProperty(QStringLiteral("coneAngle"), QStringLiteral("cone angle"),
        QStringLiteral("Cone area"), QStringLiteral("The opening angle of the cone."), true);
    info->m_QuantityInfo
        = Properties::QuantityInfo(Units::Unit(units::angle::degrees {}), FloatingPointRange<double>(10.0, 180.0));
}

} // namespace Merix::Core
