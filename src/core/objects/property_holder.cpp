#include "core/objects/property_holder.h"

#include "core/objects/object.h"

namespace Merix::Core {

PropertyHolder::~PropertyHolder() = default;

void PropertyHolder::addPropertyGroups(const QString&) { }

void PropertyHolder::addPropertyGroups()
{
    addPropertyGroups(QString(""));
}

void PropertyHolder::enableDisableProperties() { }

bool PropertyHolder::exposedToPython() const
{
    return true;
}

QString PropertyHolder::prefixedPropertyName(QString name) const
{
    return m_prefix + name;
}

PropertyMetaInfo* PropertyHolder::addProperty(
    const QString& name, const QString& displayName, const QString& group, const QString& description, bool keyable)
{
    return m_owner->addProperty(name, displayName, group, description, keyable);
}

PropertyMetaInfo* PropertyHolder::addProperty(const QString& name, const PropertyMetaInfo& info)
{
    return m_owner->addProperty(name, info);
}

PropertyMetaInfo* PropertyHolder::addPrefixedProperty(
    const QString& name, const QString& displayName, const QString& group, const QString& description, bool keyable)
{
    return m_owner->addProperty(prefixedPropertyName(name), displayName, group, description, keyable);
}

PropertyMetaInfo* PropertyHolder::addPrefixedProperty(const QString& name, const PropertyMetaInfo& info)
{
    return m_owner->addProperty(prefixedPropertyName(name), info);
}

void PropertyHolder::addTopLevelGroup(const QString& name, bool expanded)
{
    m_owner->addTopLevelGroup(name, expanded);
}

void PropertyHolder::addChildGroup(const QString& name, const QString& parent, bool expanded)
{
    m_owner->addChildGroup(name, parent, expanded);
}

void PropertyHolder::addPropertyGroup(const QString& name, const QString& parent)
{
    m_owner->addChildGroup(name, parent, false);
}

void PropertyHolder::setPropertyGroupEnabled(const QString& name, bool enabled)
{
    m_owner->setPropertyGroupEnabled(name, enabled);
}

void PropertyHolder::enableDisablePropertyGroup(const QString& name, bool enabled)
{
    m_owner->setPropertyGroupEnabled(name, enabled);
}

void PropertyHolder::enableDisableProperty(const QString& name, bool enable, bool alsoKeyframeEditor)
{
    const QByteArray utf8 = name.toUtf8();
    if (alsoKeyframeEditor)
        m_owner->setShowInPropertyAndKeyframeEditor(utf8.constData(), enable);
    else
        m_owner->setShowInPropertyEditor(utf8.constData(), enable);
}

void PropertyHolder::setShowInPropertyEditor(const char* name, bool show)
{
    m_owner->setShowInPropertyEditor(name, show);
}

PropertyMetaInfo* PropertyHolder::propertyMetaInfo(const QString& name)
{
    return m_owner->propertyMetaInfo(name);
}

} // namespace Merix::Core
