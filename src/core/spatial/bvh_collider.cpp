#include "core/spatial/bvh_collider.h"

#include "core/spatial/collider_object.h"

#include <algorithm>

namespace Merix::Core {

namespace {

const AABB& objectBox(const ColliderObject* object)
{
    return object->m_bvh.root()->m_aabb;
}

} // namespace

std::uint32_t BVHCollider::BVHObjectContainer::partitionData(BVHNode* node, int /*numThreads*/)
{
    const std::uint32_t b = node->m_begin;
    const std::uint32_t e = node->m_end;
    AABB& box = node->m_aabb;
    box = AABB();
    if (b >= e)
        return b;

    const auto first = m_objects.begin() + b;
    const auto last = m_objects.begin() + e;
    const std::uint32_t firstId = (*first)->m_uniqueId;
    bool mixedIds = false;
    for (auto it = first; it != last; ++it) {
        const AABB& objectAabb = objectBox(*it);
        if (objectAabb.isValid()) {
            box.insertPoint(objectAabb.min());
            box.insertPoint(objectAabb.max());
        }
        mixedIds = mixedIds || (*it)->m_uniqueId != firstId;
    }

    const std::uint32_t n = e - b;
    if (n <= 1 || (!mixedIds && n <= kMaxSceneObjectLeafSize))
        return b;

    const Math::vec3f extent = box.max() - box.min();
    int axis = 0;
    if (extent[1] > extent[axis])
        axis = 1;
    if (extent[2] > extent[axis])
        axis = 2;
    const float middle = (box.min()[axis] + box.max()[axis]) * 0.5f;

    // Objects exactly at the midpoint, or with a NaN centre, go right.
    if (mixedIds) {
        const auto split = std::partition(
            first, last, [axis, middle](const ColliderObject* o) { return o->m_sceneObjectCenter[axis] < middle; });
        if (split != first && split != last)
            return static_cast<std::uint32_t>(split - m_objects.begin());

        // All centres on one side (nothing moved): cut between scene objects at the median ID. The median ID
        // goes right unless it is the smallest, so both sides are non-empty.
        const auto byId
            = [](const ColliderObject* x, const ColliderObject* y) { return x->m_uniqueId < y->m_uniqueId; };
        std::sort(first, last, byId);
        const ColliderObject* median = *(first + n / 2);
        const auto lower = std::lower_bound(first, last, median, byId);
        const auto cut = lower != first ? lower : std::upper_bound(first, last, median, byId);
        return static_cast<std::uint32_t>(cut - m_objects.begin());
    }

    const auto split = std::partition(
        first, last, [axis, middle](const ColliderObject* o) { return objectBox(o).center()[axis] < middle; });
    if (split != first && split != last)
        return static_cast<std::uint32_t>(split - m_objects.begin());

    // One scene object with coincident centres: the first largest object alone on the left.
    auto largest = first;
    const auto volume = [](const ColliderObject* o) {
        const Math::vec3f size = objectBox(o).max() - objectBox(o).min();
        return size[0] * size[1] * size[2];
    };
    float largestVolume = volume(*first);
    for (auto it = first + 1; it != last; ++it) {
        const float v = volume(*it);
        if (v > largestVolume) {
            largestVolume = v;
            largest = it;
        }
    }
    std::iter_swap(first, largest);
    return b + 1;
}

bool BVHCollider::BVHObjectContainer::intersectsAABB_Range(unsigned begin, unsigned end, const AABB& box) const
{
    for (unsigned i = begin; i < end; ++i) {
        const ParticleBVH& tree = m_objects[i]->m_bvh;
        if (tree.intersectsAABB(tree.root(), box))
            return true;
    }
    return false;
}

BVHCollider::BVHCollider(const QString& name)
{
    QObject::setObjectName(name);
}

BVHCollider::~BVHCollider() = default;

int BVHCollider::inputObjectTypes() const
{
    return static_cast<int>(Constants::ObjectType::ObjectParticleFluid)
        | static_cast<int>(Constants::ObjectType::ObjectParticleRigid)
        | static_cast<int>(Constants::ObjectType::ObjectSimulationBoundary);
}

} // namespace Merix::Core
