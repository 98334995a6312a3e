#include "core/objects/node.h"

#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/chain_walk.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/manager.h"
#include "core/objects/scene_paths.h"
#include "core/objects/slot_factory.h"
#include "core/statistics/float_recorder.h"
#include "core/storage/delete_request.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>
#include <QtCore/QtDebug>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace Merix::Core {

ConnectionSlotInterface* Node::SlotMap::findSlot(const QString& id, bool output) const
{
    const QMap<QString, ConnectionSlotInterface*>& map = output ? m_outputs : m_inputs;
    return map.value(id, nullptr);
}

ConnectionSlotInterface* Node::SlotMap::findSlotByLabel(const QString& label, bool output) const
{
    const QMap<QString, ConnectionSlotInterface*>& map = output ? m_outputs : m_inputs;
    for (ConnectionSlotInterface* slot : map)
        if (slot->getLabel() == label)
            return slot;
    return nullptr;
}

void Node::SlotMap::removeSlot(const ConnectionSlotInterface* slot)
{
    const QString key = slot->getId();
    m_inputs.remove(key);
    m_outputs.remove(key);
}

namespace {

const char* const kNoScene = "Trying to access undefined scene pointer from node. Is nullptr!";

} // namespace

Node::Node()
    : m_hierarchyOutput(this, this)
    , m_hierarchyInput(this, this)
{
    m_statisticsFileItem = registerStorage(
        Storage::single(this, Storage::Category::Statistics).managerDir().objectNameFile(QStringLiteral("stats")));
    m_statisticsCsvItem = registerStorage(
        Storage::single(this, Storage::Category::Statistics).managerDir().objectNameFile(QStringLiteral("csv")));
    m_hierarchyOutput.setUserAccessible(false);
    m_hierarchyInput.setUserAccessible(false);
    addBuiltInSlot(&m_hierarchyOutput);
    addBuiltInSlot(&m_hierarchyInput);
    // A member joining or leaving this node as a group changes what the host lists.
    const auto groupChanged = [this](Node*) {
        SceneContext* scene = notifiableScene();
        if (!scene)
            return;
        scene->setObjectsChanged(true);
        scene->notifySceneChanged();
    };
    m_hierarchyOutput.registerAddCallback(groupChanged);
    m_hierarchyOutput.registerRemoveCallback(groupChanged);
}

Node::~Node()
{
    destroyDynamicSlots();
}

SceneContext* Node::notifiableScene() const
{
    return m_sceneContext && !m_sceneContext->isBeingDestroyed() ? m_sceneContext : nullptr;
}

// Identity.

void Node::setUniqueID(uint32_t uniqueId)
{
    if (m_static)
        return;
    m_uniqueID = uniqueId;
}

QString Node::validatedObjectName() const
{
    const QString name = objectName();
    if (!isValidObjectName(name))
        throwCritical<std::runtime_error>(QStringLiteral("Invalid object name \"%1\".").arg(name).toStdString());
    return name;
}

void Node::setObjectName(const QString& name)
{
    if (m_static) {
        qInfo("Names of static objects may not be changed.");
        return;
    }
    const QString oldName = objectName();
    if (name == oldName || name.isEmpty())
        return;
    // The name becomes folder and file names in the cache directory.
    if (!isValidObjectName(name)) {
        qWarning().noquote() << QStringLiteral("Invalid object name \"%1\".").arg(name);
        return;
    }
    if (m_sceneContext && m_sceneContext->retrieveObject(name)) {
        qWarning() << "An object called " << name << " already exists!";
        return;
    }

    // A name made invalid through the property system never had data stored under it.
    const bool moveData = m_initialized && isValidObjectName(oldName);
    QString oldCacheDataPath;
    QString oldStatisticsFile;
    if (moveData) {
        oldCacheDataPath = absoluteCacheDataPath();
        oldStatisticsFile = absoluteStatisticsFilePath();
    }
    QObject::setObjectName(name);
    if (moveData)
        moveStoredData(oldStatisticsFile, oldCacheDataPath);

    if (SceneContext* scene = notifiableScene()) {
        scene->setRedrawNeeded(true);
        scene->notifySceneChanged();
    }
    if (m_nameAtLastSave.isEmpty())
        m_nameAtLastSave = oldName;
    setOsdChanged(true);
    Q_EMIT objectNameChanged(this, oldName, name);
}

