#include "core/scene/scene.h"

#include "core/fields/gravity.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe_manager.h"
#include "core/keyframes/keyframes.h"
#include "core/objects/spatial.h"
#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_serializer.h"
#include "core/rendering/camera.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/render_manager.h"
#include "core/rendering/surface_material.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/particle_world_state.h"
#include "core/scene/plugin_factory.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/units/units_manager.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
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
    : m_sceneHandler(handler)
    , m_ThreadInformation(this)
    , m_serializer(std::make_unique<SceneSerializer>())
{
    // The property records hold values of the engine's types: register them first, in their fixed order.
    MerixCore::registerCustomQVariantTypes();
    m_unitsManager = std::make_unique<UnitsManager>(this);
    m_managerRoot = std::make_unique<ManagerRoot>();
    for (Manager* manager : m_managerRoot->managers())
        manager->setScene(this);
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
    m_particleWorldState = std::make_unique<ParticleWorldState>();
}

Scene::~Scene()
{
    destroyPendingDeletedNodes();
    m_deletingAllObjects = true;
    m_beingDestroyed = true;
    CollisionManager* collision = m_managerRoot->simulationManager()->collisionManager();
    for (Manager* manager : m_managerRoot->managers())
        if (manager != collision)
            manager->deleteAllObjects();
    collision->deleteAllObjects();
    m_Nodes.clear();
    m_deletingAllObjects = false;
    m_serializer->removeSceneDataIfUntitled();
    m_unitsManager.reset();
    m_particleWorldState.reset();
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

void Scene::addProperties()
{
    m_unitsManager->addProperties();
    Node::addProperties();
}

void Scene::addPropertyGroups()
{
    Node::addPropertyGroups();
    m_unitsManager->addPropertyGroups();
}

void Scene::setCameraUpAxis(Constants::CameraUpAxis axis)
{
    m_cameraUpAxis = axis;
    const bool zUp = axis == Constants::CameraUpAxis::AXIS_Z;
    RenderManager* render = m_managerRoot->renderManager();
    render->setDefaultCameraUpAxis(zUp);
    m_managerRoot->simulationManager()->setDefaultGravityAxis(
        zUp ? Math::vec<3, double>(0.0, 0.0, 1.0) : Math::vec<3, double>(0.0, 1.0, 0.0));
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

void Scene::setIndividualNrOfThreads(bool individual)
{
    m_IndividualNrOfThreads = individual;
    setShowInPropertyEditor("threads", individual);
    m_ThreadInformation.updateNumThreads();
}

void Scene::setThreads(int threads)
{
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
        measureTool->setSerializable(false);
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

} // namespace Merix::Core
