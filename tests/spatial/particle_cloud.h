#pragma once

// Particle sets for the tree tests: positions sorted along the Morton curve in a buffer set, with the keys
// in element order, attached to a particle container as the collider will attach its fluids.

#include "core/buffers/buffer_set.h"
#include "core/parallel/id_pair64.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace Merix::Test {

/// Bit b of each axis' cell index goes to key bit 3b + axis; cells counted from -10 on every axis.
inline std::uint64_t mortonKey(const Math::vec3f& p, float cellSize)
{
    std::uint64_t key = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const auto cell = static_cast<std::uint64_t>(std::floor((p[axis] + 10.0f) / cellSize)) & 0xFFFFF;
        for (int bit = 0; bit < 20; ++bit)
            key |= ((cell >> bit) & 1u) << (3 * bit + axis);
    }
    return key;
}

inline std::vector<Math::vec3f> randomPositions(std::size_t count, unsigned seed, float extent = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, extent);
    std::vector<Math::vec3f> positions(count);
    for (Math::vec3f& p : positions)
        p = Math::vec3f(coordinate(random), coordinate(random), coordinate(random));
    return positions;
}

/// A leaf over [begin, end) of `positions`, its box the particles' box.
inline Core::BVHNode leafOver(const std::vector<Math::vec3f>& positions, std::uint32_t begin, std::uint32_t end)
{
    Core::BVHNode node;
    node.m_aabb = Core::AABB();
    for (std::uint32_t i = begin; i < end; ++i)
        node.m_aabb.insertPoint(positions[i]);
    node.m_begin = begin;
    node.m_end = end;
    node.m_type = Core::BVHNode::kTypeLeaf;
    return node;
}

class ParticleCloud
{
public:
    /// Stores `positions` in Morton order (cells of `cellSize`) and keeps the sorted keys.
    void assign(const std::vector<Math::vec3f>& positions, float cellSize = 1.0f / 512.0f)
    {
        std::vector<Core::IdPair64> pairs(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            pairs[i] = Core::IdPair64 { mortonKey(positions[i], cellSize), static_cast<std::uint32_t>(i) };
        std::stable_sort(pairs.begin(), pairs.end());
        m_set.resize(positions.size());
        Math::vec3f* stored = m_set.positions().data();
        for (std::size_t i = 0; i < pairs.size(); ++i)
            stored[i] = positions[pairs[i].ref];
        m_keys = std::move(pairs);
    }

    /// Points `container` at the positions, keys and count.
    void attach(Core::BVHParticleContainer& container)
    {
        container.m_positions.bind(m_set.getTypedBuffer<Math::vec3f>("Position"));
        container.m_sortedKeys = &m_keys;
        container.m_numElements = static_cast<std::uint32_t>(m_keys.size());
    }

    const Math::vec3f* positions() { return m_set.positions().data(); }
    std::vector<Core::IdPair64>& keys() { return m_keys; }
    Core::BufferSet& set() { return m_set; }

private:
    Core::BufferSet m_set = makeSet();
    std::vector<Core::IdPair64> m_keys;

    static Core::BufferSet makeSet()
    {
        Core::BufferSet set;
        set.addUniqueBuffer<Math::vec3f>("Position", true);
        return set;
    }
};

} // namespace Merix::Test
