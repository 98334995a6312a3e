#include "core/scene/scene.h"

#include "core/fields/gravity.h"
#include "core/geometry/mesh_resource.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/save_load_data.h"
#include "core/objects/scene_paths.h"
#include "core/objects/spatial.h"
#include "core/objects/units_manager.h"
#include "core/objects/variant_ids.h"
#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/rendering/camera.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/render_manager.h"
#include "core/rendering/surface_material.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solids/particle_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/steps/particle_world_state.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

constexpr uint32_t kSceneUniqueId = 52;
constexpr uint32_t kRigidBodyWorldUniqueId = 53;
constexpr uint32_t kFirstAutomaticUniqueId = 1024;

} // namespace

Scene::Scene(SceneHandler* handler)
    : SceneContext(*this, m_sceneState, m_ThreadInformation)
    , m_sceneHandler(handler)
    , m_ThreadInformation(this)
{
    makeSerializer();
    m_contextSerializer = m_paths.get();
    // The property records hold values of the engine's types: register them first, in their fixed order.
    MerixCore::registerCustomQVariantTypes();
    m_unitsManager = std::make_unique<UnitsManager>(this);
    m_managerRoot = std::make_unique<ManagerRoot>();
    for (Manager* manager : m_managerRoot->managers())
        manager->setScene(this);
    // The gravity prototype and the render manager start from their own defaults: give them the scene's axis
    // now, so that the default gravity made later points down along it.
    setCameraUpAxis(m_cameraUpAxis);
    QObject::setObjectName(QStringLiteral("Scene"));
    setTrackMemory(true);
    setShowTimings(true);
    setShowStatistics(true);
    initializeProperties();
    setUniqueID(kSceneUniqueId);
    setIndividualNrOfThreads(false);
    setThreads(ParallelUtils::CpuTopology::Instance()->validateNumThreads(std::numeric_limits<int>::max()));
    resetDefaultValue(QStringLiteral("threads"));
    // Automatic: direct when the settings emit on this scene's thread, queued otherwise.
    connect(ExecutableSettings::Instance(), &ExecutableSettings::threadsChanged, this,
        [this] { m_ThreadInformation.updateNumThreads(); });
    setScene(this);
    statisticsFileItem().replace(
        Storage::single(this, Storage::Category::Statistics).file(QStringLiteral("scene.stats")));
    statisticsCsvItem().replace(Storage::single(this, Storage::Category::Statistics).file(QStringLiteral("scene.csv")));
    m_particleWorldState = std::make_unique<ParticleWorldState>();
    m_contextParticleWorldState = m_particleWorldState.get();
    registerStatistics();
}

Scene::~Scene()
{
    destroyPendingDeletedNodes();
    m_deletingAllObjects = true;
    m_beingDestroyed = true;
    deleteAllSaveLoadData();
    CollisionManager* collision = m_managerRoot->simulationManager()->collisionManager();
    for (Manager* manager : m_managerRoot->managers())
        if (manager != collision)
            manager->deleteAllObjects();
    collision->deleteAllObjects();
    m_Nodes.clear();
    m_deletingAllObjects = false;
    m_paths->removeSceneDataIfUntitled();
    m_unitsManager.reset();
    m_particleWorldState.reset();
    m_contextParticleWorldState = nullptr;
    m_managerRoot.reset();
}

void Scene::destroyPendingDeletedNodes()
{
    std::vector<QPointer<Node>> deleted;
    deleted.swap(m_deletedNodes);
    for (const QPointer<Node>& node : deleted)
        delete node.data();
}

Collider* Scene::collider() const
{
    return m_managerRoot->simulationManager()->collisionManager()->existingCollider();
}

namespace {

/// The scene's simulation manager, or null while its manager root or the manager is missing.
SimulationManager* simulationManagerOfRoot(const ManagerRoot* root)
{
    return root ? root->simulationManager() : nullptr;
}

} // namespace

bool Scene::managersInitialized() const
{
    return m_managerRoot && m_managerRoot->isInitialized();
}

SphLiquidManager* Scene::sphLiquidManager() const
{
    SimulationManager* simulation = simulationManagerOfRoot(m_managerRoot.get());
    return simulation ? simulation->sphLiquidManager() : nullptr;
}

RigidManager* Scene::rigidManager() const
{
    SimulationManager* simulation = simulationManagerOfRoot(m_managerRoot.get());
    return simulation ? simulation->rigidManager() : nullptr;
}

RenderManager* Scene::renderManager() const
{
    return m_managerRoot ? m_managerRoot->renderManager() : nullptr;
}

RenderManagerInterface* Scene::renderManagerInterface() const
{
    return renderManager();
}

Gravity* Scene::defaultGravity() const
{
    SimulationManager* simulation = simulationManagerOfRoot(m_managerRoot.get());
    return simulation ? simulation->defaultGravity() : nullptr;
}

ForceField* Scene::defaultGravityField() const
{
    return defaultGravity();
}

PhysicalEntityManager* Scene::liquidEntityManager() const
{
    return sphLiquidManager();
}

std::vector<SpacingSourceInterface*> Scene::liquidSpacingSources() const
{
    std::vector<SpacingSourceInterface*> sources;
    if (SphLiquidManager* liquids = sphLiquidManager())
        for (SphLiquidSolver* fluid : liquids->fluids())
            sources.push_back(fluid);
    return sources;
}

void Scene::notifySceneChanged()
{
    Q_EMIT sceneChanged();
}

void Scene::notifyAboutToDeleteObject(Node* node)
{
    Q_EMIT aboutToDeleteObjects(QList<Node*> { node });
    Q_EMIT aboutToDeleteObject(node);
}

QMetaObject::Connection Scene::connectSceneChanged(
    const QObject* receiver, std::function<void()> handler, Qt::ConnectionType type)
{
    return connect(this, &Scene::sceneChanged, receiver, std::move(handler), type);
}

QMetaObject::Connection Scene::connectAboutToDeleteObject(
    const QObject* receiver, std::function<void(Node*)> handler, Qt::ConnectionType type)
{
    return connect(this, &Scene::aboutToDeleteObject, receiver, std::move(handler), type);
}

