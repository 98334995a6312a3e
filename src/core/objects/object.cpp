#include "core/objects/object.h"

#include "core/objects/color_gradient_interface.h"
#include "core/objects/composite_property_helper.h"
#include "core/objects/plugin_factory.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/float_recorder_exporter.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistics_exchange.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_write_channel.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <limits>
#include <set>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr std::uint32_t kOsdStatisticsBit = 1;
constexpr std::uint32_t kOsdTimingsBit = 2;
constexpr std::uint32_t kOsdDetailedStatisticsBit = 8;
constexpr std::uint32_t kOsdInternalStatisticsBit = 0x10;

} // namespace

Object::Object()
    : QObject(nullptr)
    , PropertyHolder(this, QString())
    , StatisticUser([] { return true; })
{
    moveQObjectToMainThread(this);
    setStatisticChangedCallback([this] { setStatisticsChanged(); });
}

Object::~Object() = default;

QMap<int, PropertyMetaInfo>::iterator Object::insertProperty(const QString& name, PropertyMetaInfo info)
{
    const QMetaObject* meta = metaObject();
    const int index = meta->indexOfProperty(name.toUtf8().constData());
    if (index < 0)
        throwCritical<std::runtime_error>("Did not find property " + name.toStdString() + ".");
    const QMetaProperty property = meta->property(index);
    if (property.isEnumType())
        info.m_EnumInfo = Properties::EnumInfo(property.enumerator());
    auto existing = m_propertyMetaInfos.find(index);
    if (existing != m_propertyMetaInfos.end()) {
        *existing = info;
        return existing;
    }
    return m_propertyMetaInfos.insert(index, info);
}

PropertyMetaInfo* Object::addProperty(const QString& name, const PropertyMetaInfo& info)
{
    PropertyMetaInfo* stored = addPropertyWithoutDefaultValue(name, info);
    stored->m_DefaultValue = property(name.toUtf8().constData());
    return stored;
}

PropertyMetaInfo* Object::addProperty(
    const QString& name, const QString& displayName, const QString& group, const QString& description, bool keyable)
{
    return addProperty(name, PropertyMetaInfo(displayName, group, description, false, keyable, true, false));
}

PropertyMetaInfo* Object::addPropertyWithoutDefaultValue(const QString& name, const PropertyMetaInfo& info)
{
    return &*insertProperty(name, info);
}

PropertyMetaInfo* Object::addPropertyWithoutDefaultValue(
    const QString& name, const QString& displayName, const QString& group, const QString& description, bool keyable)
{
    return addPropertyWithoutDefaultValue(
        name, PropertyMetaInfo(displayName, group, description, false, keyable, true, false));
}

void Object::removeProperty(const QString& name)
{
    m_propertyMetaInfos.remove(metaObject()->indexOfProperty(name.toUtf8().constData()));
}

void Object::initializeProperties()
{
    addPropertyGroups();
    addProperties();
    const PropertyMetaInfo::GroupEnabledFunction groupEnabled
        = [this](bool flag, const QString& group) { return groupChainEnabled(flag, group); };
    for (PropertyMetaInfo& info : m_propertyMetaInfos)
        info.m_GroupEnabledFunc = groupEnabled;
    PropertyMetaInfo::ensureMerixpyUniqueness(m_propertyMetaInfos);
}

void Object::resetDefaultValue(const QString& name)
{
    if (PropertyMetaInfo* info = propertyMetaInfo(name))
        info->m_DefaultValue = property(name.toUtf8().constData());
}

void Object::resetDefaultValues()
{
    forAllProperties([this](const QMetaProperty& property) { resetDefaultValue(QString::fromUtf8(property.name())); });
}

const PropertyMetaInfo* Object::propertyMetaInfo(int index) const
{
    const auto info = m_propertyMetaInfos.constFind(index);
    return info == m_propertyMetaInfos.cend() ? nullptr : &*info;
}

PropertyMetaInfo* Object::propertyMetaInfo(int index)
{
    const auto info = m_propertyMetaInfos.find(index);
    return info == m_propertyMetaInfos.end() ? nullptr : &*info;
}

