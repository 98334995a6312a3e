#pragma once

#include "core/objects/component_owner.h"
#include "core/objects/osd_writer.h"
#include "core/objects/property_holder.h"
#include "core/objects/property_meta_info.h"
#include "core/statistics/statistic_user.h"
#include "core/utility/memory_consumption.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QMetaProperty;

namespace Merix::Core {

class PluginFactory;
class StatisticRegisterItemBase;

/// Base of every scene object. Its settings are declared Qt properties; each registered one has a
/// `PropertyMetaInfo` record in the metadata map (keyed by the property's index in the meta-object, so
/// base-class properties come first), arranged in a tree of property groups. Registration runs once per
/// object in `initializeProperties()`, after construction, so that the most-derived class's
/// `addPropertyGroups()` and `addProperties()` run; each override calls its base class's first.
class Object : public QObject,
               public PropertyHolder,
               public ComponentOwner,
               public OsdWriter,
               public Utility::MemoryReporter,
               public StatisticUser
{
    Q_OBJECT
    Q_PROPERTY(OsdPos osdPosition READ osdPosition WRITE setOsdMsgPos)
    Q_PROPERTY(bool isOsdExpanded READ isOsdExpanded WRITE setOsdExpanded)
    Q_PROPERTY(bool consoleDebug MEMBER m_consoleDebug)
    Q_PROPERTY(bool statistics READ showStatistics WRITE setShowStatistics)
    Q_PROPERTY(bool timings READ showTimings WRITE setShowTimings)
    Q_PROPERTY(bool showOsdInVideo READ showOsdInVideo WRITE setShowOsdInVideo)
    Q_PROPERTY(bool trackStatistics READ trackStatistics WRITE setTrackStatistics)
    Q_PROPERTY(bool trackMemory READ trackMemory WRITE setTrackMemory)
    Q_PROPERTY(bool showDetailedStatsInOSD READ showDetailedStatsInOSD WRITE setShowDetailedStatsInOSD)
    Q_PROPERTY(bool liveCsvExport READ liveCsvExport WRITE setLiveCsvExport)
    Q_PROPERTY(bool storeStatisticsPerSubstep READ storeStatisticsPerSubstep WRITE setStoreStatisticsPerSubstep)
    Q_PROPERTY(ShowColorGradient colorGradientVisibility READ colorGradientVisibility WRITE setColorGradientVisibility)

public:
    // Key names are stored in scene files.
    enum class OsdPos {
        Left = 3,
        Right = 4,
        Bottom = 6,
        BottomRight = 7,
    };
    Q_ENUM(OsdPos)

    enum class ShowColorGradient {
        Always = 0,
        Never = 1,
        Dynamically = 2,
    };
    Q_ENUM(ShowColorGradient)

    /// A node of the group tree; groups are identified by name.
    struct PropertyGroup
    {
        QString name;
        /// Empty for a top-level group.
        QString parent;
        bool expanded = false;
        bool enabled = true;
    };

    using PropertyFunction = std::function<void(const QMetaProperty&)>;

    /// Moves the object to the application's thread and routes statistic changes to setStatisticsChanged();
    /// registers no properties.
    Object();
    ~Object() override;

    // Registration (usually from addProperties(); the records are adjusted through the returned pointer).
    /// Stores `info` under the index of `name`, replacing a record there; an enumeration property gets a
    /// fresh value set from its Qt enumerator. An undeclared name logs and throws std::runtime_error.
    QMap<int, PropertyMetaInfo>::iterator insertProperty(const QString& name, PropertyMetaInfo info);
    /// insertProperty, then the property's current value becomes the default.
    PropertyMetaInfo* addProperty(const QString& name, const PropertyMetaInfo& info);
    /// A standard record: not advanced, shown in the property editor.
    PropertyMetaInfo* addProperty(const QString& name, const QString& displayName, const QString& group,
        const QString& description, bool keyable);
    /// As addProperty, the default value left as in the record.
    PropertyMetaInfo* addPropertyWithoutDefaultValue(const QString& name, const PropertyMetaInfo& info);
    PropertyMetaInfo* addPropertyWithoutDefaultValue(const QString& name, const QString& displayName,
        const QString& group, const QString& description, bool keyable);
    void removeProperty(const QString& name);
    /// Groups, then records, then the group-enabled function into every record, then unique scripting names.
    /// Errors of registration and of scripting names propagate: the object cannot be set up.
    void initializeProperties();
    void resetDefaultValue(const QString& name);
    void resetDefaultValues();

    // Lookup: null for names and indices without a record.
    const PropertyMetaInfo* propertyMetaInfo(int index) const;
    PropertyMetaInfo* propertyMetaInfo(int index);
    PropertyMetaInfo* propertyMetaInfo(const QString& name);
    PropertyMetaInfo* propertyMetaInfo(const QMetaProperty& property);
    /// The record of the composite property that an atomic name ("positionX") is a component of.
    PropertyMetaInfo* compositePropertyMetaInfo(const QString& atomicName);
    const QMap<int, PropertyMetaInfo>& propertyMetaInfos() const { return m_propertyMetaInfos; }

    /// The Qt property of every record, in index order.
    void forAllProperties(PropertyFunction fn);
    /// The records of `group`, and with `recursive` those of every group below it.
    void forAllPropertiesInGroup(const char* group, PropertyFunction fn, bool recursive);
    /// Calls `fn` with the record of `name` when the class declares the property and it has a record.
    template <class F>
    void forPropertyIfExisting(const char* name, const F& fn)
    {
        if (metaObject()->indexOfProperty(name) < 0)
            return;
        if (PropertyMetaInfo* info = propertyMetaInfo(QString::fromUtf8(name)))
            fn(info);
    }

    // Groups. Parents are registered before their children; registering a name again replaces its record.
    void addTopLevelGroup(const QString& name, bool expanded);
    /// Refuses an unregistered parent, and a parent whose chain holds `name` (a cycle), with a critical
    /// message and std::runtime_error.
    void addChildGroup(const QString& name, const QString& parent, bool expanded);
    void setPropertyGroupExpanded(const QString& name, bool expanded);
    void setPropertyGroupEnabled(const QString& name, bool enabled);
    /// This group's own flag only; false for an unregistered name.
    bool isPropertyGroupEnabled(const QString& name) const;
    const QMap<QString, PropertyGroup>& propertyGroups() const { return m_propertyGroups; }

    // Visibility switches; names without a record are ignored.
    void setShowInPropertyEditor(const char* name, bool show);
    /// (name, show, show).
    virtual void setShowInPropertyAndKeyframeEditor(const char* name, bool show);
    virtual void setShowInPropertyAndKeyframeEditor(const char* name, bool show, bool keyable);

    // On-screen display.
    OsdPos osdPosition() const { return m_osdPosition; }
    /// Accepts the four positions; any other logs "Undefined osd position!" and changes nothing.
    void setOsdMsgPos(OsdPos position);
    int getOsdMsgPos() override;
    int getOsdRank() override;
    /// The object name.
    QString getOsdCaption() override;
    void getOsdMessages(const SceneState& state, std::vector<Statistic>& messages) override;
    /// The flags with the bit of internal statistics (0x10).
    std::uint32_t getOsdVisibilityMask() const override;

    bool showStatistics() const { return m_showStatistics; }
    void setShowStatistics(bool on);
    bool showTimings() const { return m_showTimings; }
    void setShowTimings(bool on);
    bool showDetailedStatsInOSD() const { return m_showDetailedStatsInOsd; }
    void setShowDetailedStatsInOSD(bool on);
    bool showOsdInVideo() const { return m_showOsdInVideo; }
    void setShowOsdInVideo(bool on)
    {
        m_osdChanged = true;
        m_showOsdInVideo = on;
    }
    ShowColorGradient colorGradientVisibility() const { return m_colorGradientVisibility; }
    void setColorGradientVisibility(ShowColorGradient visibility)
    {
        m_osdChanged = true;
        m_colorGradientVisibility = visibility;
    }
    bool consoleDebug() const { return m_consoleDebug; }
    bool trackStatistics() const { return m_trackStatistics; }
    void setTrackStatistics(bool on) { m_trackStatistics = on; }
    bool trackMemory() const { return m_trackMemory; }
    void setTrackMemory(bool on) { m_trackMemory = on; }
    bool liveCsvExport() const { return m_liveCsvExport; }
    void setLiveCsvExport(bool on) { m_liveCsvExport = on; }
    void setStoreStatisticsPerSubstep(bool on) { m_storeStatisticsPerSubstep = on; }

    /// Raised by display settings (a material's override colour) so that viewers redraw the object; viewers
    /// lower it once they have.
    bool isDisplayChanged() const { return m_displayChanged; }
    void setDisplayChanged(bool changed) { m_displayChanged = changed; }

    // Statistics.
    /// Marks the statistics as changed and the on-screen display as due for a refresh.
    void setStatisticsChanged();
    bool isStatisticsChanged() const { return m_statisticsChanged; }
    virtual bool providesStatistics() const;
    virtual bool clearStatisticsOnReset() const;
    virtual void prepareStatistics();
    virtual bool storeStatisticsPerSubstep() const;
    /// Seconds between the rows of the live CSV export.
    virtual double csvExportTimestep();
    /// The first and last time stamps of the statistics history; (largest float, its negative) when empty.
    virtual std::pair<double, double> getDataInterval() const;
    /// Adds "stats of <name>": the storage the statistics history reserves.
    Utility::MemoryConsumption memoryConsumption() const override;
    /// With "trackMemory" on, logs memoryConsumption() in megabytes into the memory statistic, once there is one.
    void writeMemoryStatistic();
    /// Clears the snapshot and the history; then marks the statistics as changed (`markChanged`) or not.
    void clearAllCachedStatistics(bool markChanged);
    /// Registers the memory statistic "Memory" on this object; classes register theirs after calling it.
    void registerStatistics() override;
    /// Registers the memory statistic `prefix` + "Memory" (granular, megabytes) on `target`'s statistics and
    /// keeps it as the one this object writes. A duplicate throws and leaves the kept statistic as it was.
    void registerStatistics(const std::string& prefix, Object* target);
    /// Appends prepareStatistics()'s fresh values: the snapshot statistics in name order. The history
    /// records exactly this list.
    virtual void getPersistentStatistics(std::vector<Statistic>& statistics);
    /// Empties every snapshot and clears the changed mark; called before a new scene state is computed.
    void clearStatisticsSnapshot();
    /// Also marks the statistics as changed.
    void clearStatisticData(const StatisticMetaInfo::Identifier& identifier) override;

    // Statistics history.
    /// "trackStatistics" on, and a simulation runs or the object gathers statistics in post-processing.
    bool statisticHistoryUpdateRequired(const SceneState& state) const;
    /// Appends one row at the state's time when one is due: in a single process the snapshot when something
    /// was logged since the last row; in MPI runs the master's row merged with every worker's values by
    /// reduction type, while workers send theirs.
    void updateStatisticsHistory(const SceneState& state);
    /// The recorded value at `time` (lower key or linear); `defaultValue` when there is none, before the
    /// first row or where no value was recorded; the last value after the last row.
    float loadStatistic(const StatisticMetaInfo::Identifier& identifier, float time, float defaultValue, bool lowerKey,
        bool quiet) const;
    /// As loadStatistic, but empty where loadStatistic gives the default (after the last row the last value).
    std::optional<float> loadStatisticNew(
        const StatisticMetaInfo::Identifier& identifier, float time, bool lowerKey) const;
    /// The linear value at `time` as the recorder gives it, the undefined value included.
    float getStatistic(
        const StatisticMetaInfo::Identifier& identifier, float time, float defaultValue, bool quiet) const;
    /// Reads the history file (false when it does not open) and announces its statistics that are not
    /// registered as pre-registered ones.
    virtual bool loadStatisticsHistory(const std::string& path);
    /// Extends or rewrites the history file when rows were added since the last save; with "liveCsvExport"
    /// also writes the CSV file of the visible statistics.
    void saveStatisticsHistory(const std::string& path, const std::string& csvPath);
    /// Only the history file, as every saved frame does: the CSV file is written whole, so it waits for the
    /// next saveStatisticsHistory.
    void saveStatisticsHistoryFile(const std::string& path);
    /// The CSV file of the visible statistics; resampled at csvExportTimestep() when asked. A file that cannot be
    /// written (a folder, a missing folder, a device or anything else but a regular file at the path, a full disk):
    /// critical message and FileIOException "Could not write statistics file <path> for <name>", the file at the
    /// path unchanged.
    void writeStatisticsToCSV(const QString& path, bool resample);
    bool isStatisticsHistoryUnsaved() const { return m_statisticsHistoryUnsaved; }
    /// The history in memory is the one its files hold (read back from them): nothing of it is written until it
    /// changes again.
    void markStatisticsHistorySaved()
    {
        m_statisticsHistoryUnsaved = false;
        m_statisticsCsvUnsaved = false;
    }
    /// The history in memory lost rows its files still hold (a crop): the next save writes its files anew.
    void markStatisticsHistoryChanged()
    {
        m_statisticsHistoryUnsaved = true;
        m_statisticsCsvUnsaved = true;
    }

    // Post-processing: around a replay of saved frames, on the objects that take part.
    virtual bool gathersStatsInPostprocessing() const;
    virtual bool isPostprocessor() const;
    virtual void preparePostprocessing(int firstFrame, int lastFrame);
    virtual void cancelPostprocessing();
    virtual void finishPostprocessing();

    virtual bool isMpiWorkerObject() const;
    virtual Object* getAssociatedMpiWorkerObject();

    /// Why the setter of `property` would refuse `value`, read from a stored file as `text`; empty when it takes
    /// it. The scene loader asks before it sets a stored value, so that a file's values pass the checks a script's
    /// setter passes: the base answers propertyValueRefusal (NaN, an infinity, a number outside the setting's
    /// range, a composite with a component that is not finite).
    virtual QString refusalOfStoredValue(const QString& property, const QString& text, const QVariant& value) const;

    /// Created by the scene itself; a static object's name cannot be changed.
    bool isStatic() const { return m_static; }
    void setStatic(bool isStatic);
    bool isListedInScene() const { return m_listedInScene; }
    void setListedInScene(bool listed) { m_listedInScene = listed; }
    bool dontSaveFrameData() const { return m_dontSaveFrameData; }
    void setDontSaveFrameData(bool dontSave);
    /// The factory that created the object (not owned); null for objects made without one.
    PluginFactory* factory() const { return m_factory; }
    /// Binds the object to the factory that made it; factories call it on every object they build.
    void setFactory(PluginFactory* factory) { m_factory = factory; }

    /// The longest object name, in characters.
    static constexpr int kMaxObjectNameLength = 220;
    /// The characters allowed in object names, as the inside of a regular-expression character class.
    static QString validObjectNameCharactersRegExp();
    /// One to 220 allowed characters up to the end of the text (no start anchor).
    static QString validObjectNameRegExp();
    /// The whole name matches validObjectNameRegExp() and is neither "." nor "..": object names become file
    /// and folder names.
    static bool isValidObjectName(const QString& name);
    /// Cuts `classes` (a chain from a most-derived class up to QObject) so that it starts with the most-derived
    /// class that `meta` is an instance of too.
    static void findSharedBaseClass(QList<const QMetaObject*>& classes, const QMetaObject* meta);
    /// Appends `meta` and its bases up to and including QObject.
    static void fillListRecursively(QList<const QMetaObject*>& classes, const QMetaObject* meta);
    static void moveQObjectToMainThread(QObject* object);

    using PropertyHolder::addPropertyGroups;
    void addProperties() override;
    void addPropertyGroups() override;

protected:
    std::uint32_t m_osdVisibilityFlags = 0;
    bool m_showStatistics = false;
    bool m_showTimings = false;
    PluginFactory* m_factory = nullptr;
    QMap<int, PropertyMetaInfo> m_propertyMetaInfos;
    QMap<QString, PropertyGroup> m_propertyGroups;
    bool m_consoleDebug = false;
    bool m_listedInScene = true;
    bool m_static = false;
    OsdPos m_osdPosition = OsdPos::Right;
    bool m_showDetailedStatsInOsd = false;
    std::int32_t m_osdRank = 0;
    bool m_statisticsChanged = false;
    bool m_displayChanged = false;
    bool m_dontSaveFrameData = false;
    bool m_statisticsHistoryUnsaved = false;
    bool m_statisticsCsvUnsaved = false;
    bool m_liveCsvExport = false;
    bool m_trackStatistics = true;
    bool m_trackMemory = false;
    bool m_storeStatisticsPerSubstep = true;
    /// The memory statistic, owned by the statistics base; null until the object registers it.
    StatisticRegisterItemBase* m_memoryStatisticItem = nullptr;
    ShowColorGradient m_colorGradientVisibility = ShowColorGradient::Dynamically;

private:
    /// False when `flag` is false or a group of the chain from `group` up is disabled.
    bool groupChainEnabled(bool flag, const QString& group) const;
    bool belongsToGroup(QString recordGroup, const QString& group, bool recursive) const;
    void setOsdVisibilityBit(std::uint32_t bit, bool on);
};

} // namespace Merix::Core
