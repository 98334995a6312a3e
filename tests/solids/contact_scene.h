#pragma once

// Solids with hand-placed boundary particles in one cell each, in a scene with a liquid and the particle
// rigid-body world, and the neighbour records of the particles of different solids that the collider would
// store (every particle of another solid within the larger of the two kernel supports).

#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/per_thread_pool.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "core/statistics/statistic_register_item.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/memory_allocators.h"
#include "solids/solid_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Test {

/// Pooled storage for neighbour records filled on the calling thread, for the scope's lifetime.
class ContactPoolScope
{
public:
    ContactPoolScope()
    {
        m_pools.resize(1);
        m_pools[0].reset(Core::PerThreadMemoryPool::kBlockSize);
        Core::InlineSingleton<Core::GlobalPooledAllocator>::Instance().setPool(&m_pools);
    }
    ~ContactPoolScope() { Core::InlineSingleton<Core::GlobalPooledAllocator>::Instance().setPool(nullptr); }
    ContactPoolScope(const ContactPoolScope&) = delete;
    ContactPoolScope& operator=(const ContactPoolScope&) = delete;

private:
    Core::GlobalPooledAllocator::MemoryPools m_pools;
};

/// The value last logged to the object's statistic `name`; NaN when none was logged.
inline float lastLoggedStatistic(const Core::StatisticUser& user, const std::string& name)
{
    for (const Core::StatisticRegisterItemBase* item : user.registeredStatistics())
        if (item->metaInfos()[0]->identifier().name() == name && !item->statisticsSnapshot().empty())
            return item->statisticsSnapshot().begin()->second.value().toFloat();
    return std::numeric_limits<float>::quiet_NaN();
}

/// Points of a square lattice of `n` × `n` points at `spacing` in the plane z = `z`, centred on the z axis.
inline std::vector<Math::vec3f> squareLattice(int n, float spacing, float z)
{
    std::vector<Math::vec3f> points;
    const float half = 0.5f * spacing * static_cast<float>(n - 1);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            points.emplace_back(spacing * static_cast<float>(i) - half, spacing * static_cast<float>(j) - half, z);
    return points;
}

/// The surface points of a cube of `n` points per edge at `spacing`, centred on the origin.
inline std::vector<Math::vec3f> cubeSurface(int n, float spacing)
{
    std::vector<Math::vec3f> points;
    const float half = 0.5f * spacing * static_cast<float>(n - 1);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                if (i == 0 || j == 0 || k == 0 || i == n - 1 || j == n - 1 || k == n - 1)
                    points.emplace_back(spacing * static_cast<float>(i) - half, spacing * static_cast<float>(j) - half,
                        spacing * static_cast<float>(k) - half);
    return points;
}

class ContactScene
{
public:
    /// With `withCollider` the scene's collider is a BVH collider open to the tests, which every solid added
    /// later subscribes to.
    explicit ContactScene(double spacing = 0.02, bool withCollider = false)
        : m_spacing(spacing)
    {
        if (withCollider) {
            Core::CollisionManager& collision = *s.managed.root.simulationManager()->collisionManager();
            Core::Manager::PluginTable table;
            collision.addFactoriesToMaps(
                table, new TestColliderFactory<RigidCollider>(QStringLiteral("Test collider")));
            collider = static_cast<RigidCollider*>(collision.createCollider(QStringLiteral("Test collider")));
        }
        liquid = s.managed.create(QStringLiteral("Merix Solver"));
        world.setScene(&s.scene);
        world.setRigidSpacing(spacing);
    }

