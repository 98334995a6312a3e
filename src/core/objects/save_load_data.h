#pragma once

#include "core/utility/version.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

class QObject;

namespace Merix::Core {

/// A named block of key/value data saved with the scene file; its name is its key in the scene's registry and
/// its element name in the file.
class SaveLoadData
{
public:
    SaveLoadData(const QString& name, const Version& version);
    virtual ~SaveLoadData();
    SaveLoadData(const SaveLoadData&) = delete;
    SaveLoadData& operator=(const SaveLoadData&) = delete;

    const QString& name() const { return m_name; }
    /// The version of the scene file the block was read from; unset for a block made by code.
    const Version& version() const { return m_version; }
    void setVersion(const Version& version) { m_version = version; }

    /// In the order in which they are written.
    virtual QStringList getKeys() const = 0;
    /// An invalid QVariant for an absent key.
    virtual QVariant getValue(const QString& key) const = 0;
    virtual void setKeyValue(const QString& key, const QVariant& value) = 0;

    /// Writes the block's values into the properties of the same names: enumerations from the value's integer,
    /// colours from "#rrggbb[aa]", file paths from their text, sizes from "<width>:<height>" (another text
    /// leaves the size alone), anything else as it is. The keys come from a file, so only writable, stored
    /// properties are written, never "objectName" or "uniqueID"; other keys are skipped silently.
    void copyValuesToProperties(QObject* object) const;

private:
    QString m_name;
    Version m_version;
};

/// The plain block: a map from key to value.
class QVariantSaveLoadData : public SaveLoadData
{
public:
    using SaveLoadData::SaveLoadData;

    /// In ascending key order.
    QStringList getKeys() const override { return m_values.keys(); }
    QVariant getValue(const QString& key) const override { return m_values.value(key); }
    /// Replaces a value stored under the same key; no conversion.
    void setKeyValue(const QString& key, const QVariant& value) override { m_values.insert(key, value); }

private:
    QMap<QString, QVariant> m_values;
};

/// A block over the stored properties of a live object, so that a save writes the object's current values.
/// The block does not own the object, which must outlive it.
class QObjectSaveLoadData : public SaveLoadData
{
public:
    QObjectSaveLoadData(const QString& name, QObject* object, const Version& version = Version());

    /// The readable, writable, stored properties in index order, without "objectName" and "uniqueID".
    QStringList getKeys() const override;
    /// The property's value; a colour as "#rrggbb". An unknown key gives an invalid QVariant and the critical
    /// message "JXQObjectSaveLoadData::getValue: No value for given key " with the key.
    QVariant getValue(const QString& key) const override;
    /// Writes the property, a colour read from its text, a file path from its text, a size from
    /// "<width>:<height>". An unknown key writes nothing ("JXQObjectSaveLoadData::setKeyValue: No slot for given
    /// key " with the key).
    void setKeyValue(const QString& key, const QVariant& value) override;

    QObject* object() const { return m_object; }

private:
    QObject* m_object;
};

} // namespace Merix::Core
