#include "core/sensors/mesh_sensor.h"

#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/particle_bvh_queries.h"

#include <algorithm>
#include <vector>

namespace Merix::Core {

namespace {

/// One liquid that wets: its collider side (what the collider's objects point to), its positions and its
/// contact radius in single precision.
struct WettingFluid
{
    const ParticleColliderInterface* object;
    const Math::vec3f* positions;
    float radius;
    float radius2;
};

/// The collider objects of liquids (0x8) and snow (0x10) that take part in the collider (0x2).
constexpr ParticleProvider::FilterMask kWettingObjects { 0x8 | 0x10, 0x2 };

std::vector<WettingFluid> collectWettingFluids(const ParticlePostProcessorSlot::Input& fluids)
{
    std::vector<WettingFluid> result;
    fluids.forEachConnectedObject([&result](ParticleProvider* provider) {
        auto* liquid = dynamic_cast<SphLiquidSolver*>(provider);
        if (!liquid || liquid->behavior() == Node::NodeState::inactive)
            return;
        const double spacing = liquid->spacing();
        const auto radius = static_cast<float>(liquid->noBoundaryGap() ? spacing : spacing * 1.25);
        const auto* positions = liquid->particlesConst()->getTypedBuffer<Math::vec3f>("Position", true);
        result.push_back({ static_cast<const ParticleColliderInterface*>(liquid),
            positions ? positions->typedData() : nullptr, radius, radius * radius });
    });
    return result;
}

/// Marks the samples of one rigid chunk that a wetting liquid touches, then credits them.
void markRigidChunk(const BVHCollider& collider, const BVHCollider::RigidChunk& chunk,
    const std::vector<WettingFluid>& fluids, float searchRadius, bool trackTime, double dt)
{
    RigidParticleSubsampling* cell = chunk.m_subsampling;
    auto* record = cell ? cell->findComponent<WetMapSamplingExtension>() : nullptr;
    bool* const current = record ? record->m_current.data() : nullptr;
    const auto* positionColumn = cell ? cell->particlesConst()->getTypedBuffer<Math::vec3f>("Position", true) : nullptr;
    if (!current || !positionColumn)
        return;
    const Math::vec3f* samples = positionColumn->typedData();
    const BVHNode* node = chunk.m_node;

    collider.traverseCollidingObjectLeaves(
        node->m_aabb, searchRadius, kWettingObjects, false, [&](const ColliderObject* object) {
            const auto fluid = std::find_if(fluids.begin(), fluids.end(),
                [object](const WettingFluid& candidate) { return candidate.object == object->m_object; });
            if (fluid == fluids.end() || !fluid->positions)
                return;
            const float radius2 = fluid->radius2;
            const auto reporter = ParticleBVHQueries::makeSimdPairReporter(
                [current, radius2](std::uint32_t i, std::uint32_t, float d2) {
                    if (d2 < radius2)
                        current[i] = true;
                },
                radius2);
            ParticleBVHQueries::findCollidingParticles_Simd(
                node, samples, object->m_bvh.root(), fluid->positions, fluid->radius, reporter);
        });

    bool* const accumulated = record->m_accumulated.data();
    float* const times = trackTime ? record->m_wettingTimes.data() : nullptr;
    bool wetted = false;
    for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
        if (!current[i])
            continue;
        wetted = true;
        accumulated[i] = true;
        if (times)
            times[i] = static_cast<float>(static_cast<double>(times[i]) + dt);
    }
    if (wetted)
        record->m_anyWetted.store(true, std::memory_order_relaxed);
}

} // namespace

void MeshSensor::update(const SceneState* state, double dt)
{
    m_rigidSlot.forEachConnectedObject([](SphRigid* rigid) {
        if (rigid && rigid->behavior() != NodeState::inactive)
            rigid->regenerateParticles(false);
    });

    const auto [collider, time] = MeshSensorHelper::sceneColliderAndTime(*this, state);
    if (collider)
        collider->updateGridForPostprocessing(time);

    // Taken after the collider's update: a rebuild of its trees sorts the liquids' particles, and positions read
    // before it would no longer be those the trees index.
    const std::vector<WettingFluid> fluids = collectWettingFluids(particlesInputSlot());
    float searchRadius = 0.0f;
    for (const WettingFluid& fluid : fluids)
        searchRadius = std::max(searchRadius, fluid.radius);

    // Any other collider keeps no rigid chunks: the solid keeps all its values then, "Current" included.
    if (const auto* bvh = dynamic_cast<const BVHCollider*>(collider)) {
        const bool trackTime = m_wettingTimeEnabled;
        m_rigidSlot.forEachConnectedObject([&](SphRigid* rigid) {
            if (!rigid || rigid->behavior() == NodeState::inactive)
                return;
            const auto [begin, end] = bvh->getRigidChunkIndexRange(*rigid);
            ParallelUtils::OpList<> list(OMP::get_max_threads());
            if (const std::size_t chunks = rigid->getNumParticleChunks(); chunks > 0) {
                list.map(
                    chunks,
                    [rigid](std::size_t i) {
                        const ParticleProvider::ParticleChunk chunk = rigid->getParticleChunk(i);
                        auto* cell = dynamic_cast<RigidParticleSubsampling*>(chunk.array);
                        if (auto* record = cell ? cell->findComponent<WetMapSamplingExtension>() : nullptr)
                            record->clearCurrent(chunk.begin, chunk.end);
                    },
                    ParallelUtils::ScheduleHints::dynamic(1));
            }
            if (end > begin) {
                const std::vector<BVHCollider::RigidChunk>& rigidChunks = bvh->rigidChunks();
                list.map(
                    static_cast<std::size_t>(end - begin),
                    [&, first = begin](std::size_t k) {
                        markRigidChunk(*bvh, rigidChunks[first + k], fluids, searchRadius, trackTime, dt);
                    },
                    ParallelUtils::ScheduleHints::dynamic(1));
            }
            list.execute();
        });
    }

    setWetMapChanged();
    particlesInputSlot().forEachConnectedObject([](ParticleProvider* provider) {
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(provider))
            liquid->m_colorsOutdated = true;
    });
    setStatisticsChanged();
    clearLazyUpdateRequired();
}

} // namespace Merix::Core
