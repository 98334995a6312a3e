#pragma once

#include "core/spatial/bvh_node.h"
#include "core/spatial/splitting_tools.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// How the default leaf container sees an element: its box and centre in world space. The default asks the
/// element (`leafBoundingVolume()`, `leafCenter()`); an element type that cannot have those members
/// specialises this adaptor.
template <class T>
struct BVHLeafElement
{
    static AABB boundingVolume(const T& e) { return e.leafBoundingVolume(); }
    static Math::vec3f center(const T& e) { return e.leafCenter(); }
};

/// The leaf container of trees over objects with boxes (rigid subsamplings and later adaptors): pointers to
/// elements it does not own, split by `SplittingTools::partitionData`. The owner fills `m_elements` before
/// every build; the build reorders them.
template <class T>
class BVHDefaultLeafContainer
{
public:
    static constexpr std::uint32_t kDefaultMaxLeafSize = 10;

    std::uint32_t numElements() const { return static_cast<std::uint32_t>(m_elements.size()); }

    AABB getLeafBoundingVolume(const T* e) const { return BVHLeafElement<T>::boundingVolume(*e); }
    Math::vec3f getLeafCenter(const T* e) const { return BVHLeafElement<T>::center(*e); }

    /// The union of the valid element boxes of the node's range, in index order; the empty box for none.
    /// Always computed on the calling thread.
    void computeBoundingVolume(BVHNode* node, bool /*parallel*/) const
    {
        AABB box;
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
            const AABB b = getLeafBoundingVolume(m_elements[i]);
            if (b.isValid()) {
                box.insertPoint(b.min());
                box.insertPoint(b.max());
            }
        }
        node->m_aabb = box;
    }

    std::uint32_t partitionData(BVHNode* node, int numThreads)
    {
        return SplittingTools::partitionData(this, m_elements, node, m_maxLeafSize, numThreads);
    }

    std::vector<const T*> m_elements;
    std::uint32_t m_maxLeafSize = kDefaultMaxLeafSize;
};

} // namespace Merix::Core
