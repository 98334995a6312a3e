#pragma once

#include "core/objects/enum_info.h"
#include "core/objects/keyframe_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/visibility.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

namespace Merix::Core {

/// What Qt's meta-object system does not know about a property: how it is shown, grouped, explained,
/// limited, keyframed and named for scripts. A value type; an object keeps one per registered property.
class PropertyMetaInfo
{
public:
    /// Combines a flag with the enabled state of a property group chain.
    using GroupEnabledFunction = std::function<bool(bool flag, const QString& group)>;

    PropertyMetaInfo();
    PropertyMetaInfo(const QString& displayName, const QString& group, const QString& description, bool advanced,
        bool keyable, bool showInPropertyEditor, bool extraFlag);

    /// The scripting name when set, else the display name.
    const QString& merixpyName() const;
    /// Lets the scripting name fall back to the display name.
    static void deleteMerixpyName(PropertyMetaInfo* info);

    // The three predicates consult the group-enabled function, which objects install (a record always has one).
    bool isWritable() const;
    /// Keyable while the group chain is enabled, and while the visibility function (when set) agrees.
    bool keyable() const;
    bool exposeToPython() const;
    /// The property takes step keys only and is never smoothed.
    bool onlyStepKeys() const { return m_ExtraFlag; }
    /// The text shown when the validator refuses a value: the own text, else a standard one.
    QString validatorResponse() const;

    /// Gives the records of one object unique scripting names: display names that occur in several groups
    /// are prefixed with their group ("Group::name"), except the single standard one among advanced ones.
    /// A scripting name set beforehand, or a display name twice in one group, is refused (critical message
    /// and std::runtime_error); the names are then left as they were.
    static void ensureMerixpyUniqueness(QMap<int, PropertyMetaInfo>& infos);

    QString m_DisplayName;
    QString m_MerixpyName;
    QString m_Group;
    QString m_Description;
    QVariant m_DefaultValue;
    Properties::QuantityInfo m_QuantityInfo;
    Properties::EnumInfo m_EnumInfo;
    Visibility m_Visibility = Visibility::Standard;
    bool m_Writable = true;
    bool m_ShowInPropertyEditor = true;
    bool m_ForceExposeToPython = false;
    /// Cleared for properties that scripts must not see even while the editor shows them.
    bool m_ExposeToPython = true;
    QString m_ValidatorResponse;
    std::function<bool()> m_ValidatorFunc;
    GroupEnabledFunction m_GroupEnabledFunc;
    bool m_Keyable = false;
    bool m_ExtraFlag = false;
    Properties::KeyframeInfo m_KeyframeInfo;
    std::function<bool()> m_VisibleFunc;
    /// Where set, keyframes are allowed only while it returns true (finer levels of a refinement chain follow
    /// the coarsest one).
    std::function<bool()> m_KeyframeFilter;
};

} // namespace Merix::Core
