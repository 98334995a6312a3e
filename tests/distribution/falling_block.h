#pragma once

// The block the distributed comparisons run: a closed three-dimensional tank of 16 × 6 × 12 lattice cells, a volume
// source filling the block's box as the run starts, and a worker tree over that box, so that two workers split the
// block in the middle along x (each keeps what lies in its own box).

#include "core/objects/connection_slot_interface.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_solver.h"
#include "core/sources/volume_source.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/workers/mpi_world.h"

#include "distribution/mpi_ranks.h"
#include "hydrostatic_column/tank_scene.h"

#include <stdexcept>

namespace Merix::Test::FallingBlock {

/// The closed tank at `spacing`, holding a liquid of the catalogue's `liquidType`.
inline Examples::TankLattice closedTank(double spacing, const char* liquidType = "Merix Solver")
{
    Examples::TankLattice box;
    box.threeDimensional = true;
    box.closed = true;
    box.cells[0] = 16;
    box.cells[1] = 6;
    box.cells[2] = 12;
    box.spacing = spacing;
    box.liquidType = liquidType;
    return box;
}

/// The block's volume source over `size` around `centre` (every lattice place, uniform), not yet connected.
inline Core::VolumeSource* makeBlockSource(Core::Scene& scene, const Math::vec3d& centre, const Math::vec3d& size)
{
    auto* source = dynamic_cast<Core::VolumeSource*>(scene.createObject(
        QStringLiteral("Volume Source"), QStringLiteral("Block"), Core::Constants::InitMode::New, 0));
    if (!source)
        throw std::runtime_error("The volume source could not be created.");
    source->setFillType(Core::VolumeComponent::all);
    source->setFillMethod(Core::VolumeSource::uniform);
    source->setScale(size);
    source->setPosition(centre);
    source->updateWorldTransform();
    return source;
}

/// A distributed liquid takes emitted particles through its worker object, to which its sources move when its
/// companions are made; a source made after them is moved here.
inline void connectToWorkers(Core::Scene& scene, Core::VolumeSource& source)
{
    for (const auto& entry : scene.nodes()) {
        auto* liquid = dynamic_cast<Core::ParticleSolver*>(entry.second);
        Core::ParticleSolver* worker = liquid ? liquid->getAssociatedMpiWorkerObject() : nullptr;
        if (!worker)
            continue;
        liquid->particleEmitterInputSlot().deleteAllConnections(false);
        Core::ConnectionSlotInterface::connect_throw(
            &source.particleEmitterOutputSlot(), &worker->particleEmitterInputSlot());
    }
}

/// The worker tree over the block's box, as a host's default tree over the scene's sources lies; its shape is the
/// block's, so that the first balancing pass does not rebuild it.
inline void buildWorkerTreeOver(const Math::vec3d& centre, const Math::vec3d& size)
{
    Math::vec3f low;
    Math::vec3f high;
    for (int a = 0; a < 3; ++a) {
        low[a] = static_cast<float>(centre[a] - 0.5 * size[a]);
        high[a] = static_cast<float>(centre[a] + 0.5 * size[a]);
    }
    world().buildWorkerTree(nullptr, Core::AABB(low, high));
}

} // namespace Merix::Test::FallingBlock