PropertyMetaInfo* Object::propertyMetaInfo(const QString& name)
{
    return propertyMetaInfo(metaObject()->indexOfProperty(name.toUtf8().constData()));
}

PropertyMetaInfo* Object::propertyMetaInfo(const QMetaProperty& property)
{
    return propertyMetaInfo(QString(property.name()));
}

PropertyMetaInfo* Object::compositePropertyMetaInfo(const QString& atomicName)
{
    return propertyMetaInfo(CompositePropertyHelper::atomicToCompositeProperty(this, atomicName));
}

void Object::forAllProperties(PropertyFunction fn)
{
    const QMetaObject* meta = metaObject();
    // The keys are copied first: the callback may change records.
    for (const int index : m_propertyMetaInfos.keys())
        fn(meta->property(index));
}

void Object::forAllPropertiesInGroup(const char* group, PropertyFunction fn, bool recursive)
{
    const QString groupName = QString::fromUtf8(group);
    const QMetaObject* meta = metaObject();
    QList<int> members;
    for (auto info = m_propertyMetaInfos.cbegin(); info != m_propertyMetaInfos.cend(); ++info)
        if (belongsToGroup(info->m_Group, groupName, recursive))
            members.append(info.key());
    for (const int index : members)
        fn(meta->property(index));
}

void Object::addTopLevelGroup(const QString& name, bool expanded)
{
    m_propertyGroups.insert(name, PropertyGroup { name, QString(), expanded, true });
}

void Object::addChildGroup(const QString& name, const QString& parent, bool expanded)
{
    if (!m_propertyGroups.contains(parent))
        throwCritical<std::runtime_error>(
            "Did not find parent group " + parent.toStdString() + ". Make sure it is added first.");
    // The tree stays free of cycles, so that every walk up a chain ends.
    for (QString ancestor = parent; !ancestor.isEmpty();) {
        if (ancestor == name)
            throwCritical<std::runtime_error>(
                "Property group " + name.toStdString() + " cannot be added below itself.");
        const auto record = m_propertyGroups.constFind(ancestor);
        ancestor = record == m_propertyGroups.cend() ? QString() : record->parent;
    }
    m_propertyGroups.insert(name, PropertyGroup { name, parent, expanded, true });
}

void Object::setPropertyGroupExpanded(const QString& name, bool expanded)
{
    const auto group = m_propertyGroups.find(name);
    if (group != m_propertyGroups.end())
        group->expanded = expanded;
}

void Object::setPropertyGroupEnabled(const QString& name, bool enabled)
{
    const auto group = m_propertyGroups.find(name);
    if (group != m_propertyGroups.end())
        group->enabled = enabled;
}

bool Object::isPropertyGroupEnabled(const QString& name) const
{
    const auto group = m_propertyGroups.constFind(name);
    return group != m_propertyGroups.cend() && group->enabled;
}

void Object::setShowInPropertyEditor(const char* name, bool show)
{
    forPropertyIfExisting(name, [show](PropertyMetaInfo* info) { info->m_ShowInPropertyEditor = show; });
}

void Object::setShowInPropertyAndKeyframeEditor(const char* name, bool show)
{
    setShowInPropertyAndKeyframeEditor(name, show, show);
}

void Object::setShowInPropertyAndKeyframeEditor(const char* name, bool show, bool keyable)
{
    forPropertyIfExisting(name, [show, keyable](PropertyMetaInfo* info) {
        info->m_ShowInPropertyEditor = show;
        info->m_Keyable = keyable;
    });
}

void Object::setOsdMsgPos(OsdPos position)
{
    switch (position) {
    case OsdPos::Left:
    case OsdPos::Right:
    case OsdPos::Bottom:
    case OsdPos::BottomRight:
        m_osdPosition = position;
        m_osdChanged = true;
        return;
    }
    logCritical("Undefined osd position!");
}

int Object::getOsdMsgPos()
{
    return static_cast<int>(m_osdPosition);
}

int Object::getOsdRank()
{
    return m_osdRank;
}

QString Object::getOsdCaption()
{
    return objectName();
}

