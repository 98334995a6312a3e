// The liquids' forces on the boundary particles of the solids that take them (two-way coupling): for every such
// particle the sum of the pressure, friction and adhesion forces of the liquid particles within reach, written
// to its cell's "Forces". The worlds sum these into a force and torque per solid.

#include "core/solids/rigid_manager.h"

#include "core/coupling/rigid_reaction_scale.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/collider_cells.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_engine.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_holder.h"

#include <QtCore/QDebug>

#include <algorithm>

namespace Merix::Core {

namespace {

using Math::vec3f;
using Visitor = SPHEngine::NeighborlessQuery::ParticleVisitor<vec3f, int>;
using NeighborVisitor = SPHEngine::NeighborlessQuery::NeighborVisitor<vec3f, int>;

/// Liquids (weakly compressible and main liquid) and snow, of the simulation's objects.
constexpr ParticleProvider::FilterMask kFluidFilter { 0x18u, 0x1u };

/// Keeps the listed cells that hold the columns the sums write and read; the others are skipped, with one
/// critical message for the call, so that no column lookup fails inside the parallel region.
void dropCellsWithoutColumns(SPHEngine::QueryObject& query)
{
    std::vector<SPHEngine::QueryObject::ParticleObject> kept;
    kept.reserve(query.m_particleObjects.size());
    std::uint64_t total = 0;
    const SphRigid* skipped = nullptr;
    for (const SPHEngine::QueryObject::ParticleObject& entry : query.m_particleObjects) {
        RigidParticleSubsampling* cell = cellOf(*entry.m_object);
        const bool usable
            = cell && cell->forces() && (!cell->baseRigid()->useParticleVelocities() || cell->boundaryVelocities());
        if (!usable) {
            if (!skipped && cell)
                skipped = cell->baseRigid();
            continue;
        }
        kept.push_back({ entry.m_object, total });
        total += entry.m_object->m_bvh.root()->numElements();
    }
    if (skipped)
        qCritical() << "Rigid Manager: Boundary cells of" << skipped->objectName()
                    << "lack the columns of the fluid forces and are skipped.";
    query.m_particleObjects = std::move(kept);
    query.m_total = total;
    query.m_chunkCount = (total + query.m_chunkSize - 1) / query.m_chunkSize;
}

/// One bundle of boundary particles: their velocities once, then the pair forces of every liquid within reach.
void sumBundle(const Visitor& v)
{
    RigidParticleSubsampling* cell = cellOf(*v.m_object);
    const SphRigid* solid = cell->baseRigid();
    const vec3f* positions = v.m_object->m_bvh.m_container.m_positions.data();
    vec3f* forces = cell->forces();
    const vec3f* ownVelocities = solid->useParticleVelocities() ? cell->boundaryVelocities() : nullptr;
    const std::uint32_t first = v.m_node->m_begin;
    const std::uint32_t end = v.m_node->m_end;
    vec3f* velocities = v.m_scratch;
    // Which particles have liquid within reach: the rigid-body world's contacts of such particles are wet.
    auto* contacts = cell->findComponent<ParticleRigidBodySamplingExtension>();
    std::uint8_t* wet = contacts ? contacts->liquidNear() : nullptr;
    if (wet)
        std::fill(wet + first, wet + end, std::uint8_t(0));
    for (std::uint32_t i = first; i < end; ++i) {
        forces[i] = vec3f(0.0f, 0.0f, 0.0f);
        if (ownVelocities) {
            velocities[i - first] = ownVelocities[i];
        } else {
            const Math::vec3d p(positions[i][0], positions[i][1], positions[i][2]);
            const Math::vec3d u = solid->pointVelocity(p);
            velocities[i - first] = vec3f(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]));
        }
    }
    const auto hc = static_cast<float>(cell->sampling()->getSpacing());
    v.forNeighbors(kFluidFilter, [&](const NeighborVisitor& nv) {
        const auto* liquid = dynamic_cast<const SphLiquidSolver*>(nv.m_neighbor->m_object);
        if (!liquid)
            return;
        const auto hf = static_cast<float>(liquid->noBoundaryGap() ? liquid->spacing() * 0.5 : liquid->spacing());
        const float areaRatio = (hc * hc) / (hf * hf);
        const VirtualWallLayer layer
            = VirtualWallLayer::of(*cell, static_cast<float>(liquid->rigidSpacing()), liquid->dimensionExponent());
        const RigidReactionScale* reaction = RigidReactionScale::find(*liquid);
        const SphLiquidSolver::RigidForceTerms terms = liquid->rigidForceTerms(*cell, areaRatio);
        nv.processSphNeighborsSingle([&](const vec3f& velocity, std::uint32_t i, std::uint32_t j) {
            vec3f pressure(0.0f, 0.0f, 0.0f);
            vec3f friction(0.0f, 0.0f, 0.0f);
            vec3f adhesion(0.0f, 0.0f, 0.0f);
            liquid->computeRigidForce(terms, i, &velocity, j, layer, pressure, friction, adhesion);
            if (reaction) {
                const float scale = reaction->scale(j, solid);
                if (scale != 1.0f)
                    pressure *= scale;
            }
            forces[i] = ((pressure + friction) + adhesion) + forces[i];
            if (wet)
                wet[i] = 1;
        });
    });
}

} // namespace

bool RigidManager::computeFluidForcesActingOnRigids()
{
    bool required = false;
    for (const ParticleRigid* solid : m_solids)
        required = solid->requiresForces() || required;
    if (!required)
        return false;
    // The sums walk the BVH collider's trees; another collider has none to walk.
    auto* collider = m_colliderHolder ? dynamic_cast<BVHCollider*>(m_colliderHolder->currentCollider()) : nullptr;
    if (!collider)
        return true;

    // Each liquid particle's reaction scale on the solids it lies over, before the sums read it sample by sample.
    for (const std::unique_ptr<ColliderObject>& object : collider->fluidObjects())
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(object->m_object))
            RigidReactionScale::of(*liquid).update(*liquid);

    SPHEngine::QueryObject query;
    query.initialize(collider, collider->objectBVH().root(), RigidParticleSubsampling::kRequiresForcesBit);
    dropCellsWithoutColumns(query);
    auto queue = SPHEngine::createQueue([](int) { return 0; }, OMP::get_max_threads());
    if (query.m_chunkCount > 0)
        SPHEngine::NeighborlessQuery::queueProcessParticles<vec3f>(
            *queue, query, [](const Visitor& v) { sumBundle(v); });
    queue->execute();
    return true;
}

} // namespace Merix::Core
