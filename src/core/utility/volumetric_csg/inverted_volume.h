#pragma once

#include "core/utility/volumetric_csg/solid_volume.h"

#include <memory>

namespace Merix::Core {

/// The complement of a solid volume: inside and outside swap while the surface (its box, the cells
/// it crosses, its sampling preparation) stays that of the wrapped volume. The octree subtracts a
/// volume by intersecting itself with this wrapper.
class InvertedVolume : public SolidVolume
{
public:
    /// `volume` must not be null.
    explicit InvertedVolume(std::shared_ptr<SolidVolume> volume);

    /// The wrapped sample with its distance and normal negated; its other members unchanged.
    void getSample(const Math::vec3f& position, Sample& sample) const override;
    bool intersectsSurface(const AABB& box) const override;
    AABB getAABB() const override;
    bool getSign(const Math::vec3f& position) const override;
    void prepareSampling(const Area& area, float cellSize) override;
    /// The wrapped volume fills the node, which is then inverted.
    void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const override;
    /// Stores the id here and in the wrapped volume; uses one id, whatever the wrapped volume answers.
    int setSmoothGroupID(std::uint16_t id) override;

    const std::shared_ptr<SolidVolume>& wrappedVolume() const { return m_Volume; }

private:
    std::shared_ptr<SolidVolume> m_Volume;
};

} // namespace Merix::Core