void Object::getOsdMessages(const SceneState& state, std::vector<Statistic>& messages)
{
    getPersistentStatistics(messages);
    std::set<std::string> shown;
    for (const Statistic& message : messages)
        shown.insert(message.metaInfo().displayName());

    // Statistics that logged nothing in this state show their recorded value at the state's time.
    const FloatRecorder& recorder = *statisticsRecorder();
    const float time = static_cast<float>(state.m_time);
    if (!(recorder.minTimestamp() <= time && recorder.maxTimestamp() >= time))
        return;
    for (const auto& [name, sequence] : recorder.sequences()) {
        if (shown.contains(sequence.m_metaInfo->displayName()))
            continue;
        const TemporalDataSequence<float>& data = *sequence.m_data;
        const float value = data.hasValues() ? TemporalDataSequence<float>::LinearInterpolator()(data, time) : 0.0f;
        if (value != std::numeric_limits<float>::lowest())
            messages.emplace_back(sequence.m_metaInfo, QVariant(value));
    }
}

std::uint32_t Object::getOsdVisibilityMask() const
{
    return m_osdVisibilityFlags | kOsdInternalStatisticsBit;
}

void Object::setShowStatistics(bool on)
{
    m_showStatistics = on;
    setOsdVisibilityBit(kOsdStatisticsBit, on);
}

void Object::setShowTimings(bool on)
{
    m_showTimings = on;
    setOsdVisibilityBit(kOsdTimingsBit, on);
}

void Object::setShowDetailedStatsInOSD(bool on)
{
    m_showDetailedStatsInOsd = on;
    setOsdVisibilityBit(kOsdDetailedStatisticsBit, on);
}

void Object::setOsdVisibilityBit(std::uint32_t bit, bool on)
{
    m_osdChanged = true;
    if (on)
        m_osdVisibilityFlags |= bit;
    else
        m_osdVisibilityFlags &= ~bit;
}

void Object::setStatisticsChanged()
{
    m_statisticsChanged = true;
    m_osdChanged = true;
}

bool Object::providesStatistics() const
{
    return true;
}

bool Object::clearStatisticsOnReset() const
{
    return true;
}

void Object::prepareStatistics() { }

bool Object::storeStatisticsPerSubstep() const
{
    return m_storeStatisticsPerSubstep;
}

double Object::csvExportTimestep()
{
    return 0.02;
}

std::pair<double, double> Object::getDataInterval() const
{
    return { double(statisticsRecorder()->minTimestamp()), double(statisticsRecorder()->maxTimestamp()) };
}

Utility::MemoryConsumption Object::memoryConsumption() const
{
    Utility::MemoryConsumption consumption = MemoryReporter::memoryConsumption();
    const FloatRecorder& recorder = *statisticsRecorder();
    std::size_t bytes = recorder.timestamps().capacity() * sizeof(float);
    for (const auto& [name, sequence] : recorder.sequences())
        bytes += sequence.m_data->values().capacity() * sizeof(float);
    consumption.insertConsumer(QStringLiteral("stats of ") + objectName(), static_cast<unsigned long>(bytes));
    return consumption;
}

void Object::writeMemoryStatistic()
{
    if (!m_trackMemory || m_memoryStatisticItem == nullptr)
        return;
    m_memoryStatisticItem->updateForAverageReduction();
    m_memoryStatisticItem->logFloat(memoryConsumption().consumptionInMb());
}

void Object::clearAllCachedStatistics(bool markChanged)
{
    clearSnapshots();
    statisticsRecorder()->clear();
    if (markChanged)
        setStatisticsChanged();
    else
        m_statisticsChanged = false;
}

void Object::registerStatistics()
{
    registerStatistics(std::string(), this);
}

void Object::registerStatistics(const std::string& prefix, Object* target)
{
    StatisticRegisterItemBase* item = target->registerStatistic<units::data::megabytes, float>(
        StatisticMetaInfo::Identifier(prefix + "Memory", StatisticType::None()), " ");
    item->setGranularImpl(true);
    m_memoryStatisticItem = item;
}

void Object::getPersistentStatistics(std::vector<Statistic>& statistics)
{
    prepareStatistics();
    for (const auto& [name, statistic] : statisticsSnapshots())
        statistics.push_back(statistic);
}

void Object::clearStatisticsSnapshot()
{
    clearSnapshots();
    m_statisticsChanged = false;
}

