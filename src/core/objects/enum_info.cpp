#include "core/objects/enum_info.h"

#include <algorithm>
#include <stdexcept>

namespace Merix::Core::Properties {

namespace {

std::string enumeratorName(const QMetaEnum& metaEnum)
{
    return metaEnum.name() != nullptr ? std::string(metaEnum.name()) : std::string();
}

} // namespace

EnumInfo::EnumInfo(const QMetaEnum& metaEnum)
    : m_MetaEnum(metaEnum)
{ }

bool EnumInfo::isEnabled(int value) const
{
    return m_DisabledEntries.empty() || !m_DisabledEntries.contains(value);
}

Visibility EnumInfo::visibility(int value) const
{
    const auto entry = m_Visibilities.find(value);
    return entry == m_Visibilities.end() ? Visibility::Standard : entry->second;
}

std::string EnumInfo::toolTip(int value) const
{
    const auto entry = m_ToolTips.find(value);
    return entry == m_ToolTips.end() ? std::string() : entry->second;
}

int EnumInfo::index(int value) const
{
    for (int i = 0; i < m_MetaEnum.keyCount(); ++i)
        if (m_MetaEnum.value(i) == value)
            return i;
    return -1;
}

std::string EnumInfo::displayName(int value) const
{
    const auto entry = m_DisplayNames.find(value);
    if (entry != m_DisplayNames.end())
        return entry->second;
    const char* key = m_MetaEnum.key(index(value));
    return key != nullptr ? std::string(key) : std::string();
}

void EnumInfo::forEachEntry(const std::function<void(int)>& fn) const
{
    for (int i = 0; i < m_MetaEnum.keyCount(); ++i)
        fn(m_MetaEnum.value(i));
}

void EnumInfo::forEachEnabledEntry(const std::function<void(int)>& fn) const
{
    for (int i = 0; i < m_MetaEnum.keyCount(); ++i) {
        const int value = m_MetaEnum.value(i);
        if (isEnabled(value))
            fn(value);
    }
}

int EnumInfo::enabledSize() const
{
    int count = 0;
    for (int i = 0; i < m_MetaEnum.keyCount(); ++i)
        count += isEnabled(m_MetaEnum.value(i)) ? 1 : 0;
    return count;
}

std::vector<int> EnumInfo::enabledEntries() const
{
    std::vector<int> entries;
    entries.reserve(std::max(m_MetaEnum.keyCount(), 0));
    forEachEnabledEntry([&entries](int value) { entries.push_back(value); });
    return entries;
}

std::vector<std::string> EnumInfo::enabledDisplayNames() const
{
    std::vector<std::string> names;
    names.reserve(std::max(m_MetaEnum.keyCount(), 0));
    forEachEnabledEntry([this, &names](int value) { names.push_back(displayName(value)); });
    return names;
}

int EnumInfo::enabledIndex(int value) const
{
    int position = 0;
    for (int i = 0; i < m_MetaEnum.keyCount(); ++i) {
        const int entry = m_MetaEnum.value(i);
        if (!isEnabled(entry))
            continue;
        if (entry == value)
            return position;
        ++position;
    }
    throw std::domain_error(
        "Enum entry \"" + std::to_string(value) + "\" not found for type " + enumeratorName(m_MetaEnum));
}

int EnumInfo::entryFromEnabledIndex(int position) const
{
    if (position >= 0) {
        int current = 0;
        for (int i = 0; i < m_MetaEnum.keyCount(); ++i) {
            const int entry = m_MetaEnum.value(i);
            if (!isEnabled(entry))
                continue;
            if (current == position)
                return entry;
            ++current;
        }
    }
    throw std::domain_error("Index \"" + std::to_string(position) + "\" exceeds the number of visible entries for type "
        + enumeratorName(m_MetaEnum));
}

EnumInfo* EnumInfo::enableAll()
{
    m_DisabledEntries.clear();
    return this;
}

EnumInfo* EnumInfo::disableAll()
{
    for (int i = 0; i < m_MetaEnum.keyCount(); ++i)
        m_DisabledEntries.insert(m_MetaEnum.value(i));
    return this;
}

} // namespace Merix::Core::Properties
