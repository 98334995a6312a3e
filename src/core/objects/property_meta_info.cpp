#include "core/objects/property_meta_info.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace Merix::Core {

PropertyMetaInfo::PropertyMetaInfo()
    : m_ValidatorFunc([] { return true; })
    , m_GroupEnabledFunc([](bool, const QString&) { return true; })
{ }

PropertyMetaInfo::PropertyMetaInfo(const QString& displayName, const QString& group, const QString& description,
    bool advanced, bool keyable, bool showInPropertyEditor, bool extraFlag)
    : PropertyMetaInfo()
{
    m_DisplayName = displayName;
    m_Group = group;
    m_Description = description;
    m_Visibility = advanced ? Visibility::Advanced : Visibility::Standard;
    m_Keyable = keyable;
    m_ShowInPropertyEditor = showInPropertyEditor;
    m_ExtraFlag = extraFlag;
}

const QString& PropertyMetaInfo::merixpyName() const
{
    return m_MerixpyName.isEmpty() ? m_DisplayName : m_MerixpyName;
}

void PropertyMetaInfo::deleteMerixpyName(PropertyMetaInfo* info)
{
    info->m_MerixpyName = QString();
}

bool PropertyMetaInfo::isWritable() const
{
    return m_GroupEnabledFunc(m_Writable, m_Group);
}

bool PropertyMetaInfo::keyable() const
{
    if (!m_GroupEnabledFunc(m_Keyable, m_Group))
        return false;
    if (m_KeyframeFilter && !m_KeyframeFilter())
        return false;
    return m_VisibleFunc ? m_VisibleFunc() : true;
}

bool PropertyMetaInfo::exposeToPython() const
{
    if (!m_ExposeToPython)
        return false;
    if (!m_GroupEnabledFunc(true, m_Group))
        return false;
    if (m_ShowInPropertyEditor && (!m_VisibleFunc || m_VisibleFunc()))
        return true;
    return m_ForceExposeToPython;
}

QString PropertyMetaInfo::validatorResponse() const
{
    if (!m_ValidatorResponse.isEmpty())
        return m_ValidatorResponse;
    return QStringLiteral("The value to be set for property '%1' is invalid.").arg(m_DisplayName);
}

void PropertyMetaInfo::ensureMerixpyUniqueness(QMap<int, PropertyMetaInfo>& infos)
{
    std::unordered_map<std::string, std::vector<PropertyMetaInfo*>> byDisplayName;
    for (PropertyMetaInfo& info : infos) {
        if (info.m_DisplayName != info.merixpyName())
            throwCritical<std::runtime_error>("Property with displayText '" + info.m_DisplayName.toStdString()
                + "' already has a differing MerixPy name. The MerixPy name should not be set before.");
        auto& carriers = byDisplayName[info.m_DisplayName.toStdString()];
        for (const PropertyMetaInfo* carrier : carriers)
            if (carrier->m_Group == info.m_Group)
                throwCritical<std::runtime_error>("Property with displayText '" + info.m_DisplayName.toStdString()
                    + "' exists more than once in the same group.");
        carriers.push_back(&info);
    }
    for (auto& [displayName, carriers] : byDisplayName) {
        if (carriers.size() < 2)
            continue;
        std::size_t standard = 0;
        for (const PropertyMetaInfo* carrier : carriers)
            standard += carrier->m_Visibility != Visibility::Advanced ? 1 : 0;
        for (PropertyMetaInfo* carrier : carriers)
            if (standard != 1 || carrier->m_Visibility == Visibility::Advanced)
                carrier->m_MerixpyName = carrier->m_Group + QStringLiteral("::") + carrier->m_DisplayName;
    }
}

} // namespace Merix::Core
