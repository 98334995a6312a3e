// Boolean operations of the Hermite octree with solid volumes and with octrees on the same grid.

#include "core/utility/volumetric_csg/octree_hermite.h"

#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/inverted_volume.h"
#include "core/utility/volumetric_csg/solid_volume.h"

#include <QtCore/QDebug>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

using NodePtr = std::unique_ptr<OctreeNode>;

bool isEmptyLeaf(const OctreeNode* node)
{
    return (node->m_type & OctreeNode::kEmpty) != 0;
}

bool isInsideLeaf(const OctreeNode* node)
{
    return (node->m_type & (OctreeNode::kEmpty | OctreeNode::kInside)) == (OctreeNode::kEmpty | OctreeNode::kInside);
}

NodePtr cloneOf(const OctreeNode* node)
{
    return NodePtr(node ? node->clone() : nullptr);
}

/// Aligned trees meet an inner node only with an inner node or a uniform leaf. Anything else (a grid
/// leaf facing an inner node) is reported, and the caller keeps its own side.
bool alignedPairIsSound(const OctreeNode* a, const OctreeNode* b)
{
    const bool sameShape = a->isInner() == b->isInner();
    MERIX_SOFT_ASSERT(sameShape);
    return sameShape;
}

} // namespace

// --- with a volume, in place ---

std::unique_ptr<OctreeNode> OctreeHermite::intersect(std::unique_ptr<OctreeNode> node, SolidVolume* volume, int& count)
{
    if (!node)
        return node;
    const Area cell = node->m_area;
    if (!volume->cubeNeedsSubdivision(cell)) {
        if (volume->getSign(cell.m_worldMin))
            return node;
        return std::make_unique<EmptyNode>(cell, *volume);
    }
    if (node->isInner()) {
        auto* inner = static_cast<InnerNode*>(node.get());
        for (NodePtr& child : inner->m_children)
            child = intersect(std::move(child), volume, count);
        return simplifyNodeFlat(std::move(node));
    }
    if (isEmptyLeaf(node.get()))
        return isInsideLeaf(node.get()) ? createNode(cell, volume) : std::move(node);
    GridNode sampled(cell, m_storeNormals);
    volume->fillGridNode(cell, this, &sampled);
    static_cast<GridNode*>(node.get())->intersect(&sampled);
    ++count;
    return simplifyNodeFlat(std::move(node));
}