    /// A solid of mass `mass` with a unit tensor whose boundary particles are `local` (object space) about its
    /// position `at`.
    ProbeSolid* add(const std::vector<Math::vec3f>& local, const Math::vec3d& at,
        Core::Rigid::RigidType type = Core::Rigid::dynamic, double mass = 1.0)
    {
        ProbeSolid* solid = s.add(QStringLiteral("Solid%1").arg(s.rigids.objects().size()), type);
        solid->setSpacing(m_spacing);
        solid->setUseUserDefinedInertiaTensor(true);
        solid->setMass(mass);
        solid->setGlobalPosition(at);
        if (!solid->particleRigidBodyObject())
            solid->addParticleRigidBodyPhysicsObject();
        Core::RigidParticleSubsampling* c = cell(solid);
        c->particleSet().resize(local.size());
        c->resizeNeighborLists(local.size());
        unsigned int* ids = c->particleSet().getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t k = 0; k < local.size(); ++k)
            ids[k] = static_cast<unsigned int>(k);
        // The placed particles are the sampling: a collider step must not regenerate over them.
        solid->setDirtyParticleSampling(false);
        c->setSortingConsistentWithCollider(false, false);
        for (std::size_t k = 0; k < local.size(); ++k) {
            c->volumeScales()[k] = 1.0f;
            c->kernelSums()[k] = 1.0f;
        }
        m_local[solid] = local;
        m_solids.push_back(solid);
        place(solid);
        return solid;
    }

    static Core::RigidParticleSubsampling* cell(ProbeSolid* solid)
    {
        return solid->getUniformSamplingForLevel(0)->getSubsampling(0);
    }

    /// World positions from the solid's current pose.
    void place(ProbeSolid* solid)
    {
        solid->updateWorldTransform();
        solid->updateSimdResources();
        const Math::quatd q = solid->globalOrientation();
        const Math::vec3d c = solid->globalPosition();
        const std::vector<Math::vec3f>& local = m_local[solid];
        Math::vec3f* positions = cell(solid)->positionRef().data();
        Math::vec3f* objectSpace
            = cell(solid)->particleSet().getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();
        for (std::size_t k = 0; k < local.size(); ++k) {
            const Math::vec3d p = c + q.rotatedVector(Math::vec3d(local[k][0], local[k][1], local[k][2]));
            positions[k] = Math::vec3f(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
            objectSpace[k] = local[k];
        }
        cell(solid)->setPositionsConsistentWithCollider(false, false);
    }

    /// Every particle's rigid group per other solid: the particles of that solid closer than the larger support.
    void storeContacts()
    {
        for (ProbeSolid* a : m_solids) {
            Core::RigidParticleSubsampling* ca = cell(a);
            const Math::vec3f* pa = ca->positionRef().data();
            for (std::size_t i = 0; i < ca->particleSet().numItems(); ++i) {
                Core::ExternalNeighborInfo& external = ca->m_externalNeighbors[i];
                external = Core::kEmptyExternalNeighborInfo;
                for (ProbeSolid* b : m_solids) {
                    if (a == b)
                        continue;
                    Core::RigidParticleSubsampling* cb = cell(b);
                    const float radius = std::max(ca->neighborQueryRadius(), cb->neighborQueryRadius());
                    const Math::vec3f* pb = cb->positionRef().data();
                    external.openGroup(cb, true);
                    for (std::size_t j = 0; j < cb->particleSet().numItems(); ++j)
                        if ((pa[i] - pb[j]).length() < radius)
                            external.append(static_cast<std::uint32_t>(j));
                }
                ca->m_ownNeighbors[i] = Core::kEmptyNeighborIndices;
                ca->m_ownNeighbors[i].finalizeNeighbors(&external);
            }
        }
    }

    /// Particle i of `a` gets one group naming every particle of `b`, wherever they are.
    void storeWholeGroup(ProbeSolid* a, std::size_t i, ProbeSolid* b)
    {
        Core::RigidParticleSubsampling* ca = cell(a);
        Core::ExternalNeighborInfo& external = ca->m_externalNeighbors[i];
        external = Core::kEmptyExternalNeighborInfo;
        external.openGroup(cell(b), true);
        for (std::size_t j = 0; j < cell(b)->particleSet().numItems(); ++j)
            external.append(static_cast<std::uint32_t>(j));
        ca->m_ownNeighbors[i] = Core::kEmptyNeighborIndices;
        ca->m_ownNeighbors[i].finalizeNeighbors(&external);
    }

    /// Pulls every dynamic solid down with 9.81.
    void addGravity()
    {
        gravity.setGravity(Math::vec3d(0.0, 0.0, -9.81));
        for (ProbeSolid* solid : m_solids)
            if (solid->rigidType() == Core::Rigid::dynamic)
                Core::ConnectionSlotInterface::connect(&gravity.forceFieldOutputSlot(), &solid->forceFieldInputSlot());
    }

    /// One world step with the neighbours of the current positions.
    void step(double dt)
    {
        storeContacts();
        world.updateExplicitForces(dt);
        world.updateImplicitForces(dt);
        world.integrate(dt);
        for (ProbeSolid* solid : m_solids)
            place(solid);
    }

    float logged(const std::string& name) const { return lastLoggedStatistic(world, name); }

    ContactPoolScope pools;
    RigidScene s;
    Core::Node* liquid = nullptr;
    RigidCollider* collider = nullptr;
    Core::ParticleRigidBodyWorld world { &s.rigids };
    Core::Gravity gravity;

private:
    double m_spacing;
    std::vector<ProbeSolid*> m_solids;
    std::map<ProbeSolid*, std::vector<Math::vec3f>> m_local;
};

} // namespace Merix::Test