void Node::moveStoredData(const QString& oldStatisticsFile, const QString& oldCacheDataPath)
{
    const auto warn = [](const QString& from, const QString& to) {
        qWarning().noquote() << QStringLiteral("Could not move \"%1\" to \"%2\".").arg(from, to);
    };
    if (!oldStatisticsFile.isEmpty() && QFile::exists(oldStatisticsFile)) {
        const QString newStatisticsFile = absoluteStatisticsFilePath();
        if (!QFile::rename(oldStatisticsFile, newStatisticsFile))
            warn(oldStatisticsFile, newStatisticsFile);
    }
    if (!oldCacheDataPath.isEmpty() && QFileInfo(oldCacheDataPath).isDir()) {
        const QString newCacheDataPath = absoluteCacheDataPath();
        if (!QDir().rename(oldCacheDataPath, newCacheDataPath))
            warn(oldCacheDataPath, newCacheDataPath);
    }
}

// Behaviour.

Constants::ReturnType Node::setBehavior(NodeState state)
{
    if (state == m_behavior)
        return Constants::ReturnType::ReturnNotChanged;
    m_behavior = state;
    if (SceneContext* scene = notifiableScene()) {
        scene->setRedrawNeeded(true);
        scene->notifySceneChanged();
    }
    setStatisticsChanged();
    return Constants::ReturnType::ReturnSuccess;
}

std::uint32_t Node::getOsdVisibilityMask() const
{
    return m_behavior == NodeState::inactive ? 0u : m_osdVisibilityFlags;
}

// Scene.

void Node::setScene(Scene* scene)
{
    m_scene = scene;
    m_sceneContext = sceneContextOf(scene);
}

const SceneState& Node::currentSceneState() const
{
    if (!m_sceneContext)
        throwCritical<std::runtime_error>(kNoScene);
    return m_sceneContext->sceneState();
}

bool Node::hasInitializedScene() const
{
    return m_sceneContext && m_sceneContext->sceneNode().isInitialized();
}

bool Node::sceneIsDeletingAllObjects() const
{
    return m_sceneContext && m_sceneContext->isDeletingAllObjects();
}

Node* Node::getParentRecursive()
{
    return followChain(
        this,
        [](Node* node) -> Node* {
            if (node->m_hierarchyInput.size() == 0)
                return nullptr;
            const auto* peer
                = dynamic_cast<const TypedConnectionSlot<Node, Node>*>(node->m_hierarchyInput.getConnection(0));
            return peer ? peer->getSlotObject() : nullptr;
        },
        "hierarchy");
}

// Life cycle.

void Node::initialize(Constants::InitMode mode)
{
    initializeWithoutProperties(mode);
    initializeProperties();
}

void Node::initializeWithoutProperties(Constants::InitMode mode)
{
    registerStatistics();
    m_initialized = initInstance(mode);
    onInitializationCallback();
}

bool Node::initInstance(Constants::InitMode)
{
    return true;
}

void Node::finalize() { }

void Node::updateProperties()
{
    if (!m_sceneContext)
        return;
    Keyframes* keyframes = KeyframeManager::keyframes(this);
    if (!keyframes)
        return;
    keyframes->updateProperties(this, m_sceneContext->sceneState().m_time);
}

void Node::updatePropertiesBasedOnTimestep(double) { }

void Node::onInitializationCallback() { }

void Node::onFinishSimulationCallback() { }

void Node::onSaveSceneCallback() { }

void Node::loadFrameDataCallback() { }

bool Node::usesViewFramerate() const
{
    return false;
}

bool Node::denyDefaultConnections() const
{
    return false;
}

// Properties.

