#include "core/solvers/cohesion/simplify_candidate_volume.h"

namespace Merix::Core {

bool SimplifyCandidateVolume::needsSubdivision(const AABB& box) const
{
    for (const ParticleBVH* tree : m_particleTrees) {
        if (tree->root()->m_aabb.intersects(box) && tree->intersectsAABB(tree->root(), box))
            return true;
    }
    return false;
}

AABB SimplifyCandidateVolume::getRootAABB() const
{
    AABB box;
    for (const ParticleBVH* tree : m_particleTrees)
        box.merge(tree->root()->m_aabb);
    return box;
}

} // namespace Merix::Core