void Object::clearStatisticData(const StatisticMetaInfo::Identifier& identifier)
{
    StatisticUser::clearStatisticData(identifier);
    setStatisticsChanged();
}

bool Object::statisticHistoryUpdateRequired(const SceneState& state) const
{
    if (!m_trackStatistics)
        return false;
    return state.m_isSimulating || gathersStatsInPostprocessing();
}

void Object::updateStatisticsHistory(const SceneState& state)
{
    if (isMpiWorkerObject() || !statisticHistoryUpdateRequired(state))
        return;
    const float time = static_cast<float>(state.m_time);
    FloatRecorder& recorder = *statisticsRecorder();
    Object* worker = getAssociatedMpiWorkerObject();
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation() || worker == nullptr) {
        if (!m_statisticsChanged)
            return;
        m_statisticsChanged = false;
        std::vector<Statistic> row;
        getPersistentStatistics(row);
        if (!row.empty()) {
            recorder.appendRecord(time, row);
            m_statisticsHistoryUnsaved = true;
            m_statisticsCsvUnsaved = true;
        }
        return;
    }

    std::vector<Statistic> workerStatistics;
    worker->getPersistentStatistics(workerStatistics);
    if (!workerStatistics.empty() && worker != this)
        worker->statisticsRecorder()->appendRecord(time, workerStatistics);
    if (world.ownNodeIndex() != 0) {
        StatisticsExchange::sendToMaster(world, workerStatistics);
        return;
    }
    std::vector<Statistic> row;
    if (worker == this)
        row = workerStatistics;
    else
        getPersistentStatistics(row);
    StatisticsExchange::mergeFromWorkers(world, workerStatistics, row);
    if (!row.empty()) {
        recorder.appendRecord(time, row);
        m_statisticsHistoryUnsaved = true;
        m_statisticsCsvUnsaved = true;
    }
}

float Object::loadStatistic(
    const StatisticMetaInfo::Identifier& identifier, float time, float defaultValue, bool lowerKey, bool quiet) const
{
    const FloatRecorder& recorder = *statisticsRecorder();
    const std::string key = StatisticMetaInfo::displayName(identifier);
    if (!recorder.hasSequence(key))
        return defaultValue;
    const TemporalDataSequence<float>& data = *recorder.sequence(key).m_data;
    if (!data.hasValues() || time < recorder.minTimestamp())
        return defaultValue;
    float value = 0.0f;
    if (time > recorder.maxTimestamp()) {
        value = data.values().back();
    } else if (lowerKey) {
        value = recorder.interpolateNumber(
            key, time, defaultValue, quiet, TemporalDataSequence<float>::LowerKeyInterpolator());
    } else {
        value = recorder.interpolateNumber(
            key, time, defaultValue, quiet, TemporalDataSequence<float>::LinearInterpolator());
    }
    // A row without value is no value, also past the last row.
    return value == data.undefinedValue() ? defaultValue : value;
}

std::optional<float> Object::loadStatisticNew(
    const StatisticMetaInfo::Identifier& identifier, float time, bool lowerKey) const
{
    const FloatRecorder& recorder = *statisticsRecorder();
    const std::string key = StatisticMetaInfo::displayName(identifier);
    if (!recorder.hasSequence(key))
        return std::nullopt;
    const TemporalDataSequence<float>& data = *recorder.sequence(key).m_data;
    if (!data.hasValues() || time < recorder.minTimestamp())
        return std::nullopt;
    const float value = lowerKey ? TemporalDataSequence<float>::LowerKeyInterpolator()(data, time)
                                 : TemporalDataSequence<float>::LinearInterpolator()(data, time);
    if (value == data.undefinedValue())
        return std::nullopt;
    return value;
}

float Object::getStatistic(
    const StatisticMetaInfo::Identifier& identifier, float time, float defaultValue, bool quiet) const
{
    return statisticsRecorder()->interpolateNumber(StatisticMetaInfo::displayName(identifier), time, defaultValue,
        quiet, TemporalDataSequence<float>::LinearInterpolator());
}