void Node::addProperties()
{
    Object::addProperties();
    addProperty(QStringLiteral("behavior"), QStringLiteral("behavior"), QStringLiteral("General"),
        QStringLiteral("Defines if the object is actively simulated (active), cached from disc or ignored (inactive)."),
        true);
    // The paths are read-only and derived from the name and the manager: their records carry no default, so a
    // node outside a manager (the scene itself) can register them.
    PropertyMetaInfo* csvPath = addPropertyWithoutDefaultValue(QStringLiteral("statisticsCsvPath"),
        QStringLiteral("CSV file"), QStringLiteral("Statistics Recording"),
        QStringLiteral("The location of the statistics CSV file. Only relevant if live CSV export is enabled."), false);
    csvPath->m_ShowInPropertyEditor = false;
    csvPath->m_ForceExposeToPython = true;
    PropertyMetaInfo* cachePath = addPropertyWithoutDefaultValue(QStringLiteral("absoluteCacheDataPath"),
        QStringLiteral("absolute cache data path"), QStringLiteral("General"),
        QStringLiteral("The absolute path to the directory of the cached data."), false);
    cachePath->m_ShowInPropertyEditor = false;
    cachePath->m_ForceExposeToPython = true;
    PropertyMetaInfo* enable = addProperty(QStringLiteral("enableIndividualFramerate"),
        QStringLiteral("individual frame rate"), QStringLiteral("General"),
        QStringLiteral("If enabled, allows to set a framerate other than the one defined in the scene object"), false);
    enable->m_ShowInPropertyEditor = false;
    PropertyMetaInfo* rate = addProperty(QStringLiteral("individualFramerate"), QStringLiteral("frame rate"),
        QStringLiteral("General"), QStringLiteral("Specifies a frame rate for this particular object."), true);
    rate->m_ShowInPropertyEditor = false;
    rate->m_ExtraFlag = true;
    rate->m_ValidatorFunc = [this] {
        return !m_enableIndividualFramerate || !m_sceneContext
            || m_objectFrameMapper.computeFrameNumber(m_sceneContext->sceneState().m_time) == 0;
    };
    rate->m_ValidatorResponse = QStringLiteral(
        "You are about to change the individual frame rate of this object. For a variable frame rate, please "
        "keyframe it.\nDo you still intend to change the individual frame rate?");
    enableDisableProperties();
}

void Node::enableDisableProperties()
{
    setShowInPropertyAndKeyframeEditor("individualFramerate", m_enableIndividualFramerate);
}

void Node::setShowInPropertyAndKeyframeEditor(const char* name, bool show)
{
    const PropertyMetaInfo* info
        = metaObject()->indexOfProperty(name) >= 0 ? propertyMetaInfo(QString::fromUtf8(name)) : nullptr;
    if (!info) {
        Object::setShowInPropertyAndKeyframeEditor(name, show);
        return;
    }
    const bool wasKeyable = info->keyable();
    Object::setShowInPropertyAndKeyframeEditor(name, show);
    if (show == wasKeyable)
        return;
    if (SceneContext* scene = notifiableScene()) {
        scene->setEditorVisibilityChanged(true);
        scene->notifySceneChanged();
    }
}

// Frame data.

bool Node::frameUnchanged(const SceneState& state) const
{
    if (state.m_previousTime < 0.0)
        return false;
    const FrameMapper& mapper = objectFrameMapper();
    return mapper.computeFrameNumber(state.m_previousTime) == mapper.computeFrameNumber(state.m_time);
}

Constants::ReturnType Node::loadFrameDataIfNecessary(bool force)
{
    const SceneState& state = currentSceneState();
    if (!force && frameUnchanged(state))
        return Constants::ReturnType::ReturnNotChanged;
    const Constants::ReturnType result = loadFrameData(state);
    loadFrameDataCallback();
    return result;
}

Constants::ReturnType Node::saveFrameDataIfNecessary(bool force)
{
    const SceneState& state = currentSceneState();
    if (!force && frameUnchanged(state))
        return Constants::ReturnType::ReturnNotChanged;
    return saveFrameData(state);
}

