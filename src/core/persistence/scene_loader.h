#pragma once

#include "core/objects/xml_reader_helper.h"
#include "core/persistence/loading_plugin.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"

#include <QtCore/QFile>
#include <QtCore/QMetaProperty>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QXmlStreamAttributes>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Merix::Core {

class ConnectionSlotInterface;
class SaveLoadData;

/// The loading plug-in of the XML scene file ("mxscene"). It reads the object list first and then the other
/// sections in the file's order, so that the order of the sections does not matter. It reads the whole document before
/// it decides: a critical error anywhere refuses the file, and only a file read without one reaches the scene. The
/// objects it makes are entered into the scene after the document was read; when the file is refused they are destroyed
/// again, so a refused file leaves no object behind.
class SceneLoader : public LoadingPlugin
{
public:
    SceneLoader();
    ~SceneLoader() override;

    /// A value of the property as the loader's messages show it: composites as "(1, 1, 1)", other values in
    /// their stored text.
    static QString valueText(const QMetaProperty& property, const QVariant& value);

    QString pluginName() const override;
    Version pluginVersion() const override;
    QString pluginVendor() const override;
    QString pluginHelp() const override;
    /// Exactly "mxscene".
    bool fileEndingSupported(const QString& suffix) const override;
    /// Reads the file, writes the version found in it into `version` (also when the file is refused) and
    /// resets the loader. Exceptions of the readers pass through after the objects made so far are destroyed.
    int loadSceneFile(const QString& path, Scene* scene, Version* version, ProgressInterface* progress) override;

    /// The attribute as an unsigned 32-bit decimal number; none when it is missing, empty, not a number or out
    /// of range.
    static std::optional<std::uint32_t> getObjectUid(const QXmlStreamAttributes& attributes, const QString& name);
    /// The "version" attribute; 0.0.0 when it is missing. A text that is no version throws.
    Version getSceneVersion(const QXmlStreamAttributes& attributes) const;

private:
    struct StatisticUserUnit
    {
        Object* object;
        StatisticMetaInfo::Identifier identifier;
        Units::Unit unit;
    };
    /// One block element of "additional_data", applied to the scene once the document was accepted.
    struct PendingBlock
    {
        bool core;
        QString name;
        std::vector<std::pair<QString, QString>> values;
    };

    int loadXmlSceneFile(const QString& path, Scene* scene, ProgressInterface* progress);
    void readSceneXml(bool* ok, ProgressInterface* progress);
    void readCore(ProgressInterface* progress);
    void readObjects();
    void readProperties();
    void readPropertyValues(Object* target, QSet<QString>& storedNames);
    /// Why a stored text that does not read as the property's type is refused; empty for types whose texts
    /// go to the older files' converters and the general warning.
    static QString unreadableTextCause(const QMetaProperty& property);
    /// The stored value of the current "property" element for messages: its "val" text in quotes, or its
    /// components as "(x=1, y=, z=3)".
    QString storedText(const QMetaProperty& property) const;

    void readDynamicSlots();
    void readDynamicSlotsForNode(Node* node);
    /// The objects at the two ends of the "connect" element of `section` at which the reader stands (null
    /// where the file made none); none after a critical error for another element or a uid that is no number.
    std::optional<std::pair<Node*, Node*>> connectEnds(const char* section);
    void readConnections();
    void readPropertyConnections();
    void readKeyframes();
    void readStatisticsUserData();
    void readStatisticsUserDataValues(Object* object);
    void setUserDataForRegisteredStatistics();
    void readAdditionalData(bool core);
    void readAdditionalDataValues(PendingBlock& block);
    void applyAdditionalData();
    void runSceneUpgrades();
    void addObjectsToScene();
    /// Destroys the objects this load made that are not yet part of the scene.
    void discardCreatedObjects();
    void reset();

    /// Links output `a` and input `b` when both exist and have room for each other; a refusal that the next
    /// save would make permanent is a level-1 warning naming both ends.
    void connectLoadedSlots(ConnectionSlotInterface* a, ConnectionSlotInterface* b, const Node* from,
        const QString& fromSlot, const Node* to, const QString& toSlot);
    Node* objectByUid(std::uint32_t uid) const;
    QString attribute(const char* name) const;
    QString currentName() const;
    QString mapPropertyName(const QString& name, const Object* object) const;
    void checkFilePath(const Object* target, const QString& propertyName, const QVariant& value);
    /// The critical error of a uid attribute that is no unsigned 32-bit number, naming its text and element.
    void criticalUid(const char* attributeName);
    /// Puts a stored simulation or playback range whose start does not lie before its end back to `before`
    /// (simulation start and end, playback start and end before the scene's block) and names it.
    void checkStoredTimeRanges(const std::array<TimeDuration, 4>& before);

    XMLReaderHelper m_reader { false };
    QFile m_file;
    std::map<std::uint32_t, Node*> m_objectsByUid;
    /// Objects made by this load that the scene does not hold yet.
    std::unordered_set<Node*> m_createdObjects;
    /// The objects whose block of settings this load has read.
    std::unordered_set<const Object*> m_propertyTargets;
    /// The names of the objects this load created.
    QSet<QString> m_loadedNames;
    enum class ReadingPass { Objects, Others };
    ReadingPass m_pass = ReadingPass::Objects;
    std::vector<StatisticUserUnit> m_statisticUserUnits;
    std::vector<PendingBlock> m_pendingBlocks;
};

} // namespace Merix::Core