// Each unit property reads the default unit of its category.
#define MERIX_SCENE_UNIT_PROPERTY(PROPERTY, CATEGORY)                                                                  \
    Units::Unit Scene::PROPERTY() const                                                                                \
    {                                                                                                                  \
        return m_unitsManager->queryDefaultUnit(CATEGORY);                                                             \
    }
MERIX_SCENE_UNIT_PROPERTY(accelerationUnit, "acceleration")
MERIX_SCENE_UNIT_PROPERTY(angleUnit, "angle")
MERIX_SCENE_UNIT_PROPERTY(angularVelocityUnit, "angular_velocity")
MERIX_SCENE_UNIT_PROPERTY(areaUnit, "area")
MERIX_SCENE_UNIT_PROPERTY(damperRateUnit, "damper_rate")
MERIX_SCENE_UNIT_PROPERTY(densityUnit, "density")
MERIX_SCENE_UNIT_PROPERTY(dynamicViscosityUnit, "dynamic_viscosity")
MERIX_SCENE_UNIT_PROPERTY(energyUnit, "energy")
MERIX_SCENE_UNIT_PROPERTY(forceUnit, "force")
MERIX_SCENE_UNIT_PROPERTY(frequencyUnit, "frequency")
MERIX_SCENE_UNIT_PROPERTY(heatCapacityUnit, "isobaric_mass_heat_capacity")
MERIX_SCENE_UNIT_PROPERTY(heatFluxUnit, "heat_flux")
MERIX_SCENE_UNIT_PROPERTY(heatTransferCoefficientUnit, "heat_transfer_coefficient")
MERIX_SCENE_UNIT_PROPERTY(lengthUnit, "length")
MERIX_SCENE_UNIT_PROPERTY(massUnit, "mass")
MERIX_SCENE_UNIT_PROPERTY(memoryUnit, "data")
MERIX_SCENE_UNIT_PROPERTY(momentumUnit, "momentum")
MERIX_SCENE_UNIT_PROPERTY(momentOfInertiaUnit, "moment_of_inertia")
MERIX_SCENE_UNIT_PROPERTY(precipitationRateUnit, "precipitation_rate")
MERIX_SCENE_UNIT_PROPERTY(pressureUnit, "pressure")
MERIX_SCENE_UNIT_PROPERTY(surfaceTensionUnit, "surface_tension")
MERIX_SCENE_UNIT_PROPERTY(temperatureUnit, "temperature")
MERIX_SCENE_UNIT_PROPERTY(thermalConductivityUnit, "thermal_conductivity")
MERIX_SCENE_UNIT_PROPERTY(torqueUnit, "torque")
MERIX_SCENE_UNIT_PROPERTY(timeUnit, "time")
MERIX_SCENE_UNIT_PROPERTY(velocityUnit, "velocity")
MERIX_SCENE_UNIT_PROPERTY(volumeUnit, "volume")
MERIX_SCENE_UNIT_PROPERTY(volumeFlowRateUnit, "volume_flow_rate")
#undef MERIX_SCENE_UNIT_PROPERTY

void Scene::setDefaultUnit(const Units::Unit& unit)
{
    m_unitsManager->setDefaultUnit(unit);
}

namespace {

const QString kGeneralGroup = QStringLiteral("General");
const QString kTimeFormatHelp
    = QStringLiteral(" Set this in the time format 1m:3s:500ms for e.g. 1 minute and 3.5 seconds.");

} // namespace