Constants::ReturnType Node::loadFrameData(const SceneState&)
{
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType Node::saveFrameData(const SceneState&)
{
    return Constants::ReturnType::ReturnNotChanged;
}

const FrameMapper& Node::objectFrameMapper() const
{
    if (m_enableIndividualFramerate)
        return m_objectFrameMapper;
    const SceneState& state = currentSceneState();
    return usesViewFramerate() ? state.m_viewFrameMapper : state.m_simulationFrameMapper;
}

int Node::getCurrentObjectFrame() const
{
    return objectFrameMapper().computeFrameNumber(currentSceneState().m_time);
}

double Node::sceneTimeOrZero() const
{
    return m_sceneContext ? m_sceneContext->sceneState().m_time : 0.0;
}

void Node::setEnableIndividualFramerate(bool on)
{
    m_enableIndividualFramerate = on;
    enableDisableProperties();
}

double Node::individualFramerate() const
{
    return m_objectFrameMapper.findKeyByTime(sceneTimeOrZero()).rate;
}

void Node::setIndividualFramerate(double rate)
{
    m_objectFrameMapper.setFrameRateAtTime(sceneTimeOrZero(), rate);
}

void Node::subsampleFramerate(int factor)
{
    if (!m_enableIndividualFramerate || factor < 1)
        return;
    // Without a scene the rate cannot be set: fail before the keyframes change.
    const double time = currentSceneState().m_time;
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(this);
    if (const std::shared_ptr<KeySequence> sequence = keyframes->getKeySequence(QStringLiteral("individualFramerate")))
        for (const std::shared_ptr<Keyframe>& key : sequence->keys())
            sequence->setKeyframeValue(key.get(), key->value().toDouble() / factor);
    const double rate = individualFramerate();
    m_objectFrameMapper.setFrameRateAtTime(time, rate / factor);
}

double Node::csvExportTimestep()
{
    const std::vector<FrameMapper::Entry>& entries = currentSceneState().m_viewFrameMapper.entries();
    double largest = entries.front().rate;
    for (const FrameMapper::Entry& entry : entries)
        largest = std::max(largest, entry.rate);
    return 1.0 / largest;
}

// Paths.

QString Node::absoluteCacheDir() const
{
    return m_sceneContext ? m_sceneContext->serializer().absoluteCacheDirectory() : QString();
}

QString Node::sceneDataDirectory() const
{
    return m_sceneContext ? m_sceneContext->serializer().dataDirectory() : QString();
}

QString Node::absoluteCacheDataPath() const
{
    return absoluteCacheDataPath(QString());
}

QString Node::absoluteCacheDataPath(const QString& text) const
{
    if (!m_manager)
        throwCritical<std::runtime_error>("Manager not set!");
    const QString managerPath = m_manager->fullCachePath(false);
    const QString name = validatedObjectName();
    if (managerPath.isEmpty())
        return {};
    return managerPath + text + name;
}

QString Node::absoluteStatisticsFilePath() const
{
    validatedObjectName();
    return m_statisticsFileItem->absolutePath();
}

QString Node::absoluteStatisticsCsvPath() const
{
    validatedObjectName();
    return m_statisticsCsvItem->absolutePath();
}

void Node::directoriesAndFilesFootprint(QStringList& directories, QStringList& files) const
{
    directories.append(absoluteCacheDataPath());
    files.append(absoluteStatisticsFilePath());
    files.append(absoluteStatisticsCsvPath());
}

// Cropping.

void Node::deleteData(const Utility::DeleteRequest& request)
{
    const float time = static_cast<float>(request.time);
    if (request.operation == Utility::DeleteRequest::CropLeft) {
        cropStatisticsHistoryBefore(time);
        markStatisticsHistoryChanged();
    } else if (request.operation == Utility::DeleteRequest::CropRight) {
        statisticsRecorder()->cropAfter(time);
        markStatisticsHistoryChanged();
    }
    Storage::StorageUser::deleteData(request);
}

// The last record at or before the cut stays as the new first one; a cut after the last record empties it.
void Node::cropStatisticsHistoryBefore(float time)
{
    FloatRecorder& recorder = *statisticsRecorder();
    const std::vector<float>& stamps = recorder.timestamps();
    if (time > recorder.maxTimestamp()) {
        recorder.dropFirstRecords(stamps.size());
        return;
    }
    const auto notAfter
        = static_cast<std::size_t>(std::upper_bound(stamps.begin(), stamps.end(), time) - stamps.begin());
    if (notAfter == 0)
        return;
    recorder.dropFirstRecords(notAfter - 1);
}

// Copying.

void Node::copyProperties(const Node* source)
{
    if (!source)
        return;
    // A property of the source's class read from a node of another class would be written with the wrong type.
    const QMetaObject* sourceClass = source->metaObject();
    if (!metaObject()->inherits(sourceClass)) {
        logCritical(QStringLiteral("Cannot copy the properties of %1 (%2) to %3 (%4): the classes differ.")
                        .arg(source->objectName(), QString::fromUtf8(sourceClass->className()), objectName(),
                            QString::fromUtf8(metaObject()->className()))
                        .toStdString());
        return;
    }
    for (int i = 1; i < sourceClass->propertyCount(); ++i) {
        const QMetaProperty property = sourceClass->property(i);
        if (property.isStored())
            property.write(this, property.read(source));
    }
}

void Node::copySharedProperties(const Node* source, const QSet<QString>& excluded)
{
    if (!source)
        return;
    QList<const QMetaObject*> classes;
    fillListRecursively(classes, metaObject());
    findSharedBaseClass(classes, source->metaObject());
    if (classes.isEmpty())
        return;
    const QMetaObject* shared = classes.front();
    for (int i = 1; i < shared->propertyCount(); ++i) {
        const QMetaProperty property = shared->property(i);
        if (property.isWritable() && !excluded.contains(QString::fromUtf8(property.name())))
            property.write(this, property.read(source));
    }
}

void Node::copySharedProperties(const Node* source)
{
    copySharedProperties(source, { QStringLiteral("uniqueID"), QStringLiteral("name") });
}

void Node::cloneNode(const Node* source)
{
    copyProperties(source);
    copyConnections(source);
}

void Node::addBuiltInSlot(ConnectionSlotInterface* slot)
{
    m_connectionSlots.push_back(slot);
    addSlotToMap(slot);
}

void Node::removeBuiltInSlot(ConnectionSlotInterface* slot)
{
    std::erase(m_connectionSlots, slot);
    unregisterSlot(slot);
}

void Node::addSlotToMap(ConnectionSlotInterface* slot)
{
    QMap<QString, ConnectionSlotInterface*>& map = slot->isOutput() ? m_slotMap.m_outputs : m_slotMap.m_inputs;
    QString key = slot->getId();
    if (map.contains(key)) {
        const QString base = key;
        key = base + QStringLiteral("_1");
        for (int suffix = 2; map.contains(key); ++suffix)
            key = base + QLatin1Char('_') + QString::number(suffix);
        slot->setId(key);
    }
    map.insert(key, slot);
}

ConnectionSlotInterface* Node::addDynamicSlot(std::unique_ptr<ConnectionSlotInterface> slot)
{
    MERIX_SOFT_ASSERT(slot);
    if (!slot)
        return nullptr;
    ConnectionSlotInterface* added = slot.get();
    m_dynamicSlots.push_back(std::move(slot));
    addSlotToMap(added);
    if (m_sceneContext) {
        m_sceneContext->changeFlag().setDirty();
        m_sceneContext->notifySceneChanged();
    }
    return added;
}

// The slot lists are walked by index: callbacks run inside and may add slots.
void Node::removeAllDynamicSlots()
{
    for (std::size_t i = 0; i < m_dynamicSlots.size(); ++i) {
        m_dynamicSlots[i]->deleteAllConnections(false);
        unregisterSlot(m_dynamicSlots[i].get());
    }
    destroyDynamicSlots();
}

void Node::removeAllConnections()
{
    for (std::size_t i = 0; i < m_connectionSlots.size(); ++i)
        m_connectionSlots[i]->deleteAllConnections(false);
    for (std::size_t i = 0; i < m_dynamicSlots.size(); ++i)
        m_dynamicSlots[i]->deleteAllConnections(false);
}

void Node::copyConnections(const Node* source)
{
    // Copying from itself would destroy the very slots it reads.
    if (!source || source == this)
        return;

    destroyDynamicSlots();
    for (const std::unique_ptr<ConnectionSlotInterface>& original : source->m_dynamicSlots) {
        std::unique_ptr<ConnectionSlotInterface> copy
            = SlotFactory::createSlot(original->getTypeName(), original->isOutput(), this);
        if (!copy)
            continue;
        copy->setId(original->getId());
        copy->setLabel(original->getLabel());
        copy->setNumAllowedConnections(original->numAllowedConnections());
        m_dynamicSlots.push_back(std::move(copy));
        addSlotToMap(m_dynamicSlots.back().get());
    }

    const auto shareConnections = [this](const ConnectionSlotInterface* original) {
        ConnectionSlotInterface* counterpart = m_slotMap.findSlot(original->getId(), original->isOutput());
        if (!counterpart)
            return;
        for (std::size_t i = 0; i < original->size(); ++i)
            ConnectionSlotInterface::tryConnect(counterpart, original->getConnection(i));
    };
    for (std::size_t i = 0; i < source->m_connectionSlots.size(); ++i)
        shareConnections(source->m_connectionSlots[i]);
    for (std::size_t i = 0; i < source->m_dynamicSlots.size(); ++i)
        shareConnections(source->m_dynamicSlots[i].get());
}

// The slots leave the node's lists and map before any is destroyed, so the callbacks of their teardowns
// cannot reach a slot that is already gone through this node.
void Node::destroyDynamicSlots()
{
    std::vector<std::unique_ptr<ConnectionSlotInterface>> dying = std::move(m_dynamicSlots);
    m_dynamicSlots.clear();
    for (const std::unique_ptr<ConnectionSlotInterface>& slot : dying)
        unregisterSlot(slot.get());
    for (std::unique_ptr<ConnectionSlotInterface>& slot : dying)
        slot.reset();
}

void Node::unregisterSlot(const ConnectionSlotInterface* slot)
{
    m_slotMap.removeSlot(slot);
    for (QMap<QString, ConnectionSlotInterface*>* map : { &m_slotMap.m_inputs, &m_slotMap.m_outputs })
        for (auto entry = map->begin(); entry != map->end();)
            entry = entry.value() == slot ? map->erase(entry) : std::next(entry);
}

} // namespace Merix::Core