bool Object::loadStatisticsHistory(const std::string& path)
{
    const std::string objectKind = m_factory ? m_factory->pluginName().toUtf8().toStdString() : std::string();
    FloatRecorder& recorder = *statisticsRecorder();
    const QString file = QString::fromStdString(path);
    // A history file that is there but damaged still counts as read: the recorder's messages tell what was wrong.
    if (!recorder.readFromFile(file, objectKind) && !isRegularFile(file))
        return false;
    syncMetaInfoForFloatRecorderSequences();
    // Pre-registering adds and removes no sequence, so the walk over the recorder stays valid.
    for (const auto& [name, sequence] : recorder.sequences()) {
        // Pre-registering hands the sequence a new meta info; this one must stay alive meanwhile.
        const std::shared_ptr<StatisticMetaInfo> metaInfo = sequence.m_metaInfo;
        if (!isAlreadyRegistered(metaInfo->identifier()))
            preregisterStatistic(*metaInfo);
    }
    return true;
}

void Object::saveStatisticsHistoryFile(const std::string& path)
{
    if (!m_statisticsHistoryUnsaved)
        return;
    // In order but without waiting for the storage: every frame does it; the full save waits. A history that could
    // not be written stays unsaved.
    statisticsRecorder()->extendOrRewriteFile(path, FileWriteChannel::ordered());
    m_statisticsHistoryUnsaved = false;
}

void Object::saveStatisticsHistory(const std::string& path, const std::string& csvPath)
{
    saveStatisticsHistoryFile(path);
    if (!m_statisticsCsvUnsaved)
        return;
    m_statisticsCsvUnsaved = false;
    QString failure;
    if (m_liveCsvExport
        && !FloatRecorderExporter::exportCSV(*statisticsRecorder(), FloatRecorderExporter::selectVisible(),
            std::nullopt, QString::fromStdString(csvPath), &failure))
        qWarning().noquote() << QStringLiteral("Could not write statistics file %1 for %2 (%3)")
                                    .arg(QString::fromStdString(csvPath), objectName(), failure);
}

void Object::writeStatisticsToCSV(const QString& path, bool resample)
{
    const std::optional<float> step
        = resample ? std::optional<float>(static_cast<float>(csvExportTimestep())) : std::nullopt;
    QString failure;
    if (!FloatRecorderExporter::exportCSV(
            *statisticsRecorder(), FloatRecorderExporter::selectVisible(), step, path, &failure))
        throwCritical<FileIOException>(QStringLiteral("Could not write statistics file %1 for %2 (%3)")
                                           .arg(path, objectName(), failure)
                                           .toStdString());
}

bool Object::gathersStatsInPostprocessing() const
{
    return false;
}

bool Object::isPostprocessor() const
{
    return gathersStatsInPostprocessing();
}

void Object::preparePostprocessing(int, int) { }

void Object::cancelPostprocessing() { }

void Object::finishPostprocessing() { }

bool Object::isMpiWorkerObject() const
{
    return false;
}

Object* Object::getAssociatedMpiWorkerObject()
{
    return nullptr;
}

void Object::setStatic(bool isStatic)
{
    m_static = isStatic;
    if (PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("objectName")))
        info->m_Writable = !isStatic;
}

void Object::setDontSaveFrameData(bool dontSave)
{
    m_dontSaveFrameData = dontSave;
}

QString Object::validObjectNameCharactersRegExp()
{
    return QStringLiteral("A-Za-z0-9!#\\$%&'()+,\\-.;=@[\\]\\^_`{ }~");
}

QString Object::validObjectNameRegExp()
{
    return QStringLiteral("[") + validObjectNameCharactersRegExp() + QStringLiteral("]{1,")
        + QString::number(kMaxObjectNameLength) + QStringLiteral("}$");
}

bool Object::isValidObjectName(const QString& name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(validObjectNameRegExp()));
    return pattern.match(name).hasMatch();
}

void Object::findSharedBaseClass(QList<const QMetaObject*>& classes, const QMetaObject* meta)
{
    for (;; meta = meta->superClass()) {
        if (meta == nullptr) {
            qInfo("Error in JXObject::findSharedBaseClass");
            return;
        }
        const int position = classes.indexOf(meta);
        if (position >= 0) {
            classes.erase(classes.begin(), classes.begin() + position);
            return;
        }
    }
}

