#include "core/solvers/cohesion/simplify_candidate_volume.h"

#include "core/parallel/omp_wrappers.h"

#include <algorithm>

namespace Merix::Core {

bool SimplifyCandidateVolume::needsSubdivision(const AABB& box) const
{
    // A build thread asks about a cell, then about the halves of it: the leaf that held a particle of the cell
    // mostly holds one of the next half too, so it is asked first. It is a leaf the search below would reach,
    // since its box, and every box above it, holds that particle.
    Hint* hint = nullptr;
    if (const int thread = OMP::get_thread_num(); thread >= 0 && static_cast<std::size_t>(thread) < m_hints.size())
        hint = &m_hints[static_cast<std::size_t>(thread)];
    if (hint && hint->leaf && hint->tree->m_container.intersectsAABB_Range(hint->leaf->m_begin, hint->leaf->m_end, box))
        return true;
    for (const ParticleBVH* tree : m_particleTrees) {
        if (!tree->root()->m_aabb.intersects(box))
            continue;
        if (const BVHNode* leaf = tree->leafIntersectingAABB(tree->root(), box)) {
            if (hint)
                *hint = Hint { tree, leaf };
            return true;
        }
    }
    return false;
}

void SimplifyCandidateVolume::reserveHints(int threads)
{
    m_hints.assign(static_cast<std::size_t>(std::max(1, threads)), Hint {});
}

AABB SimplifyCandidateVolume::getRootAABB() const
{
    constexpr float kUnset = 9999.0f;
    AABB box(Math::vec3f(kUnset, kUnset, kUnset), Math::vec3f(-kUnset, -kUnset, -kUnset));
    for (const ParticleBVH* tree : m_particleTrees) {
        const AABB& root = tree->root()->m_aabb;
        if (root.min()[0] > root.max()[0] || root.min()[1] > root.max()[1] || root.min()[2] > root.max()[2])
            continue;
        for (int axis = 0; axis < 3; ++axis) {
            box.min()[axis] = std::min(box.min()[axis], root.min()[axis]);
            box.max()[axis] = std::max(box.max()[axis], root.max()[axis]);
        }
    }
    // Unsimulated axes span one voxel around 0, so the grid has a single layer there.
    const auto half = static_cast<float>(0.5 * m_cellSize);
    for (int axis = 0; axis < 3; ++axis) {
        // One-dimensional liquids live on the y axis.
        const bool simulated = m_dimension == 1 ? axis == 1 : axis < m_dimension;
        if (!simulated) {
            box.min()[axis] = -half;
            box.max()[axis] = half;
        }
    }
    return box;
}

} // namespace Merix::Core
