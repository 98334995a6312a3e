#include "core/sources/source_rigid_connection.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/sph_rigid.h"

#include <cmath>

namespace Merix::Core {

namespace {

constexpr double kRigidTransformTolerance = 2.220446049250313e-15;

bool rigidBoxesOverlap(const AABB& a, const AABB& b)
{
    for (int i = 0; i < 3; ++i)
        if (!(a.max()[i] >= b.min()[i] && b.max()[i] >= a.min()[i]))
            return false;
    return true;
}

} // namespace

bool SourceRigidConnection::CachedRigidData::isSynchronized(Rigid* other, const Math::matrix44d& otherTransform) const
{
    if (!rigid || rigid != other || &other->triangleMesh() != mesh || !observer || observer->m_Dirty)
        return false;
    for (int i = 0; i < 16; ++i)
        if (!(std::abs(otherTransform[i] - transform[i]) < kRigidTransformTolerance))
            return false;
    return true;
}

void SourceRigidConnection::CachedRigidData::setSynchronized(Rigid* other, const Math::matrix44d& otherTransform)
{
    rigid = other;
    IndexedTriMesh& current = other->triangleMesh();
    mesh = &current;
    observer = std::make_shared<DirtyFlag::Observer>();
    current.getDirtyFlag().addObserver(observer);
    observer->m_Dirty = false;
    transform = otherTransform;
}

SourceRigidConnection::SourceRigidConnection(Spatial* owner)
    : m_slot(owner, owner)
{
    m_slot.registerAddCallback([this](SphRigid*) { m_changed = true; });
    m_slot.registerRemoveCallback([this](SphRigid*) {
        m_cache.clear();
        m_changed = true;
    });
}

SourceRigidConnection::~SourceRigidConnection() = default;

bool SourceRigidConnection::getRigids(const AABB& box, const Math::matrix44d& transform, RigidTransforms& out)
{
    m_slot.forEachConnectedObject([&box, &transform, &out](SphRigid* solid) {
        if (solid->useAsVirtualFluidParticles())
            return;
        // The world transform first: a solid that moved shifts its box only when its pose is brought up to date.
        const Math::matrix44d world = solid->transform();
        solid->updateAABB();
        if (rigidBoxesOverlap(box, solid->aabb()))
            out.emplace_back(solid, transform * world);
    });

    if (!m_changed && m_cache.size() == out.size()) {
        bool synchronized = true;
        for (std::size_t i = 0; i < out.size() && synchronized; ++i)
            synchronized = m_cache[i].isSynchronized(out[i].first, out[i].second);
        if (synchronized) {
            m_changed = false;
            return false;
        }
    }
    m_cache.resize(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        m_cache[i].setSynchronized(out[i].first, out[i].second);
    m_changed = false;
    return true;
}

} // namespace Merix::Core
