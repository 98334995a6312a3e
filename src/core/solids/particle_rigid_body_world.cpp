#include "core/solids/particle_rigid_body_world.h"

#include "core/distribution/mpi_world.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace Merix::Core {

ParticleRigidBodyWorld::ParticleRigidBodyWorld(RigidManager* manager)
    : RigidBodyWorld(manager)
{ }

ParticleRigidBodyWorld::~ParticleRigidBodyWorld()
{
    if (RigidManager* manager = rigidManager())
        for (const std::unique_ptr<Node>& node : manager->objects())
            if (auto* rigid = dynamic_cast<SphRigid*>(node.get()); rigid && rigid->particleRigidBodyObject())
                rigid->removeParticleRigidBodyPhysicsObject();
}

double ParticleRigidBodyWorld::requiredTimestep() const
{
    return std::numeric_limits<double>::max();
}

void ParticleRigidBodyWorld::createMissingPhysicsObjects()
{
    RigidManager* manager = rigidManager();
    if (!manager)
        return;
    // By index: the list is read again after every addition.
    for (std::size_t i = 0; i < manager->objects().size(); ++i) {
        auto* rigid = dynamic_cast<SphRigid*>(manager->objects()[i].get());
        if (rigid && !rigid->excludeFromRBSimulation() && !rigid->particleRigidBodyObject())
            rigid->addParticleRigidBodyPhysicsObject();
    }
}

void ParticleRigidBodyWorld::buildParticleChunks(
    const std::vector<ParticleRigidBodyObject*>& bodies, std::vector<ParticleChunk>& chunks)
{
    chunks.clear();
    std::uint32_t total = 0;
    for (const ParticleRigidBodyObject* body : bodies)
        total += static_cast<std::uint32_t>(body->numParticles());
    const auto share = static_cast<std::uint32_t>(total / (3u * static_cast<std::uint32_t>(OMP::get_max_threads())));
    const std::uint32_t chunkSize = std::max(kMinimumChunkSize, share);

    MPI::World* world = MPI::World::Instance();
    const bool distributed = world->implementation().supportsDistributedComputation();
    for (std::uint32_t b = 0; b < bodies.size(); ++b) {
        const SphRigid& rigid = *bodies[b]->rigid();
        for (const std::unique_ptr<UniformRigidSampling>& level : rigid.samplings()) {
            if (!level->isSimulationLevel())
                continue;
            for (std::size_t c = 0; c < level->numSubsamplings(); ++c) {
                RigidParticleSubsampling* cell = level->getSubsampling(c);
                if (distributed) {
                    const Math::vec3f centre = cell->leafCenter();
                    if (!MPI::ownsPosition(world->ownWorkerNode().m_ownershipAABB, centre.data()))
                        continue;
                }
                auto* extension = cell->findComponent<ParticleRigidBodySamplingExtension>();
                if (!extension)
                    continue;
                const auto n = static_cast<std::uint32_t>(cell->particlesConst()->numItems());
                std::uint32_t begin = 0;
                while (n - begin > chunkSize) {
                    chunks.push_back({ begin, begin + chunkSize, b, extension });
                    begin += chunkSize;
                }
                if (begin < n)
                    chunks.push_back({ begin, n, b, extension });
            }
        }
    }
}

} // namespace Merix::Core
