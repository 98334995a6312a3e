#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/area.h"
#include "core/utility/volumetric_csg/volumetric_csg_fwd.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class OctreeLeafNode;

/// A cell of the Hermite octree. The kind byte `m_type` is what the traversals test: 1 inner node,
/// 2 empty leaf, 4 grid leaf, 8 inside (empty leaves only). A node owns its children.
class OctreeNode
{
public:
    enum Type : std::uint8_t {
        kInner = 1,
        kEmpty = 2,
        kGrid = 4,
        kInside = 8,
        kLeafMask = kEmpty | kGrid,
        kAllMask = kInner | kEmpty | kGrid,
    };

    /// A minimal face between two leaves: nodes[0] below, nodes[1] above along `dir`.
    struct NodeFace
    {
        std::array<OctreeNode*, 2> nodes {};
        std::uint8_t dir = 0;
    };

    /// A minimal edge along `dir` shared by four leaves; with a < b the other two axes, nodes[q] lies on
    /// side (q >> 1) of a and side (q & 1) of b, 1 meaning above the edge.
    struct QuadEdge
    {
        std::array<OctreeNode*, 4> nodes {};
        std::uint8_t dir = 0;
    };

    /// Eight leaves around a lattice point, in child order; the point is nodes[0]'s upper corner.
    struct NodeVertex
    {
        std::array<OctreeNode*, 8> nodes {};
    };

    OctreeNode(std::uint8_t type, const Area& area)
        : m_type(type)
        , m_area(area)
    { }
    OctreeNode(const OctreeNode&) = delete;
    OctreeNode& operator=(const OctreeNode&) = delete;
    virtual ~OctreeNode() = default;

    /// Adds the node's own memory, never its children's; the base counts 64 bytes.
    virtual void countMemory(unsigned long& bytes) const;
    /// Swaps inside and outside within the node; the base has nothing to swap.
    virtual void invert() { }
    /// A new, independent deep copy, owned by the caller.
    virtual OctreeNode* clone() const = 0;

    bool isLeaf() const { return (m_type & kLeafMask) != 0; }
    bool isInner() const { return (m_type & kInner) != 0; }

    std::uint8_t m_type;
    Area m_area;
};

/// A leaf: an empty cell or a grid cell. Leaves answer the sign of any lattice corner.
class OctreeLeafNode : public OctreeNode
{
public:
    /// A face neighbour; `negative` when it lies on the lower side along `dir`.
    struct Neighbor
    {
        std::uint8_t dir = 0;
        bool negative = false;
        OctreeLeafNode* node = nullptr;
    };

    using OctreeNode::OctreeNode;

    /// True when the lattice corner lies inside the volume.
    virtual bool getSign(const Math::vec3i& corner) const = 0;

    std::vector<Neighbor> m_neighbors;
};

/// A cell split into eight owned children, indexed 4x + 2y + z.
class InnerNode : public OctreeNode
{
public:
    explicit InnerNode(const Area& area)
        : OctreeNode(kInner, area)
    { }

    /// Inverts children 0 to 7 in order.
    void invert() override;
    OctreeNode* clone() const override;

    /// The child slot read by the traversals; may be null.
    OctreeNode* child(int i) const { return m_children[i].get(); }

    std::array<std::unique_ptr<OctreeNode>, 8> m_children;
};

/// A uniform leaf, wholly inside (kind 10) or wholly outside (kind 2) the volume.
class EmptyNode : public OctreeLeafNode
{
public:
    /// Asks the volume's sign at the cell's centre.
    EmptyNode(const Area& area, const SolidVolume& volume);
    EmptyNode(const Area& area, bool inside)
        : OctreeLeafNode(static_cast<std::uint8_t>(inside ? kEmpty | kInside : kEmpty), area)
    { }

    /// The leaf's sign, whatever the corner.
    bool getSign(const Math::vec3i&) const override { return (m_type & kInside) != 0; }
    void invert() override { m_type ^= kInside; }
    OctreeNode* clone() const override;
};

} // namespace Merix::Core