std::unique_ptr<OctreeNode> OctreeHermite::merge(std::unique_ptr<OctreeNode> node, SolidVolume* volume)
{
    if (!node)
        return node;
    const Area cell = node->m_area;
    if (!volume->cubeNeedsSubdivision(cell))
        return volume->getSign(cell.m_worldMin) ? createNode(cell, volume) : std::move(node);
    if (node->isInner()) {
        auto* inner = static_cast<InnerNode*>(node.get());
        // The eight children are disjoint cells: one thread each writes only its own subtree. An
        // exception must not leave the region; the first is rethrown after it.
        std::exception_ptr failure;
        std::atomic<bool> failed { false };
#pragma omp parallel for schedule(static)
        for (int i = 0; i < 8; ++i) {
            if (failed.load(std::memory_order_relaxed))
                continue;
            try {
                inner->m_children[i] = merge(std::move(inner->m_children[i]), volume);
            } catch (...) {
#pragma omp critical(merix_octree_merge_failure)
                if (!failure)
                    failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        return node;
    }
    if (isEmptyLeaf(node.get()))
        return isInsideLeaf(node.get()) ? std::move(node) : createNode(cell, volume);
    GridNode sampled(cell, m_storeNormals);
    volume->fillGridNode(cell, this, &sampled);
    static_cast<GridNode*>(node.get())->merge(&sampled);
    return simplifyNodeFlat(std::move(node));
}

void OctreeHermite::intersect(const std::shared_ptr<SolidVolume>& volume)
{
    volume->prepareSampling(m_rootArea, m_cellSize);
    const int used = volume->setSmoothGroupID(m_nextSmoothGroupID);
    m_nextSmoothGroupID = static_cast<std::uint16_t>(m_nextSmoothGroupID + used);
    int count = 0;
    m_root = intersect(std::move(m_root), volume.get(), count);
    ++m_modificationCount;
}

void OctreeHermite::merge(const std::shared_ptr<SolidVolume>& volume)
{
    volume->prepareSampling(m_rootArea, m_cellSize);
    const int used = volume->setSmoothGroupID(m_nextSmoothGroupID);
    m_nextSmoothGroupID = static_cast<std::uint16_t>(m_nextSmoothGroupID + used);
    m_root = merge(std::move(m_root), volume.get());
    ++m_modificationCount;
}

void OctreeHermite::subtract(const std::shared_ptr<SolidVolume>& volume)
{
    volume->prepareSampling(m_rootArea, m_cellSize);
    const int used = volume->setSmoothGroupID(m_nextSmoothGroupID);
    m_nextSmoothGroupID = static_cast<std::uint16_t>(m_nextSmoothGroupID + used);
    InvertedVolume inverted(volume);
    int count = 0;
    m_root = intersect(std::move(m_root), &inverted, count);
    ++m_modificationCount;
}

// --- with a volume, into a new octree ---

std::unique_ptr<OctreeNode> OctreeHermite::createIntersection(const OctreeNode* node, SolidVolume* volume)
{
    if (!node)
        return nullptr;
    const Area& cell = node->m_area;
    if (!volume->cubeNeedsSubdivision(cell))
        return volume->getSign(cell.m_worldMin) ? cloneOf(node) : std::make_unique<EmptyNode>(cell, *volume);
    if (node->isInner()) {
        auto result = std::make_unique<InnerNode>(cell);
        const auto* inner = static_cast<const InnerNode*>(node);
        for (int i = 0; i < 8; ++i)
            result->m_children[i] = createIntersection(inner->child(i), volume);
        return simplifyNodeFlat(std::move(result));
    }
    if (isEmptyLeaf(node))
        return isInsideLeaf(node) ? createNode(cell, volume) : cloneOf(node);
    NodePtr copy = cloneOf(node);
    GridNode sampled(cell, m_storeNormals);
    volume->fillGridNode(cell, this, &sampled);
    static_cast<GridNode*>(copy.get())->intersect(&sampled);
    return simplifyNodeFlat(std::move(copy));
}

std::shared_ptr<OctreeHermite> OctreeHermite::createIntersection(const std::shared_ptr<SolidVolume>& volume)
{
    std::shared_ptr<OctreeHermite> result(new OctreeHermite());
    result->cloneFlat(*this);
    const int used = volume->setSmoothGroupID(m_nextSmoothGroupID);
    m_nextSmoothGroupID = static_cast<std::uint16_t>(m_nextSmoothGroupID + used);
    result->m_root = result->createIntersection(m_root.get(), volume.get());
    return result;
}

// --- with an aligned octree ---

void OctreeHermite::requireAligned(const OctreeHermite* other, const char* operation) const
{
    if (!other)
        throwCritical<std::invalid_argument>(std::string("[OctreeHermite::") + operation + "] No octree given.");
    const Area& mine = m_rootArea;
    const Area& theirs = other->m_rootArea;
    const bool aligned = mine.m_min == theirs.m_min && mine.m_level == theirs.m_level
        && mine.m_worldMin == theirs.m_worldMin && mine.m_worldSize == theirs.m_worldSize
        && m_cellSize == other->m_cellSize;
    if (!aligned)
        throwCritical<std::invalid_argument>(std::string("[OctreeHermite::") + operation
            + "] The octrees are not on the same grid: their root cells or cell sizes differ.");
}

std::unique_ptr<OctreeNode> OctreeHermite::intersectAlignedNode(
    std::unique_ptr<OctreeNode> a, const OctreeNode* b, int& count)
{
    if (!a || !b)
        return a;
    if (isEmptyLeaf(b))
        return isInsideLeaf(b) ? std::move(a) : cloneOf(b);
    if (a->isInner() && b->isInner()) {
        auto* inner = static_cast<InnerNode*>(a.get());
        const auto* other = static_cast<const InnerNode*>(b);
        for (int i = 0; i < 8; ++i)
            inner->m_children[i] = intersectAlignedNode(std::move(inner->m_children[i]), other->child(i), count);
        return a;
    }
    if (isEmptyLeaf(a.get()))
        return isInsideLeaf(a.get()) ? cloneOf(b) : std::move(a);
    if (!alignedPairIsSound(a.get(), b))
        return a;
    static_cast<GridNode*>(a.get())->intersect(static_cast<const GridNode*>(b));
    ++count;
    return simplifyNodeFlat(std::move(a));
}

std::unique_ptr<OctreeNode> OctreeHermite::mergeAlignedNode(std::unique_ptr<OctreeNode> a, const OctreeNode* b)
{
    if (!a || !b)
        return a;
    if (isEmptyLeaf(b))
        return isInsideLeaf(b) ? cloneOf(b) : std::move(a);
    if (a->isInner() && b->isInner()) {
        auto* inner = static_cast<InnerNode*>(a.get());
        const auto* other = static_cast<const InnerNode*>(b);
        for (int i = 0; i < 8; ++i)
            inner->m_children[i] = mergeAlignedNode(std::move(inner->m_children[i]), other->child(i));
        return a;
    }
    if (isEmptyLeaf(a.get()))
        return isInsideLeaf(a.get()) ? std::move(a) : cloneOf(b);
    if (!alignedPairIsSound(a.get(), b))
        return a;
    static_cast<GridNode*>(a.get())->merge(static_cast<const GridNode*>(b));
    return simplifyNodeFlat(std::move(a));
}

std::unique_ptr<OctreeNode> OctreeHermite::subtractAlignedNode(
    std::unique_ptr<OctreeNode> a, const OctreeNode* b, int& count)
{
    if (!a || !b)
        return a;
    if (isEmptyLeaf(b))
        return isInsideLeaf(b) ? std::make_unique<EmptyNode>(b->m_area, false) : std::move(a);
    if (a->isInner() && b->isInner()) {
        auto* inner = static_cast<InnerNode*>(a.get());
        const auto* other = static_cast<const InnerNode*>(b);
        for (int i = 0; i < 8; ++i)
            inner->m_children[i] = subtractAlignedNode(std::move(inner->m_children[i]), other->child(i), count);
        return a;
    }
    if (isEmptyLeaf(a.get())) {
        if (!isInsideLeaf(a.get()))
            return a;
        NodePtr inverted = cloneOf(b);
        inverted->invert();
        return inverted;
    }
    if (!alignedPairIsSound(a.get(), b))
        return a;
    GridNode complement(*static_cast<const GridNode*>(b));
    complement.invert();
    static_cast<GridNode*>(a.get())->intersect(&complement);
    ++count;
    return simplifyNodeFlat(std::move(a));
}

void OctreeHermite::mergeAlignedOctree(const OctreeHermite* other)
{
    requireAligned(other, "mergeAlignedOctree");
    m_root = mergeAlignedNode(std::move(m_root), other->m_root.get());
    ++m_modificationCount;
}

void OctreeHermite::intersectAlignedOctree(const OctreeHermite* other)
{
    requireAligned(other, "intersectAlignedOctree");
    int count = 0;
    m_root = intersectAlignedNode(std::move(m_root), other->m_root.get(), count);
    ++m_modificationCount;
}

void OctreeHermite::subtractAlignedOctree(const OctreeHermite* other)
{
    requireAligned(other, "subtractAlignedOctree");
    int count = 0;
    m_root = subtractAlignedNode(std::move(m_root), other->m_root.get(), count);
    ++m_modificationCount;
}

std::unique_ptr<OctreeNode> OctreeHermite::createAlignedIntersection(const OctreeNode* a, const OctreeNode* b)
{
    if (!a || !b)
        return cloneOf(a);
    if (isEmptyLeaf(b))
        return isInsideLeaf(b) ? cloneOf(a) : cloneOf(b);
    if (a->isInner() && b->isInner()) {
        auto result = std::make_unique<InnerNode>(a->m_area);
        const auto* mine = static_cast<const InnerNode*>(a);
        const auto* other = static_cast<const InnerNode*>(b);
        for (int i = 0; i < 8; ++i)
            result->m_children[i] = createAlignedIntersection(mine->child(i), other->child(i));
        return simplifyNodeFlat(std::move(result));
    }
    if (isEmptyLeaf(a))
        return isInsideLeaf(a) ? cloneOf(b) : cloneOf(a);
    if (!alignedPairIsSound(a, b))
        return cloneOf(a);
    NodePtr copy = cloneOf(a);
    static_cast<GridNode*>(copy.get())->intersect(static_cast<const GridNode*>(b));
    return simplifyNodeFlat(std::move(copy));
}

std::shared_ptr<OctreeHermite> OctreeHermite::createAlignedIntersection(const std::shared_ptr<OctreeHermite>& other)
{
    requireAligned(other.get(), "createAlignedIntersection");
    std::shared_ptr<OctreeHermite> result(new OctreeHermite());
    result->cloneFlat(*this);
    result->m_root = createAlignedIntersection(m_root.get(), other->m_root.get());
    return result;
}

// --- partition by a volume ---

std::pair<std::unique_ptr<OctreeNode>, std::unique_ptr<OctreeNode>> OctreeHermite::split(
    std::unique_ptr<OctreeNode> node, SolidVolume* volume)
{
    if (!node)
        return {};
    const Area cell = node->m_area;
    if (!volume->cubeNeedsSubdivision(cell)) {
        if (volume->getSign(cell.m_worldMin))
            return { std::move(node), std::make_unique<EmptyNode>(cell, false) };
        return { std::make_unique<EmptyNode>(cell, false), std::move(node) };
    }
    if (node->isInner()) {
        auto* inner = static_cast<InnerNode*>(node.get());
        auto outside = std::make_unique<InnerNode>(cell);
        for (int i = 0; i < 8; ++i) {
            auto parts = split(std::move(inner->m_children[i]), volume);
            inner->m_children[i] = std::move(parts.first);
            outside->m_children[i] = std::move(parts.second);
        }
        return { simplifyNodeFlat(std::move(node)), simplifyNodeFlat(std::move(outside)) };
    }
    if (isEmptyLeaf(node.get())) {
        if (!isInsideLeaf(node.get())) {
            NodePtr copy = cloneOf(node.get());
            return { std::move(node), std::move(copy) };
        }
        NodePtr inside = createNode(cell, volume);
        NodePtr outside = cloneOf(inside.get());
        outside->invert();
        return { std::move(inside), std::move(outside) };
    }
    NodePtr copy = cloneOf(node.get());
    GridNode sampled(cell, m_storeNormals);
    volume->fillGridNode(cell, this, &sampled);
    static_cast<GridNode*>(node.get())->intersect(&sampled);
    sampled.invert();
    static_cast<GridNode*>(copy.get())->intersect(&sampled);
    return { simplifyNodeFlat(std::move(node)), simplifyNodeFlat(std::move(copy)) };
}

std::shared_ptr<OctreeHermite> OctreeHermite::split(const std::shared_ptr<SolidVolume>& volume)
{
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    volume->prepareSampling(m_rootArea, m_cellSize);
    std::shared_ptr<OctreeHermite> result(new OctreeHermite());
    result->cloneFlat(*this);
    const int used = volume->setSmoothGroupID(m_nextSmoothGroupID);
    auto parts = split(std::move(m_root), volume.get());
    m_root = std::move(parts.first);
    result->m_root = std::move(parts.second);
    m_nextSmoothGroupID = static_cast<std::uint16_t>(m_nextSmoothGroupID + used);
    result->m_nextSmoothGroupID = static_cast<std::uint16_t>(result->m_nextSmoothGroupID + used);
    ++m_modificationCount;
    if (m_verbose)
        qInfo() << "[OctreeSF] Split took " << PreciseTimer::getTimeSince(start);
    return result;
}

} // namespace Merix::Core
