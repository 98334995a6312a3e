#pragma once

#include "core/objects/visibility.h"

#include <QtCore/QMetaEnum>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Merix::Core::Properties {

/// The value set of an enumeration property: the Qt enumerator (keys, values and their order) and what
/// the object class says about its entries: which are disabled (not offered), display names, tool tips and
/// visibility levels. Entries are identified by their value; positions count enabled entries in the
/// enumerator's order, as the property editor and scripting offer them.
class EnumInfo
{
public:
    /// An invalid enumerator without entries.
    EnumInfo() = default;
    /// All entries enabled, nothing annotated.
    explicit EnumInfo(const QMetaEnum& metaEnum);

    bool isEnabled(int value) const;
    /// Standard for entries without a level.
    Visibility visibility(int value) const;
    /// UTF-8; empty for entries without one.
    std::string toolTip(int value) const;
    /// Position among all entries; -1 for a value that is not an entry.
    int index(int value) const;
    /// UTF-8: the display name when set, else the key name; empty for a value that is neither an entry nor
    /// named.
    std::string displayName(int value) const;

    void forEachEntry(const std::function<void(int)>& fn) const;
    void forEachEnabledEntry(const std::function<void(int)>& fn) const;
    int enabledSize() const;
    std::vector<int> enabledEntries() const;
    std::vector<std::string> enabledDisplayNames() const;
    /// Position of `value` among the enabled entries; std::domain_error when it is not one of them.
    int enabledIndex(int value) const;
    /// The value at `position` among the enabled entries; std::domain_error when there is none.
    int entryFromEnabledIndex(int position) const;

    // The changing operations return the value set, so that classes chain them (disable all, then enable).
    EnumInfo* enableAll();
    EnumInfo* disableAll();
    template <class E>
    EnumInfo* enable(E value)
    {
        m_DisabledEntries.erase(static_cast<int>(value));
        return this;
    }
    template <class E>
    EnumInfo* disable(E value)
    {
        m_DisabledEntries.insert(static_cast<int>(value));
        return this;
    }

    QMetaEnum m_MetaEnum;
    std::set<int> m_DisabledEntries;
    std::map<int, std::string> m_DisplayNames;
    std::map<int, std::string> m_ToolTips;
    std::map<int, Visibility> m_Visibilities;
};

} // namespace Merix::Core::Properties