void Object::fillListRecursively(QList<const QMetaObject*>& classes, const QMetaObject* meta)
{
    for (; meta != nullptr; meta = meta->superClass())
        classes.append(meta);
}

void Object::moveQObjectToMainThread(QObject* object)
{
    const QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && object->thread() != application->thread())
        object->moveToThread(application->thread());
}

void Object::addProperties()
{
    PropertyMetaInfo* name = addProperty(QStringLiteral("objectName"), QStringLiteral("name"),
        QStringLiteral("General"), QStringLiteral("The name of the object."), false);
    name->m_Writable = !m_static;
    addProperty(QStringLiteral("osdPosition"), QStringLiteral("osd position"), QStringLiteral("OSD Settings"),
        QStringLiteral("Sets the position of the overlay display for this object."), false);
    addProperty(QStringLiteral("timings"), QStringLiteral("show timings"), QStringLiteral("OSD Settings"),
        QStringLiteral("If true, timings are printed in the OSD."), false);
    addProperty(QStringLiteral("statistics"), QStringLiteral("show sim statistics"), QStringLiteral("OSD Settings"),
        QStringLiteral("If true, simulation related values are printed in the OSD."), false);
    addProperty(QStringLiteral("showOsdInVideo"), QStringLiteral("show osd in video"), QStringLiteral("OSD Settings"),
        QStringLiteral("If true, the OSD displayed by this object is included in the recorded video."), false);
    PropertyMetaInfo* consoleDebug = addProperty(QStringLiteral("consoleDebug"), QStringLiteral("print debug info"),
        QStringLiteral("Statistics"), QStringLiteral("Print debug information in the message window."), false);
    consoleDebug->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("trackStatistics"), QStringLiteral("track statistics"), QStringLiteral("Statistics"),
        QStringLiteral("Statistics for this object are tracked only if property is true."), false);
    addProperty(QStringLiteral("trackMemory"), QStringLiteral("track memory"), QStringLiteral("Statistics Recording"),
        QStringLiteral("If on, memory consumption for this object is tracked as a statistic."), false);
    addProperty(QStringLiteral("liveCsvExport"), QStringLiteral("live CSV export"),
        QStringLiteral("Statistics Recording"),
        QStringLiteral("If true, statistics for this objects are automatically saved as CSV file during simulation or "
                       "playback."),
        false);
    addProperty(QStringLiteral("storeStatisticsPerSubstep"), QStringLiteral("store statistics per substep"),
        QStringLiteral("Statistics Recording"), QStringLiteral("If off, statistics are only gathered at full frames."),
        false);
    if (dynamic_cast<const ColorGradientInterface*>(this) != nullptr)
        addProperty(QStringLiteral("colorGradientVisibility"), QStringLiteral("show color legend"),
            QStringLiteral("OSD Settings"), QStringLiteral("Display-mode for the color legend of this object"), false);
}

void Object::addPropertyGroups()
{
    addTopLevelGroup(QStringLiteral("General"), true);
    addTopLevelGroup(QStringLiteral("Statistics"), false);
    addChildGroup(QStringLiteral("OSD Settings"), QStringLiteral("Statistics"), false);
    addChildGroup(QStringLiteral("Statistics Recording"), QStringLiteral("Statistics"), false);
}

bool Object::groupChainEnabled(bool flag, const QString& group) const
{
    if (!flag)
        return false;
    for (QString name = group;;) {
        const auto record = m_propertyGroups.constFind(name);
        if (record == m_propertyGroups.cend())
            return true;
        if (!record->enabled)
            return false;
        // Ends at the top level also for a group registered under the empty name.
        if (record->parent.isEmpty())
            return true;
        name = record->parent;
    }
}

bool Object::belongsToGroup(QString recordGroup, const QString& group, bool recursive) const
{
    for (;;) {
        if (recordGroup == group)
            return true;
        if (!recursive)
            return false;
        const auto record = m_propertyGroups.constFind(recordGroup);
        if (record == m_propertyGroups.cend() || record->parent.isEmpty())
            return false;
        recordGroup = record->parent;
    }
}

} // namespace Merix::Core