void Scene::addProperties()
{
    const QString appearance = QStringLiteral("Appearance");
    const QString osd = QStringLiteral("OSD Settings");
    addProperty(QStringLiteral("backgroundColor"), QStringLiteral("background color"), appearance,
        QStringLiteral("The background color of the scene."), false);
    addProperty(QStringLiteral("backgroundColor2"), QStringLiteral("background color 2"), appearance,
        QStringLiteral("The second background color of the scene used to create a color gradient."), false);
    addProperty(QStringLiteral("individualNrOfThreads"), QStringLiteral("individual #threads"), kGeneralGroup,
        QStringLiteral("If enabled, the number of threads specified below this entry will be used "), false);
    addProperty(QStringLiteral("threads"), QStringLiteral("#threads for this scene"), kGeneralGroup,
        QStringLiteral("The number of threads used by the application for the current scene "), false);
    addProperty(QStringLiteral("cameraUpAxis"), QStringLiteral("up axis"), kGeneralGroup,
        QStringLiteral("The up axis to be used."), false);
    addProperty(QStringLiteral("showRigidParticlesInOSD"), QStringLiteral("show solid particles"), osd,
        QStringLiteral("If enabled, the total and active particle count of solid object particles is printed in OSD."),
        false);
    PropertyMetaInfo* simulationRate
        = addProperty(QStringLiteral("simulationFrameRate"), QStringLiteral("simulation frame rate"), kGeneralGroup,
            QStringLiteral("The number of cached simulation frames per second."), true);
    simulationRate->m_Keyable = true;
    simulationRate->m_ValidatorFunc
        = [this] { return m_sceneState.m_simulationFrameMapper.computeFrameNumber(m_sceneState.m_time) == 0; };
    simulationRate->m_ValidatorResponse = QStringLiteral(
        "You are about to change the simulation frame rate globally. For a variable simulation frame rate, please "
        "keyframe it.\nDo you still intend to change the simulation frame rate globally?");
    PropertyMetaInfo* viewRate = addProperty(QStringLiteral("viewFrameRate"), QStringLiteral("view frame rate"),
        kGeneralGroup, QStringLiteral("The number of playback frames per second."), true);
    viewRate->m_Keyable = true;
    viewRate->m_ValidatorFunc
        = [this] { return m_sceneState.m_viewFrameMapper.computeFrameNumber(m_sceneState.m_time) == 0; };
    viewRate->m_ValidatorResponse = QStringLiteral(
        "You are about to change the view frame rate globally. For a variable view frame rate, please keyframe "
        "it.\nDo you still intend to change the view frame rate globally?");
    const Properties::QuantityInfo seconds(Units::Unit(units::time::seconds {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    const auto addTime = [&](const char* name, const char* displayName, const QString& help) {
        addProperty(QString::fromLatin1(name), QString::fromLatin1(displayName), kGeneralGroup, help, false)
            ->m_QuantityInfo
            = seconds;
    };
    addTime(
        "simulationStart", "simulation start", QStringLiteral("The start time of the simulation.") + kTimeFormatHelp);
    addTime("simulationEnd", "simulation end", QStringLiteral("The end time of the simulation.") + kTimeFormatHelp);
    addTime("playbackPostprocessStart", "playback/postprocess start",
        QStringLiteral("The start time of Playback/Postprocess.") + kTimeFormatHelp);
    addTime("playbackPostprocessEnd", "playback/postprocess end",
        QStringLiteral("The end time of Playback/Postprocess.") + kTimeFormatHelp);
    addProperty(QStringLiteral("updateSensorsAtSubsteps"), QStringLiteral("update sensors at substeps"), kGeneralGroup,
        QStringLiteral("Enables or disables sensor updates at simulation substeps. If this is turned off, sensors will "
                       "only be updated at full frames (according to the view frame rate) during the simulation. This "
                       "may improve performance, but it also might lead to inaccurate post-processing results if the "
                       "view frame rate is not high enough."),
        false);
    addProperty(QStringLiteral("cacheDir"), QStringLiteral("cache directory"), QStringLiteral("Caching"),
        QStringLiteral("The path to the directory where simulation data is read from and written to."), false);
    addProperty(QStringLiteral("granularTimings"), QStringLiteral("show granular timings"), osd,
        QStringLiteral("If enabled, more specific update timings are printed in OSD."), false);

    m_unitsManager->addProperties();
    // The node's own properties (behaviour, frame rate of its own, cache paths) mean nothing for the scene.
    Object::addProperties();
    removeProperty(QStringLiteral("objectName"));
    removeProperty(QStringLiteral("osdPosition"));
}

void Scene::addPropertyGroups()
{
    Object::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Appearance"), false);
    addTopLevelGroup(QStringLiteral("Physics"), false);
    addTopLevelGroup(QStringLiteral("Caching"), false);
    m_unitsManager->addPropertyGroups();
}

void Scene::setBackgroundColor(const Color32& color)
{
    m_backgroundColor = color;
    Q_EMIT backgroundColorChanged();
}

void Scene::setBackgroundColor2(const Color32& color)
{
    m_backgroundColor2 = color;
    Q_EMIT backgroundColorChanged();
}

void Scene::setShowRigidParticlesInOSD(bool show)
{
    if (show == m_showRigidParticlesInOSD)
        return;
    m_showRigidParticlesInOSD = show;
    m_osdChanged = true;
}

void Scene::setGranularTimings(bool granular)
{
    m_granularTimings = granular;
    m_osdChanged = true;
}

void Scene::setUpdateSensorsAtSubsteps(bool update)
{
    // Whether a distributed run's sensors are concerned is told when the run starts, knowing its sensors.
    m_updateSensorsAtSubsteps = update;
}

double Scene::simulationFrameRate() const
{
    return m_sceneState.m_simulationFrameMapper.findKeyByTime(m_sceneState.m_time).rate;
}

double Scene::viewFrameRate() const
{
    return m_sceneState.m_viewFrameMapper.findKeyByTime(m_sceneState.m_time).rate;
}

void Scene::setViewFrameRate(double rate)
{
    if (const std::optional<QString> refusal = FrameMapper::frameRateRefusal(rate)) {
        qWarning().noquote() << *refusal;
        return;
    }
    m_sceneState.m_viewFrameMapper.setFrameRateAtTime(m_sceneState.m_time, rate);
}

void Scene::setSimulationFrameRate(double rate)
{
    // Refused before anything moves: a corrected rate would move the scene's time to another frame start.
    if (const std::optional<QString> refusal = FrameMapper::frameRateRefusal(rate)) {
        qWarning().noquote() << *refusal;
        return;
    }
    FrameMapper& mapper = m_sceneState.m_simulationFrameMapper;
    const double time = m_sceneState.m_time;
    const int oldFrame = mapper.computeFrameNumber(time);
    mapper.setFrameRateAtTime(time, rate);
    if (mapper.computeFrameNumber(time) == oldFrame)
        return;
    // Stay on the same frame number: move to where that frame starts under the new rate.
    const double frameStart = mapper.computeFrameTime(oldFrame);
    if (frameStart != time) {
        m_sceneState.m_previousTime = m_sceneState.m_timeValid ? time : -1.0;
        m_sceneState.m_time = frameStart;
    }
    m_sceneState.m_timeValid = true;
}

bool Scene::acceptsTimeRange(const TimeDuration& start, const TimeDuration& end) const
{
    return !isInitialized() || (start < end && end.toSeconds() != 0.0);
}

void Scene::setSimulationStart(const TimeDuration& start)
{
    if (!acceptsTimeRange(start, m_simulationEnd))
        return;
    m_simulationStart = start;
    Q_EMIT simulationStartChanged(start);
}

void Scene::setSimulationEnd(const TimeDuration& end)
{
    if (!acceptsTimeRange(m_simulationStart, end))
        return;
    m_simulationEnd = end;
    Q_EMIT simulationEndChanged(end);
}

void Scene::setPlaybackPostprocessStart(const TimeDuration& start)
{
    if (!acceptsTimeRange(start, m_playbackPostprocessEnd))
        return;
    m_playbackPostprocessStart = start;
    Q_EMIT playbackPostprocessStartChanged(start);
}

void Scene::setPlaybackPostprocessEnd(const TimeDuration& end)
{
    if (!acceptsTimeRange(m_playbackPostprocessStart, end))
        return;
    m_playbackPostprocessEnd = end;
    Q_EMIT playbackPostprocessEndChanged(end);
}

FilePath Scene::cacheDir() const
{
    return FilePath(m_paths->cacheDirectorySetting());
}

void Scene::setCacheDir(const FilePath& directory)
{
    m_paths->setCacheDir(directory);
}

void Scene::updateFrameCachingInformation(int frame)
{
    m_frameInfo.last = frame;
    if (frame < m_frameInfo.first || m_frameInfo.first < 0)
        m_frameInfo.first = frame;
}

Constants::ReturnType Scene::loadFrameInfo(QString* problem)
{
    return m_managerRoot->simulationManager()->loadFrameInfo(problem);
}

void Scene::updateKeyframedFramerates()
{
    // Only looks the keys up: a scene without keys stays without a key record (and saves none).
    const Keyframes* keyframes = KeyframeManager::keyframes(this);
    const auto rebuild = [keyframes](FrameMapper& mapper, const char* property) {
        if (mapper.entries().size() > 1)
            mapper.setEntries({ FrameMapper::Entry {} });
        if (!keyframes)
            return;
        const auto found = keyframes->sequences().find(property);
        if (found != keyframes->sequences().end() && found->second
            && found->second->getNextValidKeyframe(0).first != nullptr)
            mapper.setFromKeyframeSequence(*found->second);
    };
    rebuild(m_sceneState.m_simulationFrameMapper, "simulationFrameRate");
    rebuild(m_sceneState.m_viewFrameMapper, "viewFrameRate");
}

void Scene::subsampleFramerate(int factor)
{
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(this);
    if (const auto found = keyframes->sequences().find("simulationFrameRate");
        found != keyframes->sequences().end() && found->second) {
        KeySequence& sequence = *found->second;
        for (const std::shared_ptr<Keyframe>& key : std::vector<std::shared_ptr<Keyframe>>(sequence.keys()))
            sequence.setKeyframeValue(key.get(), QVariant(key->value().toDouble() / static_cast<double>(factor)));
    }
    FrameMapper& mapper = m_sceneState.m_simulationFrameMapper;
    mapper.setFrameRateAtTime(m_sceneState.m_time, mapper.findKeyByTime(m_sceneState.m_time).rate / factor);
}

std::uint32_t Scene::getOsdVisibilityMask() const
{
    std::uint32_t mask = 16;
    if (showStatistics()) {
        mask |= 1;
        if (m_showRigidParticlesInOSD)
            mask |= 8;
    }
    if (showTimings()) {
        mask |= 2;
        if (m_granularTimings)
            mask |= 4;
    }
    return mask;
}

void Scene::setCameraUpAxis(Constants::CameraUpAxis axis)
{
    const Constants::CameraUpAxis previous = m_cameraUpAxis;
    m_cameraUpAxis = axis;
    const bool zUp = axis == Constants::CameraUpAxis::AXIS_Z;
    RenderManager* render = m_managerRoot->renderManager();
    render->setDefaultCameraUpAxis(zUp);
    m_managerRoot->simulationManager()->setDefaultGravityAxis(
        zUp ? Math::vec<3, double>(0.0, 0.0, 1.0) : Math::vec<3, double>(0.0, 1.0, 0.0));
    // A scene being built or loaded keeps the vectors it is given; only a change made to a finished scene turns
    // its gravities.
    if (m_staticObjectsCreated && isInitialized() && previous != axis)
        turnGravitiesToUpAxis(axis);
    if (m_staticObjectsCreated) {
        for (const StaticObject camera : { kCamX, kCamY, kCamZ }) {
            auto* spatial = dynamic_cast<Spatial*>(m_staticObjects[camera]);
            Camera* cameraTemplate = m_staticCameraTemplates[camera - kCamPersp];
            if (spatial && cameraTemplate)
                spatial->setGlobalOrientation(cameraTemplate->globalOrientation());
        }
        for (const auto& object : render->objects())
            if (auto* camera = dynamic_cast<Camera*>(object.get()))
                camera->setWorldTransformDirty(true);
    }
    Q_EMIT upAxisChanged(axis);
}

void Scene::turnGravitiesToUpAxis(Constants::CameraUpAxis axis)
{
    // The quarter turn about x that carries the old up axis onto the new one: what pointed down still points
    // down and a sideways part keeps its direction relative to the floor.
    const bool zUp = axis == Constants::CameraUpAxis::AXIS_Z;
    const auto turned
        = [zUp](const Math::vec3d& g) { return zUp ? Math::vec3d(g[0], -g[2], g[1]) : Math::vec3d(g[0], g[2], -g[1]); };
    // Along the old axis: nothing along x nor along the other horizontal axis (z when y was up, y when z was).
    const auto followsOldAxis = [zUp](const Math::vec3d& g) { return g[0] == 0.0 && (zUp ? g[2] : g[1]) == 0.0; };
    auto* defaultGravity = dynamic_cast<Gravity*>(m_staticObjects[kDefaultGravity]);
    if (defaultGravity)
        defaultGravity->setGravity(turned(defaultGravity->gravity()));
    for (const auto& object : m_managerRoot->simulationManager()->objects()) {
        auto* gravity = dynamic_cast<Gravity*>(object.get());
        if (gravity && gravity != defaultGravity && followsOldAxis(gravity->gravity()))
            gravity->setGravity(turned(gravity->gravity()));
    }
}

void Scene::setIndividualNrOfThreads(bool individual)
{
    m_IndividualNrOfThreads = individual;
    setShowInPropertyEditor("threads", individual);
    m_ThreadInformation.updateNumThreads();
}

QString Scene::threadCountRefusal(int threads)
{
    // Zero still means one thread, as it always did; a negative count is a mistake, not a wish.
    return threads < 0 ? QStringLiteral("The number of threads must not be negative.") : QString();
}

QString Scene::refusalOfStoredValue(const QString& property, const QString& text, const QVariant& value) const
{
    bool number = false;
    if (property == QLatin1String("simulationFrameRate") || property == QLatin1String("viewFrameRate")) {
        static_cast<void>(text.toDouble(&number));
        if (!number)
            return QStringLiteral("It is not a number.");
        return FrameMapper::frameRateRefusal(value.toDouble()).value_or(QString());
    }
    // The unit setters set the default of the unit's own category: "s" stored as the length unit would change
    // the time unit, and the dimensionless unit "" has no default to set.
    if (value.userType() == VariantIds::Instance()->m_Unit) {
        const Units::Category& category = this->property(property.toUtf8().constData()).value<Units::Unit>().category();
        if (value.value<Units::Unit>().category().name() != category.name())
            return QStringLiteral("The unit \"%1\" is no unit of %2.")
                .arg(text, QString::fromStdString(category.name()));
    }
    if (property == QLatin1String("threads")) {
        // A text that is no whole number reads as 0, which the setter would take as one thread.
        static_cast<void>(text.toInt(&number));
        return number ? threadCountRefusal(value.toInt()) : QStringLiteral("It is not a whole number.");
    }
    return Node::refusalOfStoredValue(property, text, value);
}

void Scene::setThreads(int threads)
{
    if (const QString refusal = threadCountRefusal(threads); !refusal.isEmpty()) {
        qWarning().noquote() << refusal;
        return;
    }
    m_Threads = ParallelUtils::CpuTopology::Instance()->validateNumThreads(threads);
    m_ThreadInformation.updateNumThreads();
}

void Scene::addNodeToMap(Node* node, uint32_t id)
{
    if (id == 0) {
        node->setUniqueID(m_nextUniqueId);
        id = m_nextUniqueId;
    }
    if (const auto taken = m_Nodes.find(id); taken != m_Nodes.end() && taken->second != node) {
        node->setUniqueID(m_nextUniqueId);
        QString text;
        QDebug(&text) << "Could not insert spatial" << node->objectName() << "with id" << id
                      << "as this id is already used by" << taken->second->objectName() << ". Changed id to"
                      << m_nextUniqueId << ".";
        qWarning().noquote() << text.replace(QStringLiteral(" . "), QStringLiteral(". ")).trimmed();
        id = m_nextUniqueId;
    }
    m_Nodes[id] = node;
    node->setScene(this);
    if (id >= m_nextUniqueId)
        m_nextUniqueId = id + 1;
}

void Scene::removeNodeFromMap(uint32_t id)
{
    m_Nodes.erase(id);
}

Node* Scene::findNode(uint32_t uniqueId) const
{
    if (uniqueId == kSceneUniqueId)
        return const_cast<Scene*>(this);
    if (uniqueId == kRigidBodyWorldUniqueId)
        return m_managerRoot->simulationManager()->rigidBodyWorld();
    const auto found = m_Nodes.find(uniqueId);
    return found == m_Nodes.end() ? nullptr : found->second;
}

Node* Scene::retrieveObject(const QString& name) const
{
    for (const auto& [uniqueId, node] : m_Nodes)
        if (node->objectName() == name)
            return node;
    return nullptr;
}

Node* Scene::createObject(const QString& type, const QString& name, Constants::InitMode initMode, uint32_t uniqueId)
{
    Manager* manager = m_managerRoot->findManager(type);
    if (!manager)
        return nullptr;
    Node* node = manager->createObject(type, name);
    if (!node) {
        QString text;
        QDebug(&text) << type;
        text = QStringLiteral("Object of type ") + text.trimmed();
        if (!name.isEmpty())
            text += QStringLiteral(" with name \"") + name + QLatin1Char('"');
        qCritical().noquote() << text + QStringLiteral(" could not be created.");
        return nullptr;
    }
    if (uniqueId == 0)
        uniqueId = m_nextUniqueId++;
    node->setUniqueID(uniqueId);
    addNodeToMap(node, node->uniqueID());
    if (initMode == Constants::InitMode::New)
        makeNodeDefaultConnections(node, true);
    Q_EMIT aboutToInitializeNode(node, initMode);
    node->initialize(initMode);
    if (!node->isInitialized()) {
        deleteObject(node, false);
        return nullptr;
    }
    m_objectsChanged = true;
    Q_EMIT sceneChanged();
    Q_EMIT objectCreated(node);
    return node;
}

Node* Scene::createObjectOnLoad(const QString& type, const QString& name)
{
    Manager* manager = m_managerRoot->findManager(type);
    Node* node = manager ? manager->createObject(type, name) : nullptr;
    if (node)
        node->setScene(this);
    return node;
}

void Scene::addNodeToScene(Node* node)
{
    addNodeToMap(node, node->uniqueID());
    Q_EMIT objectCreatedOnLoad(node);
}

std::unordered_map<uint32_t, uint32_t> Scene::getFreeUniqueIds(const std::vector<uint32_t>& ids) const
{
    std::unordered_map<uint32_t, uint32_t> replacements;
    if (ids.empty())
        return replacements;
    uint32_t candidate = std::max(*std::max_element(ids.begin(), ids.end()) + 1, m_nextUniqueId);
    std::unordered_set<uint32_t> taken;
    for (const uint32_t id : ids) {
        if (m_Nodes.contains(id) || taken.contains(id) || id < kFirstAutomaticUniqueId) {
            replacements.try_emplace(id, candidate);
            taken.insert(candidate);
            ++candidate;
        } else {
            taken.insert(id);
        }
    }
    return replacements;
}

bool Scene::makeNodeDefaultConnections(Node* node, bool onlyIfInitialized)
{
    if (onlyIfInitialized && !isInitialized())
        return false;
    SimulationManager* simulation = m_managerRoot->simulationManager();
    SensorManager* sensors = m_managerRoot->sensorManager();
    RenderManager* render = m_managerRoot->renderManager();
    bool connected = false;
    for (const auto& [uniqueId, other] : m_Nodes) {
        connected = simulation->makePhysicalDefaultConnection(node, other) || connected;
        connected = simulation->makePhysicalDefaultConnection(other, node) || connected;
        connected = simulation->makePhysicalMandatoryConnections(node, other) || connected;
        connected = simulation->makePhysicalMandatoryConnections(other, node) || connected;
        connected = sensors->makeSensorDefaultConnection(node, other) || connected;
        connected = sensors->makeSensorDefaultConnection(other, node) || connected;
        connected = render->makePairDefaultConnections(node, other) || connected;
        connected = render->makePairDefaultConnections(other, node) || connected;
    }
    connected = render->makeDefaultMaterialConnection(node) || connected;
    if (connected) {
        m_changeFlag.setDirty();
        Q_EMIT sceneChanged();
    }
    return connected;
}

namespace {

/// The manager of the factory that made `node`; null for a node without a factory, as for one whose
/// factory no manager registered.
Manager* managerOfFactory(const ManagerRoot& root, const Node* node)
{
    return node && node->factory() ? root.findManager(node->factory()->pluginName()) : nullptr;
}

} // namespace

Node* Scene::duplicateObject(const Node* node, const QString& name)
{
    Manager* manager = managerOfFactory(*m_managerRoot, node);
    if (!manager)
        return nullptr;
    Node* copy = manager->createObject(node->factory()->pluginName(), name);
    if (!copy)
        return nullptr;
    copy->initializeProperties();
    copy->cloneNode(node);
    addNodeToMap(copy, 0);
    Q_EMIT aboutToInitializeNode(copy, Constants::InitMode::FromData);
    copy->initializeWithoutProperties(Constants::InitMode::FromData);
    if (const Keyframes* source = KeyframeManager::keyframes(node)) {
        auto keyframes = std::make_unique<Keyframes>();
        keyframes->updateExclusions() = source->updateExclusions();
        keyframes->transformPropertyNames() = source->transformPropertyNames();
        for (const auto& [property, sequence] : source->sequences())
            keyframes->sequences()[property] = std::shared_ptr<KeySequence>(sequence->cloneDeep());
        KeyframeManager::setKeyframes(copy, keyframes.release());
    }
    if (auto* spatial = dynamic_cast<Spatial*>(copy))
        spatial->setCacheInformation(0, 0, false);
    Q_EMIT objectCreated(copy);
    return copy;
}

bool Scene::deleteObject(Node* node, bool deleteData)
{
    if (m_deletingAllObjects || !node || node->isStatic())
        return false;
    QList<Node*> nodes { node };
    deleteObjects(nodes, deleteData);
    return nodes.size() == 1;
}

void Scene::deleteObjects(QList<Node*>& nodes, bool deleteData)
{
    if (m_deletingAllObjects)
        return;
    if (!isInitialized()) {
        for (Node* node : std::as_const(nodes))
            m_pendingDeletions.insert(node);
        return;
    }
    const auto kept = std::remove_if(nodes.begin(), nodes.end(), [&](Node* node) {
        if (!node || node->isStatic())
            return true;
        Manager* manager = managerOfFactory(*m_managerRoot, node);
        return !manager || !manager->deleteObject(node, deleteData);
    });
    nodes.erase(kept, nodes.end());
    if (nodes.isEmpty())
        return;
    Q_EMIT aboutToDeleteObjects(nodes);
    for (Node* node : std::as_const(nodes)) {
        Q_EMIT aboutToDeleteObject(node);
        removeNodeFromMap(node->uniqueID());
        node->removeAllConnections();
        node->finalize();
        std::erase_if(m_deletedNodes, [](const QPointer<Node>& deleted) { return deleted.isNull(); });
        m_deletedNodes.emplace_back(node);
        node->deleteLater();
    }
    m_objectsChanged = true;
    Q_EMIT sceneChanged();
}

void Scene::onInitializationCallback()
{
    QList<Node*> pending(m_pendingDeletions.begin(), m_pendingDeletions.end());
    deleteObjects(pending, true);
    m_pendingDeletions.clear();
}

void Scene::createAndInitStaticObjects()
{
    setStatic(true);
    m_nextUniqueId = kFirstAutomaticUniqueId;
    struct StaticObjectRow
    {
        const char* name;
        const char* type;
        uint32_t id;
    };
    static constexpr std::array<StaticObjectRow, kStaticObjectCount> kRows { {
        { "DefaultMaterial", "Surface material", 700 },
        { "DefaultMaterialNoShadows", "Surface material", 701 },
        { "DefaultMaterialFlat", "Surface material", 702 },
        { "ColoredMeshMaterial", "Colored mesh material", 703 },
        { "DefaultLight", "Directional light", 600 },
        { "CamPersp", "Camera", 500 },
        { "CamY", "Camera", 503 },
        { "CamX", "Camera", 501 },
        { "CamZ", "Camera", 502 },
        { "DefaultGravity", "Gravity", 800 },
        { "MeasureTool", "Distance sensor", 850 },
    } };
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const StaticObjectRow& row = kRows[i];
        Node* node = createObject(
            QString::fromLatin1(row.type), QString::fromLatin1(row.name), Constants::InitMode::New, row.id);
        m_staticObjects[i] = node;
        if (!node) {
            qCritical().noquote()
                << QStringLiteral("The static object \"%1\" could not be created.").arg(QString::fromLatin1(row.name));
            continue;
        }
        node->setStatic(true);
    }
    if (auto* measureTool = dynamic_cast<Spatial*>(m_staticObjects[kMeasureTool])) {
        measureTool->setColor(Color32(255, 255, 0, 100));
        measureTool->setListedInScene(false);
        measureTool->setShowStatistics(false);
        measureTool->setSaveToSceneFile(false);
        measureTool->setDontSaveFrameData(true);
        measureTool->setTrackStatistics(false);
    }
    copyStaticObjectTemplates();
    m_staticObjectsCreated = true;
}

void Scene::copyStaticObjectTemplates()
{
    const RenderManager* render = m_managerRoot->renderManager();
    const auto copyFrom = [this](StaticObject object, const Node* source) {
        if (m_staticObjects[object] && source)
            m_staticObjects[object]->copySharedProperties(source);
    };
    const auto& materials = render->materialTemplates();
    for (std::size_t i = 0; i < materials.size() && i < 3; ++i)
        copyFrom(static_cast<StaticObject>(kDefaultMaterial + i), materials[i].get());
    if (m_staticObjects[kDefaultMaterialNoShadows])
        m_staticObjects[kDefaultMaterialNoShadows]->setListedInScene(false);
    copyFrom(kColoredMeshMaterial, render->coloredMeshMaterialTemplate());
    copyFrom(kDefaultLight, render->lightTemplate());
    const auto& cameras = render->cameraTemplates();
    for (std::size_t i = 0; i < cameras.size() && i < m_staticCameraTemplates.size(); ++i) {
        copyFrom(static_cast<StaticObject>(kCamPersp + i), cameras[i].get());
        m_staticCameraTemplates[i] = cameras[i].get();
    }
    copyFrom(kDefaultGravity, m_managerRoot->simulationManager()->defaultGravity());
}

// Statistics and memory.

namespace {

constexpr std::size_t kRunTimeStepParts = 3;
constexpr const char* kRunTimeStepNames[kRunTimeStepParts]
    = { "Run Time Step (bits 0-21)", "Run Time Step (bits 22-43)", "Run Time Step (bits 44-63)" };
constexpr int kRunTimeStepPartBits = 22;
constexpr std::uint64_t kRunTimeStepPartMask = (std::uint64_t { 1 } << kRunTimeStepPartBits) - 1;

} // namespace

void Scene::registerStatistics()
{
    // Registered once, by the constructor; initialising the scene as a node again must not register twice.
    if (m_statistics[kTimeStatistic])
        return;
    Object::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    const auto id = [](const char* name) { return Identifier(name, StatisticType::None()); };
    const auto rank = [](StatisticRegisterItemBase* item, int value) {
        item->setRankImpl(value);
        return item;
    };
    const auto granular = [](StatisticRegisterItemBase* item) {
        item->setGranularImpl(true);
        return item;
    };
    using Seconds = units::time::seconds;
    using Milliseconds = units::time::milliseconds;
    using Scalar = units::dimensionless::scalar;
    StatisticRegisterItemBase* time = rank(registerStatistic<Seconds, float>(id("Time"), " "), 1);
    time->setNumFloatConversionDigitsImpl(4);
    time->setNumOfTimeUnitsImpl(0);
    m_statistics[kTimeStatistic] = time;
    m_statistics[kStepStatistic] = rank(registerStatistic<Scalar, float>(id("Simulation Step"), " "), 2);
    m_statistics[kSolverParticlesStatistic] = rank(registerStatistic<Scalar, float>(id("Solver Particles"), " "), 3);
    m_statistics[kActiveSolidParticlesStatistic]
        = granular(rank(registerStatistic<Scalar, float>(id("Active Solid Particles"), " "), 4));
    m_statistics[kSolidParticlesStatistic]
        = granular(rank(registerStatistic<Scalar, float>(id("Solid Particles"), " "), 5));
    m_statistics[kCumUpdateStatistic] = rank(registerTiming<Seconds, float>(id("Cum. Update"), " "), 6);
    m_statistics[kCumUpdateSimulationStatistic]
        = granular(rank(registerStatistic<Seconds, float>(id("Cum. Update Simulation"), " "), 7));
    m_statistics[kCumUpdatePhysicsStatistic]
        = granular(rank(registerStatistic<Seconds, float>(id("Cum. Update Physics"), " "), 8));
    m_statistics[kSolversUpdateStatistic] = granular(registerTiming<Milliseconds, float>(id("Solvers: Update"), " "));
    m_statistics[kColliderUpdateStatistic] = granular(registerTiming<Milliseconds, float>(id("Collider: Update"), " "));
    m_statistics[kGuiUpdateStatistic] = granular(registerTiming<Milliseconds, float>(id("GUI: Update"), " "));
    for (std::size_t part = 0; part < kRunTimeStepParts; ++part) {
        StatisticRegisterItemBase* item = registerStatistic<Scalar, float>(id(kRunTimeStepNames[part]), " ");
        item->setHiddenImpl(true);
        m_statistics[kRunTimeStepLowStatistic + part] = item;
    }
}

namespace {

void logStatistic(StatisticRegisterItemBase* item, double value)
{
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(value));
}

} // namespace

void Scene::updateSceneStatistics(bool full)
{
    const SimulationManager& simulation = *m_managerRoot->simulationManager();
    logStatistic(m_statistics[kTimeStatistic], m_sceneState.m_time);
    logStatistic(m_statistics[kStepStatistic], simulation.stepCount());
    logStatistic(m_statistics[kSolverParticlesStatistic], static_cast<double>(simulation.numberOfSolverParticles()));
    if (!full)
        return;
    std::size_t active = 0;
    std::size_t total = 0;
    simulation.numberOfRigidParticles(&active, &total);
    logStatistic(m_statistics[kActiveSolidParticlesStatistic], static_cast<double>(active));
    logStatistic(m_statistics[kSolidParticlesStatistic], static_cast<double>(total));
    logStatistic(m_statistics[kCumUpdateStatistic], simulation.totalTimeInSeconds());
    logStatistic(m_statistics[kCumUpdateSimulationStatistic], simulation.totalCompTimeSimInSeconds());
    logStatistic(m_statistics[kCumUpdatePhysicsStatistic], simulation.totalPhysicsTimeInSeconds());
    // Only a run's step is the one its next step goes on with; a row written while frames are shown keeps none.
    if (!m_sceneState.m_isSimulating)
        return;
    const auto bits = std::bit_cast<std::uint64_t>(m_sceneState.m_timeStep);
    for (std::size_t part = 0; part < kRunTimeStepParts; ++part)
        logStatistic(m_statistics[kRunTimeStepLowStatistic + part],
            static_cast<double>((bits >> (kRunTimeStepPartBits * part)) & kRunTimeStepPartMask));
}

std::optional<double> Scene::runTimeStepAt(double time) const
{
    const FloatRecorder* recorder = statisticsRecorder();
    if (!recorder)
        return std::nullopt;
    const auto at = static_cast<float>(time);
    std::uint64_t bits = 0;
    for (std::size_t part = 0; part < kRunTimeStepParts; ++part) {
        const StatisticMetaInfo::Identifier identifier(kRunTimeStepNames[part], StatisticType::None());
        if (!recorder->hasSequence(identifier))
            return std::nullopt;
        const TemporalDataSequence<float>& values = *recorder->sequence(identifier).m_data;
        // The row of exactly this time: a lower row holds the step of another frame.
        std::optional<float> found;
        for (std::size_t k = values.values().size(); k-- > 0 && !found;)
            if (values.timeOf(k) == at)
                found = values.values()[k];
            else if (values.timeOf(k) < at)
                break;
        if (!found || !values.isDefined(*found) || !(*found >= 0.0f)
            || *found > static_cast<float>(kRunTimeStepPartMask) || *found != std::floor(*found))
            return std::nullopt;
        bits |= static_cast<std::uint64_t>(*found) << (kRunTimeStepPartBits * part);
    }
    const auto step = std::bit_cast<double>(bits);
    return std::isfinite(step) && step > 0.0 ? std::optional<double>(step) : std::nullopt;
}

void Scene::setGuiUpdateTime(double milliseconds, bool addToTotal)
{
    logStatistic(m_statistics[kGuiUpdateStatistic], milliseconds);
    if (addToTotal)
        m_managerRoot->simulationManager()->incrementTotalTime(units::time::millisecond_t(milliseconds));
}

void Scene::loadFrameStatistics(const SceneState& state)
{
    if (state.m_isSimulating)
        return;
    const float time = static_cast<float>(state.m_time);
    const auto load = [&](const char* name) {
        return loadStatistic(StatisticMetaInfo::Identifier(name, StatisticType::None()), time, 0.0f, true, true);
    };
    SimulationManager& simulation = *m_managerRoot->simulationManager();
    simulation.setTotalTime(units::time::second_t(load("Cum. Update")));
    simulation.setStepCount(state.m_time == 0.0 ? 0 : static_cast<std::int32_t>(load("Simulation Step")));
    simulation.setTotalComputationTimeSimulation(units::time::second_t(load("Cum. Update Simulation")));
    simulation.setTotalPhysicsTimeInSeconds(units::time::second_t(load("Cum. Update Physics")));
    simulation.setColliderUpdateTime(units::time::millisecond_t(load("Collider: Update") * 1000.0));
    setStatisticsChanged();
}

FrameInfo Scene::frameInfoAfter(const Utility::DeleteRequest& request) const
{
    // The record lists exactly the frames that stay, none when the cut lies beyond all of them.
    if (request.operation == Utility::DeleteRequest::DeleteBefore)
        return m_frameInfo.keptFrom(request.modelFrame);
    if (request.operation == Utility::DeleteRequest::DeleteAfter)
        return m_frameInfo.keptUpTo(request.modelFrame);
    return m_frameInfo;
}

void Scene::deleteData(const Utility::DeleteRequest& request)
{
    m_frameInfo = frameInfoAfter(request);
    Node::deleteData(request);
}

Utility::MemoryConsumption Scene::memoryConsumption() const
{
    Utility::MemoryConsumption report = Object::memoryConsumption();
    std::array<Utility::MemoryConsumption, 4> groups;
    for (const auto& [uniqueId, node] : m_Nodes) {
        std::size_t group = 3;
        if (dynamic_cast<const ParticleSolver*>(node))
            group = 0;
        else if (dynamic_cast<const ParticleRigid*>(node))
            group = 1;
        else if (dynamic_cast<const MeshResource*>(node))
            group = 2;
        groups[group].addSubConsumer(node->objectName(), node->memoryConsumption());
    }
    report.addSubConsumer(QStringLiteral("Solvers"), groups[0]);
    report.addSubConsumer(QStringLiteral("Solids"), groups[1]);
    report.addSubConsumer(QStringLiteral("Mesh resources"), groups[2]);
    report.addSubConsumer(QStringLiteral("Other"), groups[3]);
    report.addSubConsumer(
        QStringLiteral("Collider"), m_managerRoot->simulationManager()->collisionManager()->memoryConsumption());
    return report;
}

// Additional data.

SaveLoadData* Scene::getCoreAdditionalData(const QString& key) const
{
    const auto found = m_coreAdditionalData.find(key);
    return found == m_coreAdditionalData.end() ? nullptr : found->second.get();
}

QVariantSaveLoadData* Scene::getUiAdditionalData(const QString& key) const
{
    const auto found = m_uiAdditionalData.find(key);
    return found == m_uiAdditionalData.end() ? nullptr : found->second.get();
}

void Scene::registerCoreAdditionalData(std::unique_ptr<SaveLoadData> block)
{
    if (block) {
        const QString key = block->name();
        m_coreAdditionalData[key] = std::move(block);
    }
}

void Scene::registerUiAdditionalData(std::unique_ptr<QVariantSaveLoadData> block)
{
    if (block) {
        const QString key = block->name();
        m_uiAdditionalData[key] = std::move(block);
    }
}

void Scene::removeCoreAdditionalData(const QString& key)
{
    m_coreAdditionalData.erase(key);
}

void Scene::removeUiAdditionalData(const QString& key)
{
    m_uiAdditionalData.erase(key);
}

SaveLoadData* Scene::createAndGetCoreAdditionalData(const QString& key)
{
    std::unique_ptr<SaveLoadData>& block = m_coreAdditionalData[key];
    if (!block)
        block = std::make_unique<QVariantSaveLoadData>(key, Version());
    return block.get();
}

QVariantSaveLoadData* Scene::createAndGetUiAdditionalData(const QString& key)
{
    std::unique_ptr<QVariantSaveLoadData>& block = m_uiAdditionalData[key];
    if (!block)
        block = std::make_unique<QVariantSaveLoadData>(key, Version());
    return block.get();
}

void Scene::deleteAllSaveLoadData()
{
    // A map's destruction order is unspecified: release the blocks one by one in key order.
    for (auto& [key, block] : m_uiAdditionalData)
        block.reset();
    m_uiAdditionalData.clear();
    for (auto& [key, block] : m_coreAdditionalData)
        block.reset();
    m_coreAdditionalData.clear();
}

} // namespace Merix::Core
