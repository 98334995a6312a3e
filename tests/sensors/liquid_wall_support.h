#pragma once

// A liquid with hand-placed particles and a solid of hand-placed samples in a scene whose BVH collider the tests
// step, with a per-sample sensor connected to both: the fixture of the force and y+ measurements.

#include "core/objects/connection_slot_interface.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/particle_world_state.h"
#include "sensors/mesh_sensor_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <memory>
#include <vector>

namespace Merix::Test {

/// A liquid outside the scene's managers with hand-placed particles.
class PlacedLiquid : public Core::SphLiquidSolver
{
public:
    explicit PlacedLiquid(double spacing)
    {
        m_objectMask = 0x0B;
        setUniqueID(200);
        setSpacing(spacing);
        setMass();
        setCohesionModel(CohesionModel::None);
        setNoBoundaryGap(false);
    }
    /// The particles with their pressures, all moving with `velocity`; the models the pair terms read are set up.
    void place(const std::vector<Math::vec3f>& positions, const std::vector<float>& pressures,
        const Math::vec3f& velocity = Math::vec3f(0.0f, 0.0f, 0.0f))
    {
        resizeParticlesVector(positions.size(), false);
        unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = velocity;
            m_flags[i] = 0;
            m_pressures[i] = pressures[i];
            ids[i] = static_cast<unsigned int>(i);
        }
        setSortingConsistentWithCollider(false, false);
        preprocess();
        Core::ParticleWorldState state;
        if (std::unique_ptr<ParallelUtils::AbstractQueue> list = fillViscosityBuffer(state))
            list->execute();
    }
};

/// An initialised scene with a BVH collider, a solid (ID 1, one cell) of the given samples, a liquid of the given
/// particles and a sensor of type S connected to both and entered in the scene.
template <class S>
struct LiquidAndSolid
{
    LiquidAndSolid(double spacing, const std::vector<Math::vec3f>& samples, const std::vector<Math::vec3f>& particles,
        const std::vector<float>& pressures, const Math::vec3f& velocity = Math::vec3f(0.0f, 0.0f, 0.0f))
        : wall(makeSolid(spacing, 1))
        , liquid(spacing)
    {
        scene.setInitialized();
        Core::CollisionManager& collision = *scene.managerRoot()->simulationManager()->collisionManager();
        Core::Manager::PluginTable table;
        collision.addFactoriesToMaps(table, new TestColliderFactory<RigidCollider>(QStringLiteral("Test collider")));
        collider = static_cast<RigidCollider*>(collision.createCollider(QStringLiteral("Test collider")));
        fill(firstCell(*wall), samples);
        liquid.place(particles, pressures, velocity);
        collider->subscribeObject(Core::Constants::ObjectType::ObjectParticleFluid, &liquid);
        collider->subscribeObject(Core::Constants::ObjectType::ObjectParticleRigid, wall.get());
        scene.addNodeToMap(&sensor, 0);
        Core::ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor.particlesInputSlot());
        connectSolid(*wall, sensor);
        sensor.registerStatistics();
    }
    ~LiquidAndSolid()
    {
        sensor.rigidInputSlot().deleteAllConnections(false);
        sensor.particlesInputSlot().deleteAllConnections(false);
        scene.removeNodeFromMap(sensor.uniqueID());
    }
    void update() { sensor.update(&scene.sceneState(), 0.0); }
    Core::RigidParticleSubsampling* cell() const { return firstCell(*wall); }
    /// The items of the cell's float column `name`.
    std::vector<float> column(const char* name) const
    {
        const auto* buffer = cell()->particlesConst()->template getTypedBuffer<float>(name);
        return std::vector<float>(buffer->typedData(), buffer->typedData() + buffer->size());
    }

    Core::Scene scene;
    RigidCollider* collider = nullptr;
    std::unique_ptr<Core::SphRigid> wall;
    PlacedLiquid liquid;
    S sensor { nullptr };
};

} // namespace Merix::Test
