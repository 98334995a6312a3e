#pragma once

#include "core/utility/host_build_check.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace Merix::Core {

/// Names one column across the particle sets of one group: the group ("Fluids") and the column within
/// each of its sets ("Velocity"). The key of the particle world state's neighbour-data table.
struct BufferGroup
{
    BufferGroup() = default;
    BufferGroup(std::string groupName, std::string bufferName)
        : m_groupName(std::move(groupName))
        , m_bufferName(std::move(bufferName))
    { }

    /// "<group>: <buffer>", the form the logs show.
    std::string text() const { return m_groupName + ": " + m_bufferName; }

    friend bool operator==(const BufferGroup& a, const BufferGroup& b)
    {
        return a.m_groupName == b.m_groupName && a.m_bufferName == b.m_bufferName;
    }

    std::string m_groupName;
    std::string m_bufferName;
};

/// The hash of text(), computed over the two names and the separator in place: table lookups build no text.
struct BufferGroupHash
{
    std::size_t operator()(const BufferGroup& group) const noexcept
    {
        // 64-bit FNV-1a.
        std::uint64_t hash = 14695981039346656037ull;
        const auto feed = [&hash](std::string_view bytes) {
            for (const char byte : bytes) {
                hash ^= static_cast<unsigned char>(byte);
                hash *= 1099511628211ull;
            }
        };
        feed(group.m_groupName);
        feed(": ");
        feed(group.m_bufferName);
        return static_cast<std::size_t>(hash);
    }
};

} // namespace Merix::Core

template <>
struct std::hash<Merix::Core::BufferGroup> : Merix::Core::BufferGroupHash
{ };
