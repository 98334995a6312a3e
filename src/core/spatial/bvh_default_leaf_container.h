#pragma once

#include "core/spatial/splitting_tools.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/vec.h"

#include <concepts>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// How the default leaf container sees an element: its box and centre in world space. The default asks the
/// element (`leafBoundingVolume()`, `leafCenter()`); an element type that cannot have those members
/// specialises this adaptor. A specialisation may also answer, over a range [begin, end) of the element list:
///   AABB leafBox(const T* const* elements, begin, end)            the leaf box (else: union of valid boxes)
///   void closestInRange(elements, begin, end, point, result, excluded)   the closest-element search
///   bool intersectsRange(elements, begin, end, box)                the box query
///   void rayIntersectRange(elements, begin, end, ray, hits)        every ray crossing
/// the container's queries of the same names forward to it.
template <class T>
struct BVHLeafElement
{
    static AABB boundingVolume(const T& e) { return e.leafBoundingVolume(); }
    static Math::vec3f center(const T& e) { return e.leafCenter(); }
};

namespace BVHLeafDetail {

template <class T>
concept HasLeafBox = requires(const T* const* elements, std::uint32_t index)
{
    {
        BVHLeafElement<T>::leafBox(elements, index, index)
        } -> std::same_as<AABB>;
};

} // namespace BVHLeafDetail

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

    /// The union of the valid element boxes of the node's range, in index order; the empty box for none
    /// (or the adaptor's leaf box). Always computed on the calling thread.
    void computeBoundingVolume(BVHNode* node, bool /*parallel*/) const
    {
        if constexpr (BVHLeafDetail::HasLeafBox<T>) {
            node->m_aabb = BVHLeafElement<T>::leafBox(m_elements.data(), node->m_begin, node->m_end);
            return;
        }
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

    // Leaf queries of the range [begin, end), answered by the element adaptor.

    template <class Result, class Excluded>
    void getClosestLeaf(
        std::uint32_t begin, std::uint32_t end, const Math::vec3f& point, Result& result, Excluded excluded) const
    {
        BVHLeafElement<T>::closestInRange(m_elements.data(), begin, end, point, result, excluded);
    }
    template <class Box>
    bool intersectsAABB_Range(std::uint32_t begin, std::uint32_t end, const Box& box) const
    {
        return BVHLeafElement<T>::intersectsRange(m_elements.data(), begin, end, box);
    }
    template <class Ray, class Hits>
    void rayIntersectAll(std::uint32_t begin, std::uint32_t end, const Ray& ray, Hits& hits) const
    {
        BVHLeafElement<T>::rayIntersectRange(m_elements.data(), begin, end, ray, hits);
    }

    std::vector<const T*> m_elements;
    std::uint32_t m_maxLeafSize = kDefaultMaxLeafSize;
};

} // namespace Merix::Core
