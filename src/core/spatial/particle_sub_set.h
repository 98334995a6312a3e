#pragma once

#include "core/utility/memory_allocators.h"
#include "core/utility/small_vector.h"

#include <cstdint>

namespace Merix::Core {

class ParticleProvider;

/// The particles of one object that a box query found: the object and their indices, in the order of its
/// particle tree's leaves. The index list has 16-bit counts, so it holds at most 64720 indices grown one at a
/// time; the next one fails with "Requested size in SmallVector::reserve exceeds data type capacity!".
struct ParticleSubSet
{
    using Indices = SmallVector<std::uint32_t, std::uint16_t, DefaultMemoryAllocator, 8>;

    ParticleProvider* m_provider = nullptr;
    Indices m_indices;
};

static_assert(sizeof(ParticleSubSet) == 24, "a subset is the object pointer and a 12-byte index list");

} // namespace Merix::Core
