#pragma once

// Solids with hand-placed boundary particles in a BVH collider whose rigid steps are open to the tests.

#include "core/buffers/buffer_set.h"
#include "core/objects/plugin_factory.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/utility/constants.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Test {

using Core::BVHCollider;
using Core::BVHNode;
using Core::RigidParticleSubsampling;
using Core::SphRigid;
using Math::vec3f;

class RigidCollider : public BVHCollider
{
public:
    RigidCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    { }
    using BVHCollider::constructGrid;
    using BVHCollider::m_activeRigidSamplings;
    using BVHCollider::m_activeRigidSamplingsChanged;
    using BVHCollider::m_firstRigidSubsamplingIndex;
    using BVHCollider::m_fluidBoundingBox;
    using BVHCollider::m_lastUpdateMask;
    using BVHCollider::m_numLazyActiveRigidSamplings;
    using BVHCollider::m_optimizedDensityUpdate;
    using BVHCollider::m_rigidChunksDirty;
    using BVHCollider::m_rigidDensitiesDirty;
    using BVHCollider::m_rigidRefitNeeded;
    using BVHCollider::m_updateCounter;
    using BVHCollider::markAllRigidsForDensityUpdate;
    using BVHCollider::refitRigidBVs;
    using BVHCollider::updateAllRigidDensities;
    using BVHCollider::updateLazyRigidSampling;
    using BVHCollider::updateRigidChunks;

    /// The active cells (rebuilt only when outdated, as in a simulation step), then the trees and volumes.
    void step(double time = 0.0)
    {
        updateActiveRigidSamplings(kSimulationMask);
        m_lastUpdateMask = kSimulationMask;
        constructGrid(time, false);
    }
};

/// Makes colliders of class C under the plug-in name given, for a collision manager's table.
template <class C>
class TestColliderFactory : public Core::ColliderFactory
{
public:
    explicit TestColliderFactory(QString name)
        : m_name(std::move(name))
    { }
    QString pluginName() const override { return m_name; }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return {}; }
    QString objectName() const override { return QStringLiteral("BVHCollider"); }
    Core::ObjectType objectType() const override { return Core::CategoryNone; }
    int inputObjectTypes() const override { return 22; }
    Core::Object* createInstance() override { return new C; }

private:
    QString m_name;
};

/// A solid sampled eagerly (one cell) with `spacing` and unique ID `id`.
inline std::unique_ptr<SphRigid> makeSolid(double spacing, std::uint32_t id, bool lazy = false)
{
    auto solid = std::make_unique<SphRigid>();
    solid->setSpacing(spacing);
    solid->setUniqueID(id);
    solid->setAllowLazySampling(lazy);
    return solid;
}

inline RigidParticleSubsampling* firstCell(SphRigid& solid)
{
    return solid.getUniformSamplingForLevel(0)->getSubsampling(0);
}

template <class T>
T* column(RigidParticleSubsampling* cell, const char* name)
{
    return cell->particles()->getTypedBuffer<T>(name)->typedData();
}

/// Places the cell's particles (world and object space alike), IDs 0 … n − 1; the next step rebuilds its tree.
inline void fill(RigidParticleSubsampling* cell, const std::vector<vec3f>& points)
{
    cell->particles()->resize(points.size());
    vec3f* world = column<vec3f>(cell, "Position");
    vec3f* local = column<vec3f>(cell, "objectSpacePosition");
    unsigned int* ids = column<unsigned int>(cell, "ID");
    for (std::size_t i = 0; i < points.size(); ++i) {
        world[i] = local[i] = points[i];
        ids[i] = static_cast<unsigned int>(i);
    }
    cell->setSortingConsistentWithCollider(false, false);
    // The placed particles are the sampling: a step must not regenerate over them.
    cell->baseRigid()->setDirtyParticleSampling(false);
}

/// Moves the cell's world positions; the next step refits its tree.
inline void move(RigidParticleSubsampling* cell, const vec3f& offset)
{
    vec3f* world = column<vec3f>(cell, "Position");
    for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
        world[i] += offset;
    cell->setPositionsConsistentWithCollider(false, false);
}

/// An nx × ny lattice of spacing s in the plane z = origin.z, from origin.
inline std::vector<vec3f> plate(int nx, int ny, float s, const vec3f& origin)
{
    std::vector<vec3f> points;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            points.push_back(origin + vec3f(static_cast<float>(x) * s, static_cast<float>(y) * s, 0.0f));
    return points;
}

/// Every node of the subtree, pre-order.
template <class Visit>
void forEachNode(BVHNode* node, const Visit& visit)
{
    visit(node);
    if (node->isInner()) {
        forEachNode(node->m_left, visit);
        forEachNode(node->m_right, visit);
    }
}

} // namespace Merix::Test
