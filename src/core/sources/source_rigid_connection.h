#pragma once

#include "core/objects/connections.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"

#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
class Rigid;
class Spatial;

/// The link between a source and the solids that shape its opening: the solids on its "TriangleMesh" input,
/// which of them overlap the source's box, and whether anything about them changed since the last question.
/// The owner registers the slot among its own.
class SourceRigidConnection
{
public:
    /// What the last reported result held of one solid.
    struct CachedRigidData
    {
        Math::matrix44d transform;
        Rigid* rigid = nullptr;
        /// Raised by the mesh's change flag, which holds it only weakly.
        std::shared_ptr<DirtyFlag::Observer> observer;
        const IndexedTriMesh* mesh = nullptr;

        /// Same solid, same unedited mesh object and every transform entry within 2.220446049250313e-15.
        bool isSynchronized(Rigid* rigid, const Math::matrix44d& transform) const;
        /// Records the solid, its current mesh with a fresh observer on it, and the transform.
        void setSynchronized(Rigid* rigid, const Math::matrix44d& transform);
    };

    using RigidTransforms = std::vector<std::pair<Rigid*, Math::matrix44d>>;

    explicit SourceRigidConnection(Spatial* owner);
    /// Disconnects every solid.
    ~SourceRigidConnection();
    SourceRigidConnection(const SourceRigidConnection&) = delete;
    SourceRigidConnection& operator=(const SourceRigidConnection&) = delete;

    /// Appends to `out` the connected solids whose box overlaps `box` (world space; touching counts), in
    /// connection order, each with `transform` × its world transform; solids acting as virtual fluid particles
    /// are left out. True when the result differs from the previous call's: a solid connected or disconnected,
    /// another set or order, a changed transform, an edited or replaced mesh.
    bool getRigids(const AABB& box, const Math::matrix44d& transform, RigidTransforms& out);

    TriangleMeshSlot::Input& slot() { return m_slot; }

private:
    bool m_changed = false;
    std::vector<CachedRigidData> m_cache;
    // Destroyed first, while the cache still exists for the remove callbacks.
    TriangleMeshSlot::Input m_slot;
};

} // namespace Merix::Core
