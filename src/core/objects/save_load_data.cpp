#include "core/objects/save_load_data.h"

#include "core/objects/variant_ids.h"
#include "core/utility/color32.h"
#include "core/utility/file_path.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QObject>
#include <QtCore/QSize>

#include <optional>

namespace Merix::Core {

namespace {

bool isIdentityProperty(const char* name)
{
    return qstrcmp(name, "objectName") == 0 || qstrcmp(name, "uniqueID") == 0;
}

/// The property of that name when it may be stored in and read from a block.
std::optional<QMetaProperty> blockProperty(const QObject* object, const QString& key)
{
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfProperty(key.toUtf8().constData());
    if (index < 0)
        return std::nullopt;
    const QMetaProperty property = meta->property(index);
    if (!property.isReadable() || !property.isWritable() || !property.isStored() || isIdentityProperty(property.name()))
        return std::nullopt;
    return property;
}

bool isType(const QMetaProperty& property, std::int32_t id)
{
    return id != 0 && property.userType() == id;
}

/// "<width>:<height>" with empty parts dropped; none when not exactly two parts remain.
std::optional<QSize> sizeFromText(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return std::nullopt;
    return QSize(parts[0].toInt(), parts[1].toInt());
}

QVariant colorFromText(const QVariant& value)
{
    return QVariant::fromValue(Color32::fromString(value.toString().toStdString()));
}

QVariant filePathFromText(const QVariant& value)
{
    return QVariant::fromValue(FilePath(value.toString()));
}

} // namespace

SaveLoadData::SaveLoadData(const QString& name, const Version& version)
    : m_name(name)
    , m_version(version)
{ }

SaveLoadData::~SaveLoadData() = default;

void SaveLoadData::copyValuesToProperties(QObject* object) const
{
    const VariantIds& ids = *VariantIds::Instance();
    for (const QString& key : getKeys()) {
        const std::optional<QMetaProperty> property = blockProperty(object, key);
        if (!property)
            continue;
        const QVariant value = getValue(key);
        if (property->isEnumType())
            property->write(object, QVariant(value.toInt()));
        else if (isType(*property, ids.m_Color32))
            property->write(object, colorFromText(value));
        else if (isType(*property, ids.m_FilePath))
            property->write(object, filePathFromText(value));
        else if (property->type() == QVariant::Size) {
            if (const std::optional<QSize> size = sizeFromText(value.toString()))
                property->write(object, *size);
        } else
            property->write(object, value);
    }
}

QObjectSaveLoadData::QObjectSaveLoadData(const QString& name, QObject* object, const Version& version)
    : SaveLoadData(name, version)
    , m_object(object)
{ }

QStringList QObjectSaveLoadData::getKeys() const
{
    QStringList keys;
    const QMetaObject* meta = m_object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.isReadable() && property.isWritable() && property.isStored()
            && !isIdentityProperty(property.name()) && meta->indexOfProperty(property.name()) == i)
            keys.append(QString::fromUtf8(property.name()));
    }
    return keys;
}

QVariant QObjectSaveLoadData::getValue(const QString& key) const
{
    const QMetaObject* meta = m_object->metaObject();
    const int index = meta->indexOfProperty(key.toUtf8().constData());
    if (index < 0) {
        qCritical().nospace() << "JXQObjectSaveLoadData::getValue: No value for given key " << key;
        return {};
    }
    const QMetaProperty property = meta->property(index);
    const QVariant value = property.read(m_object);
    // Qt's text of an enumeration is its key, which the reading side (copyValuesToProperties) takes as 0.
    if (property.isEnumType())
        return QVariant(value.toInt());
    if (isType(property, VariantIds::Instance()->m_Color32)) {
        QVariant color = value;
        const Color32 rgb = color.convert(VariantIds::Instance()->m_Color32) ? color.value<Color32>() : Color32();
        return QString::fromStdString(rgb.toString(false));
    }
    return value;
}

void QObjectSaveLoadData::setKeyValue(const QString& key, const QVariant& value)
{
    const QMetaObject* meta = m_object->metaObject();
    const int index = meta->indexOfProperty(key.toUtf8().constData());
    if (index < 0) {
        qCritical().nospace() << "JXQObjectSaveLoadData::setKeyValue: No slot for given key " << key;
        return;
    }
    const QMetaProperty property = meta->property(index);
    const VariantIds& ids = *VariantIds::Instance();
    if (isType(property, ids.m_Color32))
        property.write(m_object, colorFromText(value));
    else if (isType(property, ids.m_FilePath))
        property.write(m_object, filePathFromText(value));
    else if (property.type() == QVariant::Size) {
        const std::optional<QSize> size = sizeFromText(value.toString());
        property.write(m_object, size ? QVariant(*size) : value);
    } else
        property.write(m_object, value);
}

} // namespace Merix::Core
