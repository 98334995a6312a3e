#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <vector>

class QDebug;

namespace Merix::Core {

/// The sort record of the engine: a 64-bit key and the index of the item it belongs to, packed so that
/// arrays of millions of records have a 12-byte stride. Ordered by `id` alone.
struct __attribute__((packed)) IdPair64
{
    uint64_t id;
    uint32_t ref;

    friend bool operator<(const IdPair64& a, const IdPair64& b) { return a.id < b.id; }
};

static_assert(sizeof(IdPair64) == 12, "IdPair64 must stay packed: users rely on the 12-byte stride");
static_assert(alignof(IdPair64) == 1);

/// The index records by which buffer columns are reordered and gathered.
using uint2 = std::vector<IdPair64>;

/// True when `a` refers to a lower item index than `b`.
inline bool refLower(const IdPair64& a, const IdPair64& b)
{
    return a.ref < b.ref;
}

QDebug operator<<(QDebug stream, const IdPair64& pair);

} // namespace Merix::Core
