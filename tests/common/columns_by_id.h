#pragma once

#include "core/buffers/buffer_set.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

namespace Merix::Test {

/// The bytes of every enabled column of plain numbers (floats, integers, vectors, matrices) of `set`, item by item in
/// the order of the particle IDs, by column name: two runs that give the same particles compare equal whatever order
/// their frames keep.
inline std::map<std::string, std::string> plainColumnsById(const Core::BufferSet& set)
{
    const auto* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    std::vector<std::size_t> order(set.numItems());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [ids](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    const std::type_index plain[] = { typeid(float), typeid(double), typeid(std::uint8_t), typeid(std::uint16_t),
        typeid(std::int32_t), typeid(std::uint32_t), typeid(std::int64_t), typeid(std::uint64_t),
        typeid(Math::vec3f), typeid(Math::vec3d), typeid(Math::matrix33f) };
    std::map<std::string, std::string> columns;
    for (const auto& buffer : set.buffers()) {
        if (!buffer->isEnabled()
            || std::find(std::begin(plain), std::end(plain), buffer->typeIndex()) == std::end(plain))
            continue;
        const auto* bytes = static_cast<const char*>(buffer->data());
        std::string& column = columns[buffer->name()];
        for (const std::size_t i : order)
            column.append(bytes + i * buffer->itemSize(), buffer->itemSize());
    }
    return columns;
}

} // namespace Merix::Test
