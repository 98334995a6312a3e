#pragma once

#include "core/utility/bvh/bvh.h"

#include <cstdint>

namespace Merix::Test {

/// A container of `m_count` anonymous elements that halves every range of more than `m_leafSize`.
struct HalvingContainer
{
    std::uint32_t numElements() const { return m_count; }
    std::uint32_t partitionData(Core::BVHNode* node, int numThreads)
    {
        m_maxThreads = numThreads > m_maxThreads ? numThreads : m_maxThreads;
        const std::uint32_t count = node->m_end - node->m_begin;
        return count <= m_leafSize ? node->m_begin : node->m_begin + count / 2;
    }

    std::uint32_t m_count = 0;
    std::uint32_t m_leafSize = 1;
    /// The most threads any split was granted.
    int m_maxThreads = 0;
};

using HalvingTree = Core::BVH<HalvingContainer, Core::BVHNode>;

} // namespace Merix::Test
