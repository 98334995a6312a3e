#pragma once

#include "core/utility/version.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace Merix::Core {

/// A named block of key/value data saved with the scene file; its name is its key in the scene's registry.
class SaveLoadData
{
public:
    SaveLoadData(const QString& name, const Version& version);
    virtual ~SaveLoadData();
    SaveLoadData(const SaveLoadData&) = delete;
    SaveLoadData& operator=(const SaveLoadData&) = delete;

    const QString& name() const { return m_name; }
    const Version& version() const { return m_version; }
    void setVersion(const Version& version) { m_version = version; }

    virtual QStringList keys() const = 0;
    /// An invalid QVariant for an absent key.
    virtual QVariant value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;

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
    QStringList keys() const override { return m_values.keys(); }
    QVariant value(const QString& key) const override { return m_values.value(key); }
    void setValue(const QString& key, const QVariant& value) override { m_values.insert(key, value); }

private:
    QMap<QString, QVariant> m_values;
};

} // namespace Merix::Core
