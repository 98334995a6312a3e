#pragma once

// The renderer's photon maps: the photons that came to rest in a frame (position, power, direction of travel),
// ordered along a Morton curve with a particle tree over the stored ones, and the two-dimensional cubic spline
// with which shading gathers them. The renderer keeps two, the caustic map first.

#include "core/buffers/buffer_set.h"
#include "core/objects/material.h"
#include "core/rendering/light.h"
#include "core/rendering/tracer_records.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/aabb.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core::Renderer {

class MerixRenderer;

class PhotonMap
{
public:
    using GatheringKernel = Kernel::Kernel<float, Kernel::Smoothing::CubicSpline>;
    /// The position of a photon that holds no deposit (lost or absorbed), in all three components.
    static constexpr float kNoDeposit = Material::PhotonDeposit::kNoDeposit;
    static constexpr std::int32_t kDefaultPhotonsPerCell = 32;
    static constexpr double kDefaultPhotonSpacing = 0.005;
    /// Leaf size of the photon tree when it is built (its container starts at 4).
    static constexpr std::uint32_t kTreeLeafSize = 10;

    /// The three vec3f columns "Position", "PhotonData" and "PhotonNormals", no photons, no kernel.
    PhotonMap();
    ~PhotonMap();
    PhotonMap(const PhotonMap&) = delete;
    PhotonMap& operator=(const PhotonMap&) = delete;

    static bool holdsDeposit(const Math::vec3f& position)
    {
        return !(position[0] == kNoDeposit && position[1] == kNoDeposit && position[2] == kNoDeposit);
    }

    /// Shading may use the map: enabled and filled by the last generation.
    bool usable() const { return m_enabled && m_hasPhotons; }
    /// Photons held after the last generation, stored ones first.
    std::size_t numPhotons() const { return m_photons.numItems(); }
    /// The photons with a deposit: the first numStoredPhotons() items, the ones the tree covers.
    std::uint32_t numStoredPhotons() const { return m_numStored; }
    /// Empties the photon set and the tree; has-photons goes false.
    void clear();

    /// Calls `callback(power × k W(q), direction)` for every stored photon closer than the gathering kernel's
    /// support radius R to `point` (q = distance / R); nothing without photons. k is the area normalisation
    /// 40 / (7π R²) times the squared photon spacing: a photon carries the light that fell on its share of the
    /// emission area, so the gathered sum is an irradiance (a lit surface facing a light of intensity I gathers
    /// about I) and does not grow as the spacing shrinks. Read-only: any number of threads may gather at once.
    template <class F>
    void forEachPhoton(const Math::vec3f& point, const F& callback) const;

    BufferSet m_photons;
    ParticleBVH m_tree;
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
    BufferSet::TypedBufferRef<Math::vec3f> m_powers;
    BufferSet::TypedBufferRef<Math::vec3f> m_directions;
    /// Support radius 2 R_g; replaced by every generation that emits photons.
    std::unique_ptr<GatheringKernel> m_kernel;
    std::int32_t m_photonsPerCell = kDefaultPhotonsPerCell;
    double m_photonSpacing = kDefaultPhotonSpacing;
    bool m_enabled = false;
    bool m_hasPhotons = false;
    /// What the last generation used: the spacing after the photon budget, and the cell edge R_g.
    double m_effectiveSpacing = 0.0;
    double m_cellSize = 0.0;
    /// The corner of the Morton grid: the scene box's minimum.
    Math::vec3f m_gridOrigin { 0.0f, 0.0f, 0.0f };
    std::uint32_t m_numStored = 0;
};

/// The tracing pass of a generation: sizes the map's photon set to the rays and follows ray i through the
/// scene's materials on all threads (one engine each, dynamic schedule of single rays). Photon i keeps its
/// deposit when there is one and, for the caustic map, only when it passed a volume and rests elsewhere than
/// at its first hit; every other photon holds the no-deposit position. Neither ordered nor indexed.
void tracePhotonRays(MerixRenderer& renderer, PhotonMap& map, PhotonMaps kind, const std::vector<Light::Photon>& rays);

template <class F>
void PhotonMap::forEachPhoton(const Math::vec3f& point, const F& callback) const
{
    if (!m_hasPhotons || m_numStored == 0 || !m_kernel)
        return;
    const auto radius = static_cast<float>(m_kernel->supportRadius());
    const float squaredRadius = radius * radius;
    const Math::vec3f* positions = m_positions.data();
    const Math::vec3f* powers = m_powers.data();
    const Math::vec3f* directions = m_directions.data();
    const GatheringKernel& kernel = *m_kernel;
    // Nodes whose box lies farther than the support are skipped: tighter than the box of the support's cube.
    // The stack holds at most one entry per level plus one; the tree has at most 60 key-bit levels and 32 more
    // where equal keys are halved.
    constexpr int kMaxStack = 128;
    const BVHNode* stack[kMaxStack];
    int top = 0;
    stack[top++] = m_tree.root();
    while (top > 0) {
        const BVHNode* node = stack[--top];
        if (!(ParticleBVH::squaredDistance(node->m_aabb, point) < squaredRadius))
            continue;
        if (node->isInner()) {
            stack[top++] = node->m_right;
            stack[top++] = node->m_left;
            continue;
        }
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
            const float d2 = (positions[i] - point).squaredLength();
            if (d2 < squaredRadius)
                callback(powers[i] * kernel.radiusAgnosticValue(std::sqrt(d2)), directions[i]);
        }
    }
}

} // namespace Merix::Core::Renderer
