#pragma once

#include "core/persistence/saving_plugin.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>

class QMetaProperty;
class QObject;
class QVariant;
class QXmlStreamWriter;

namespace Merix::Core {

class Node;
class SaveLoadData;
class Version;

/// The built-in saving plug-in: writes a whole scene into one ".mxscene" XML file. The file is written
/// through a temporary file in the same folder that replaces the old file only once it is complete, so a
/// crash, a full disk or any write error leaves the previous file as it was.
class SceneSaver : public SavingPlugin
{
public:
    SceneSaver();
    ~SceneSaver() override;

    QString pluginName() const override;
    Version pluginVersion() const override;
    QString pluginVendor() const override;
    QString pluginHelp() const override;
    QString fileEnding() const override;
    QString fileTypeName() const override;

    /// writeXmlSceneFile, then reset().
    bool saveScene(const QString& path, Scene* scene) override;
    QString failure() const override { return m_failure; }
    /// Calls every node's pre-save callback, then writes the file. Every failure (a block name that is no XML
    /// name, the file not opened, a write error, the final replace) is a critical message and false, with the
    /// old file unchanged.
    bool writeXmlSceneFile(const QString& path, Scene* scene);
    /// Forgets the scene; the skipped property names are "objectName", "uniqueID" and "frameInfo".
    void reset();

    /// Writes `value` of `property` as attributes of the element open in `writer`: "val" with its atomic text
    /// (an empty text included), a size as "width" and "height", else one attribute per component of the
    /// property's composite type ("x", "y", "z" ...), with 6 significant digits. A value of another type is
    /// converted to the property's type first; when Qt cannot convert it the components are the type's zero
    /// (quaternions the identity, a frame range -1, 0, 0). Returns false for types with no form (4x4
    /// matrices), which get no attribute.
    static bool writeQVariantToXML(QXmlStreamWriter& writer, const QVariant& value, const QMetaProperty& property);
    /// One attribute per component of the program's composite type `type` ("x", "y", "z" ..., "r", "g", "b",
    /// "a", "first", "last", "complete"), floating-point ones with 6 significant digits; the value is converted
    /// to the type first (the type's zero when Qt cannot). False for a type without component form.
    static bool writeComponentsOfType(QXmlStreamWriter& writer, const QVariant& value, int type);
    /// The "data" text of a block value: a size as "<width>:<height>", a file path by its path, a colour as
    /// "#rrggbbaa", other types of the program as "", anything else by Qt's text conversion.
    static QString saveLoadDataText(const QVariant& value);
    /// Whether `name` can stand as an element name in the file (an XML name without namespace prefix).
    static bool isValidElementName(const QString& name);

private:
    void invokeObjectSaveCallback();
    bool checkBlockNames() const;
    void writeCore();
    void writeObjects();
    void writeSlots();
    void writeConnections();
    void writeProperties();
    void writeObjectProperties(const QObject* object);
    void writeKeyframes();
    void writeNodeKeyframes(const Node* node);
    void writeStatisticsUserData();
    void writeNodeStatisticsUserData(const Node* node);
    void writeCoreAdditionalData();
    void writeUiAdditionalData();
    void writeSingleSaveLoadData(const SaveLoadData& block);

    std::unique_ptr<QXmlStreamWriter> m_writer;
    /// Why the last save failed.
    QString m_failure;
    Scene* m_scene = nullptr;
    QSet<QString> m_skippedPropertyNames;
};

} // namespace Merix::Core
