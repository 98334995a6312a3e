#pragma once

#include "core/spatial/particle_bvh.h"
#include "core/spatial/spatial_subdivision_interface.h"
#include "core/utility/aabb.h"

#include <vector>

namespace Merix::Core {

/// The region of the liquids being simplified, as the candidate tree sees it: a cell is halved while a
/// particle of one of the liquids lies in it. The trees are not owned and must stay built while the candidate
/// tree is built.
class SimplifyCandidateVolume : public SpatialSubdivisionInterface
{
public:
    /// True when a particle of some tree lies in the closed box; each tree's root box is tested first. Only
    /// reads, so build threads may call it at once.
    bool needsSubdivision(const AABB& box) const override;
    /// The union of the trees' valid root boxes (min 9999 and max -9999 without any), flattened to one voxel
    /// centred on 0 along every axis the dimension does not simulate (z in 2D; x and z in 1D, whose liquids
    /// keep the y axis).
    AABB getRootAABB() const override;

    /// Room for one remembered leaf per thread of a build, numbered as the build's team numbers them; a thread
    /// without one searches the trees every time. The answers are the same either way.
    void reserveHints(int threads);

    std::vector<const ParticleBVH*> m_particleTrees;
    /// 1, 2 or 3.
    int m_dimension = 3;
    /// Edge length of a voxel: twice the finest liquid's spacing.
    double m_cellSize = 0.0;

private:
    /// The leaf where a thread last found a particle, with its tree.
    struct Hint
    {
        const ParticleBVH* tree = nullptr;
        const BVHNode* leaf = nullptr;
    };
    mutable std::vector<Hint> m_hints;
};

} // namespace Merix::Core
