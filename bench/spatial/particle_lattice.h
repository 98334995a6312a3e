#pragma once

// 10^6 particles of a jittered lattice in Morton order with their sorted keys, made once, shared by the
// tree benchmarks.

#include "core/buffers/buffer_set.h"
#include "core/parallel/id_pair64.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace Merix::Bench {

using Core::BufferSet;
using Core::BVHParticleContainer;
using Core::IdPair64;
using Math::vec3f;

constexpr int kLatticeSide = 100; // 10^6 particles
constexpr float kSpacing = 0.01f;

inline std::uint64_t mortonKey(const vec3f& p)
{
    std::uint64_t key = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const auto cell = static_cast<std::uint64_t>(std::floor((p[axis] + 10.0f) / kSpacing)) & 0xFFFFF;
        for (int bit = 0; bit < 20; ++bit)
            key |= ((cell >> bit) & 1u) << (3 * bit + axis);
    }
    return key;
}

/// The particles in Morton order with their sorted keys, made once.
struct Lattice
{
    Lattice()
    {
        set.addUniqueBuffer<vec3f>("Position", true);
        std::mt19937 random(1);
        std::uniform_real_distribution<float> jitter(-0.25f * kSpacing, 0.25f * kSpacing);
        std::vector<vec3f> positions;
        for (int x = 0; x < kLatticeSide; ++x)
            for (int y = 0; y < kLatticeSide; ++y)
                for (int z = 0; z < kLatticeSide; ++z)
                    positions.emplace_back((x + 0.5f) * kSpacing + jitter(random),
                        (y + 0.5f) * kSpacing + jitter(random), (z + 0.5f) * kSpacing + jitter(random));
        for (std::size_t i = 0; i < positions.size(); ++i)
            keys.push_back(IdPair64 { mortonKey(positions[i]), static_cast<std::uint32_t>(i) });
        std::sort(keys.begin(), keys.end());
        set.resize(positions.size());
        vec3f* stored = set.positions().data();
        for (std::size_t i = 0; i < keys.size(); ++i)
            stored[i] = positions[keys[i].ref];
    }

    void attach(BVHParticleContainer& container)
    {
        container.m_positions.bind(set.getTypedBuffer<vec3f>("Position"));
        container.m_sortedKeys = &keys;
        container.m_numElements = static_cast<std::uint32_t>(keys.size());
    }

    BufferSet set;
    std::vector<IdPair64> keys;
};

inline Lattice& lattice()
{
    static Lattice instance;
    return instance;
}

} // namespace Merix::Bench
