#pragma once

// The solid behind a wall sampled as one layer (a "Box"), as a liquid's density and pressure passes see it: every
// boundary particle of such a wall stands for a second one, one boundary spacing deeper along the wall's normal, on
// the side away from the liquid particle looked at. The liquid at rest (half a liquid spacing from the layer) lies a
// whole kernel support away from these and meets nothing of them; a particle that comes closer is held off as the solid
// behind the layer would hold it (docs/decisions/solids_boundary_sampling.md).

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <cmath>
#include <cstdint>

namespace Merix::Core {

struct VirtualWallLayer
{
    /// The cell's particles in the solid's frame; null when the cell has no layer behind it.
    const Math::vec3f* m_positions = nullptr;
    /// Half the solid's scale: where its walls lie in its frame.
    Math::vec3f m_half { 0.0f, 0.0f, 0.0f };
    /// How far from a wall's plane a particle still lies on it: a quarter of the cell's spacing.
    float m_tolerance = 0.0f;
    /// The solid's rotation to world space times the depth of the layer, row by row.
    float m_rotation[9] = {};
    /// What the liquid counts of each stored volume (one over the particle's own kernel sum): the sum of a flat
    /// layer, so that a wall counts the lattice volume of its particles.
    float m_volumeFactor = 1.0f;

    explicit operator bool() const { return m_positions != nullptr; }

    /// The layer behind the cell's particles at `depth` (the liquid's boundary spacing) as a liquid of `dimension`
    /// sees it, or none for a one-dimensional liquid.
    static VirtualWallLayer of(const RigidParticleSubsampling& cell, float depth, unsigned dimension)
    {
        VirtualWallLayer layer;
        const SphRigid* solid = cell.baseRigid();
        if (dimension < 2 || !solid || !solid->backsWallWithVirtualLayer() || !cell.sampling())
            return layer;
        layer.m_positions = cell.objectSpacePositions();
        layer.m_volumeFactor = cell.sampling()->flatLayerKernelSum();
        const Math::vec3d& scale = solid->scale();
        layer.m_half = Math::vec3f(
            static_cast<float>(0.5 * scale[0]), static_cast<float>(0.5 * scale[1]), static_cast<float>(0.5 * scale[2]));
        layer.m_tolerance = static_cast<float>(0.25 * cell.sampling()->getSpacing());
        const Math::quatd& q = solid->storedGlobalOrientation();
        const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
        const double m[9] = { 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),
            2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x), 2.0 * (x * z - w * y),
            2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y) };
        for (int k = 0; k < 9; ++k)
            layer.m_rotation[k] = static_cast<float>(m[k]) * depth;
        return layer;
    }

    /// The normal, in the solid's frame, of the wall of a "Box" that a particle at `p` (its frame) lies on: the
    /// floor's for the floor and its edges, an x wall's for the vertical edges, else a z wall's; zero off every
    /// wall. The sign does not matter (toPartner turns it to the liquid's side).
    Math::vec3f normalAt(const Math::vec3f& p) const
    {
        if (std::abs(p[1] + m_half[1]) <= m_tolerance)
            return Math::vec3f(0.0f, 1.0f, 0.0f);
        if (std::abs(std::abs(p[0]) - m_half[0]) <= m_tolerance)
            return Math::vec3f(1.0f, 0.0f, 0.0f);
        if (std::abs(std::abs(p[2]) - m_half[2]) <= m_tolerance)
            return Math::vec3f(0.0f, 0.0f, 1.0f);
        return Math::vec3f(0.0f, 0.0f, 0.0f);
    }

    /// The world-space offsets of four particles to their deeper partners' depth; lanes that are not `valid`, and
    /// particles off every wall, get a zero offset and a zero `weight` (|n|², 1 on a wall).
    void offsets(
        const std::uint32_t (&j)[4], const bool (&valid)[4], Math::vec3s& offset, Math::simd_float4& weight) const
    {
        alignas(16) float n[3][4];
        for (int lane = 0; lane < 4; ++lane) {
            const Math::vec3f v = valid[lane] ? normalAt(m_positions[j[lane]]) : Math::vec3f(0.0f, 0.0f, 0.0f);
            for (int c = 0; c < 3; ++c)
                n[c][lane] = v[c];
        }
        const Math::simd_float4 nx(_mm_load_ps(n[0])), ny(_mm_load_ps(n[1])), nz(_mm_load_ps(n[2]));
        for (int r = 0; r < 3; ++r)
            offset[r] = (Math::simd_float4(m_rotation[3 * r]) * nx + Math::simd_float4(m_rotation[3 * r + 1]) * ny)
                + Math::simd_float4(m_rotation[3 * r + 2]) * nz;
        weight = (nx * nx + ny * ny) + nz * nz;
    }

    /// offsets and toPartner for one boundary particle j seen from `delta` = x_i − x_b, lane by lane the same
    /// arithmetic: x_i minus the partner's position, with `weight` 0 (and the offset zero) off every wall.
    Math::vec3f partner(std::uint32_t j, const Math::vec3f& delta, float& weight) const
    {
        const Math::vec3f n = normalAt(m_positions[j]);
        Math::vec3f offset;
        for (int r = 0; r < 3; ++r)
            offset[r] = (m_rotation[3 * r] * n[0] + m_rotation[3 * r + 1] * n[1]) + m_rotation[3 * r + 2] * n[2];
        weight = (n[0] * n[0] + n[1] * n[1]) + n[2] * n[2];
        const float side = (delta[0] * offset[0] + delta[1] * offset[1]) + delta[2] * offset[2];
        return side >= 0.0f ? delta + offset : delta - offset;
    }

    /// From a liquid particle at x_i to the partner of a boundary particle at x_b: `delta` = x_i − x_b plus the
    /// offset turned towards x_i's side of the wall, so the partner lies behind the particle as x_i sees it.
    static Math::vec3s toPartner(const Math::vec3s& delta, const Math::vec3s& offset)
    {
        const Math::simd_float4 side = (delta[0] * offset[0] + delta[1] * offset[1]) + delta[2] * offset[2];
        const Math::simd_float4 towards = side >= Math::simd_float4();
        Math::vec3s r;
        for (int c = 0; c < 3; ++c)
            r[c] = delta[c] + Math::select(towards, offset[c], Math::simd_float4() - offset[c]);
        return r;
    }
};

} // namespace Merix::Core
