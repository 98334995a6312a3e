#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

namespace Merix::Core {

class Object;
class PropertyMetaInfo;

/// Registers properties and property groups into an owning object. An object is its own holder with an
/// empty prefix; parts of an object (solver settings, components) are holders of their owner, and put their
/// prefix in front of the names of the properties they register as prefixed, so that one such class can
/// serve several owners and several instances can live in one owner.
class PropertyHolder
{
public:
    PropertyHolder(Object* owner, const QString& prefix)
        : m_owner(owner)
        , m_prefix(prefix)
    { }
    PropertyHolder(const PropertyHolder&) = delete;
    PropertyHolder& operator=(const PropertyHolder&) = delete;
    virtual ~PropertyHolder();

    virtual void addProperties() = 0;
    /// Registers the holder's groups below `parentGroup`; nothing by default.
    virtual void addPropertyGroups(const QString& parentGroup);
    /// Registers the holder's groups at the top level.
    virtual void addPropertyGroups();
    /// Shows, hides, enables or disables the properties by their current values; nothing by default.
    virtual void enableDisableProperties();
    virtual bool exposedToPython() const;

    QString prefixedPropertyName(QString name) const;

    // The owner's registration, with the name as given.
    PropertyMetaInfo* addProperty(const QString& name, const QString& displayName, const QString& group,
        const QString& description, bool keyable);
    PropertyMetaInfo* addProperty(const QString& name, const PropertyMetaInfo& info);
    // The owner's registration, with the name prefixed; the owner's class declares the prefixed property.
    PropertyMetaInfo* addPrefixedProperty(const QString& name, const QString& displayName, const QString& group,
        const QString& description, bool keyable);
    PropertyMetaInfo* addPrefixedProperty(const QString& name, const PropertyMetaInfo& info);

    void addTopLevelGroup(const QString& name, bool expanded);
    void addChildGroup(const QString& name, const QString& parent, bool expanded);
    /// A collapsed child group.
    void addPropertyGroup(const QString& name, const QString& parent);
    void setPropertyGroupEnabled(const QString& name, bool enabled);
    void enableDisablePropertyGroup(const QString& name, bool enabled);
    /// Shows or hides the owner's property `name` (not prefixed), in the keyframe editor too when asked.
    void enableDisableProperty(const QString& name, bool enable, bool alsoKeyframeEditor);
    void setShowInPropertyEditor(const char* name, bool show);
    PropertyMetaInfo* propertyMetaInfo(const QString& name);

protected:
    Object* m_owner;
    QString m_prefix;
};

} // namespace Merix::Core
