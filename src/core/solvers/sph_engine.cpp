#include "core/solvers/sph_engine.h"

#include <array>

namespace Merix::Core {

void SPHEngine::QueryObject::initialize(
    BVHCollider* collider, const BVHNode* objectTreeRoot, std::uint32_t mask, const OptionalParams& params)
{
    m_collider = collider;
    m_region = params.m_region;
    m_onlyMarkedNodes = params.m_onlyMarkedNodes;
    m_useRegionFilter = params.m_useRegionFilter;
    m_particleObjects.clear();
    m_total = 0;
    m_chunkCount = 0;
    if (!collider || !objectTreeRoot)
        return;

    const std::vector<ColliderObject*>& objects = collider->objectBVH().m_container.m_objects;
    // Depth first, first child first; node boxes are not tested, only the masks below them.
    std::array<const BVHNode*, SPHEngineDetail::kStackSize> stack;
    int top = 0;
    stack[top++] = objectTreeRoot;
    while (top > 0) {
        const BVHNode* node = stack[--top];
        if ((node->m_mask & mask) == 0)
            continue;
        if (node->isInner()) {
            stack[top++] = node->m_right;
            stack[top++] = node->m_left;
            continue;
        }
        for (std::uint32_t e = node->m_begin; e < node->m_end; ++e) {
            ColliderObject* object = objects[e];
            const BVHNode* root = object->m_bvh.root();
            if (!object->m_object || (object->m_object->objectMask() & mask) == 0 || !root->m_aabb.intersects(m_region)
                || (m_onlyMarkedNodes && root->m_mask == 0))
                continue;
            m_particleObjects.push_back({ object, m_total });
            m_total += root->numElements();
        }
    }
    m_chunkCount = (m_total + m_chunkSize - 1) / m_chunkSize;
}

void SPHEngine::QueryObject::initialize(BVHCollider* collider, const BVHNode* objectTreeRoot, std::uint32_t mask)
{
    initialize(collider, objectTreeRoot, mask, OptionalParams());
}

std::size_t SPHEngine::QueryObject::firstObjectOfChunk(std::uint64_t start) const
{
    // The first object whose range [offset, offset + count) ends after `start`: offsets ascend, so this is the
    // last object whose offset is not above `start`, skipping empty objects forward.
    const auto after = std::upper_bound(m_particleObjects.begin(), m_particleObjects.end(), start,
        [](std::uint64_t value, const ParticleObject& object) { return value < object.m_offset; });
    std::size_t index
        = after == m_particleObjects.begin() ? 0 : static_cast<std::size_t>(after - m_particleObjects.begin()) - 1;
    while (index < m_particleObjects.size()
        && m_particleObjects[index].m_offset + m_particleObjects[index].m_object->m_bvh.root()->numElements() <= start)
        ++index;
    return index;
}

} // namespace Merix::Core
