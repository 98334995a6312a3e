#pragma once

#include "core/utility/aabb.h"
#include "core/utility/volumetric_csg/area.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/solid_volume.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Merix::Test {

/// A ball sampled exactly: signs, tangent planes and the surface test from its centre and radius. It
/// counts its fills, which may run on several threads.
class AnalyticSphere : public Core::SolidVolume
{
public:
    AnalyticSphere(const Math::vec3f& center, float radius)
        : m_center(center)
        , m_radius(radius)
    { }

    void getSample(const Math::vec3f& p, Sample& sample) const override
    {
        const Math::vec3f d = p - m_center;
        const float length = d.length();
        sample.m_Distance = m_radius - length;
        sample.m_Normal = d / length;
        sample.m_ClosestPoint = m_center + sample.m_Normal * m_radius;
    }
    bool intersectsSurface(const Core::AABB& box) const override
    {
        float nearest = 0.0f, farthest = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float lo = box.min()[i] - m_center[i], hi = box.max()[i] - m_center[i];
            const float n = lo > 0 ? lo : (hi < 0 ? -hi : 0.0f);
            const float f = std::max(std::fabs(lo), std::fabs(hi));
            nearest += n * n;
            farthest += f * f;
        }
        return nearest <= m_radius * m_radius && farthest >= m_radius * m_radius;
    }
    Core::AABB getAABB() const override
    {
        const Math::vec3f r = Math::vec3f::filled(m_radius);
        return Core::AABB(m_center - r, m_center + r);
    }
    bool getSign(const Math::vec3f& p) const override { return (p - m_center).squaredLength() <= m_radius * m_radius; }
    void fillGridNode(const Core::Area& area, Core::OctreeHermite* octree, Core::GridNode* node) const override
    {
        ++m_fills;
        node->computeSigns(octree, area, *this);
        node->computeEdges(octree, area, *this);
    }

    Math::vec3f m_center;
    float m_radius;
    mutable std::atomic<int> m_fills { 0 };
};

/// Inside everywhere or nowhere, with no surface anywhere.
class UniformVolume : public Core::SolidVolume
{
public:
    UniformVolume(bool inside, const Core::AABB& box)
        : m_inside(inside)
        , m_box(box)
    { }
    bool intersectsSurface(const Core::AABB&) const override { return false; }
    Core::AABB getAABB() const override { return m_box; }
    bool getSign(const Math::vec3f&) const override { return m_inside; }

    bool m_inside;
    Core::AABB m_box;
};

} // namespace Merix::Test
