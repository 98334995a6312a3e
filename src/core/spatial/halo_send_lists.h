#pragma once

#include "core/parallel/parallel_fwd.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

/// Appends to `queues` one operation list that appends to `out`, in tree order, every particle of `tree` whose
/// position lies in the closed `box`: the tree's node chunks are walked in parallel (from two chunks on) and
/// pruned by box, the per-thread lists folded in thread order. The tree needs its node chunks; `positions` and
/// `out` stay alive until the queues ran.
void appendSendListQueue(const ParticleBVH& tree, const Math::vec3f* positions, const AABB& box,
    std::vector<std::uint32_t>* out, std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues);

} // namespace Merix::Core
