// The height sensor's measurement: after every step each boundary sample of the solid casts its rays, the
// distance from where a ray enters the liquid to where it leaves it is the sample's height, and the heights and
// the covered area become the statistics and the colouring range.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/parallel/omp_wrappers.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_engine.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace Merix::Core {

using Math::vec3f;

namespace {

constexpr float kSearchStart = 9999999.0f;
/// Samples per chunk of the pass.
constexpr std::uint64_t kSamplesPerChunk = 64;

/// The statistics of the update with the colouring range under the names the mesh sensors' update reads.
struct UpdateStatistics : HeightSensor::HeightStatistics
{
    double visualizedMinimum() const { return minValue; }
    double visualizedMaximum() const { return maxValue; }
};

/// What every sample's rays read; fixed for one pass.
struct RaySetup
{
    HeightSensor::RayNormalOptions options = HeightSensor::RayNormalOptions::TwoSided;
    /// The Custom direction in world coordinates.
    vec3f customDirection { 0.0f, 0.0f, 0.0f };
    Math::quat<float> rotation;
    double area = 0.0;
    double volumeScalePrefactor = 1.0;
};

/// The query over every cell of the solid in the collider's object tree. The tree orders its objects in space,
/// so the solid's cells need not lie below one node of it (a liquid resting on a plate lies between the plate's
/// top and side cells): the objects of the whole tree are taken, then those of other objects dropped.
void selectCellsOf(SPHEngine::QueryObject& query, BVHCollider& collider, const SphRigid& rigid)
{
    query.initialize(&collider, collider.objectBVH().root(), 0xFFFFFFFFu);
    std::vector<SPHEngine::QueryObject::ParticleObject> cells;
    std::uint64_t total = 0;
    for (const SPHEngine::QueryObject::ParticleObject& object : query.m_particleObjects) {
        if (object.m_object->m_type != ColliderObject::RigidSubsamplingObject
            || object.m_object->m_uniqueId != rigid.uniqueID())
            continue;
        cells.push_back({ object.m_object, total });
        total += object.m_object->m_bvh.root()->numElements();
    }
    query.m_particleObjects = std::move(cells);
    query.m_total = total;
    query.m_chunkCount = (total + query.m_chunkSize - 1) / query.m_chunkSize;
}

} // namespace

void HeightSensor::update(const SceneState* state, double)
{
    if (!hasInitializedScene())
        return;
    SphRigid* rigid = connectedRigid();
    if (!rigid || rigid->behavior() == NodeState::inactive) {
        clearMeasurementDisplay();
        return;
    }
    takeSceneCollider();
    const SceneState* at = state ? state : MeshSensorHelper::sceneState(*this);
    MeshSensorHelper::update<HeightSensor, MapData, UpdateStatistics>(
        false, this, m_mapData.get(), m_collider, rigid, 0, at, [this](UpdateStatistics& statistics, SphRigid* solid) {
            std::vector<HeightStatistics> perChunk;
            updateStats(
                solid, [&perChunk](unsigned long n) { perChunk.resize(n); },
                [](HeightMapSamplingExtension* record, unsigned long i) {
                    record->m_currentHeight.data()[i] = NO_MEASURED_DATA;
                },
                [this, &perChunk](unsigned long chunk, HeightMapSamplingExtension* record, unsigned long i, vec3f,
                    HeightSensorResult* result) {
                    HeightStatistics& part = perChunk[chunk];
                    part.addHeightStatsAtRelativePosition(result->height, result->area);
                    float* heights = record->m_currentHeight.data();
                    if (result->valid)
                        heights[i] = static_cast<float>(result->height);
                    const float shown = visualizedData(record).data()[i];
                    if (shown != NO_MEASURED_DATA) {
                        part.minValue = std::min(part.minValue, static_cast<double>(shown));
                        part.maxValue = std::max(part.maxValue, static_cast<double>(shown));
                    }
                });
            for (const HeightStatistics& part : perChunk)
                statistics += part;
            statistics.numSamples = solid->getNumParticles();
        });
}

void HeightSensor::updateStats(
    SphRigid* rigid, const PrepareSlots& prepareSlots, const ResetSample& resetSample, const FinishSample& finishSample)
{
    buildScene();

    ParticleSolver::SolverDimension dimension = ParticleSolver::ThreeDimensional;
    bool first = true;
    particlesInputSlot().forEachConnectedObject([&](ParticleProvider* provider) {
        if (!first)
            return;
        first = false;
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(provider))
            dimension = liquid->solverDimension();
    });

    const BVHNode* node = m_collider ? m_collider->findNodeForRigid(rigid) : nullptr;
    if (!node)
        return;
    SPHEngine::QueryObject query;
    query.m_chunkSize = kSamplesPerChunk;
    selectCellsOf(query, *m_collider, *rigid);
    prepareSlots(static_cast<unsigned long>(query.m_chunkCount));
    if (query.m_chunkCount == 0)
        return;

    // The solid's placement is current here (the collider update brought it up to date); the rays read it from
    // every thread.
    rigid->updateWorldTransform();
    const Math::quatd& q = rigid->globalOrientation();
    RaySetup rays;
    rays.options = m_rayNormalOptions;
    rays.rotation = Math::quat<float>(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    if (m_rayNormalOptions == RayNormalOptions::Custom) {
        Math::vec3d v = m_rayDirection;
        const double length = v.length();
        if (length > 0.0)
            v = v / length;
        const vec3f single(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
        rays.customDirection = m_localTransform ? rays.rotation.rotatedVector(single) : single;
    }
    rays.area = computeParticleSurfaceArea(rigid->spacing(), dimension);
    rays.volumeScalePrefactor = volumeScaleFactorPrefactor();

    // One height search along `direction` from `origin`: the entry, then the exit from there.
    const auto heightAlong = [this](const vec3f& origin, const vec3f& direction, double& height) {
        Ray ray(origin, direction);
        FluidIntersection search { kSearchStart, true, true };
        findFluidIntersection(ray, search);
        if (search.notFound)
            return false;
        ray.setOrigin(origin + direction * search.distance);
        search.distance = kSearchStart;
        findFluidIntersection(ray, search);
        height = static_cast<double>(search.distance);
        return true;
    };

    const auto castRays
        = [&](RigidParticleSubsampling* cell, const vec3f* positions, const vec3f* normals, std::uint32_t first,
              std::uint32_t begin, std::uint32_t end, std::vector<HeightSensorResult>& results) {
              for (std::uint32_t i = begin; i < end; ++i) {
                  HeightSensorResult& result = results[i - first];
                  vec3f d = rays.customDirection;
                  if (rays.options != RayNormalOptions::Custom) {
                      if (!normals)
                          continue;
                      d = rays.rotation.rotatedVector(normals[i]);
                  }
                  if (d.length() < 1e-6f)
                      continue;
                  if (rays.options == RayNormalOptions::OneSided_Flipped)
                      d = d * -1.0f;
                  double height = 0.0;
                  bool found = heightAlong(positions[i], d, height);
                  if (rays.options == RayNormalOptions::TwoSided) {
                      double backward = 0.0;
                      const bool backwardFound = heightAlong(positions[i], d * -1.0f, backward);
                      result.flipped = backwardFound && backward > height;
                      if (result.flipped)
                          height = backward;
                      found = found || backwardFound;
                  }
                  result.height = height;
                  if (!found)
                      continue;
                  result.valid = true;
                  result.area = rays.area;
                  const double scale = static_cast<double>(cell->particleVolumeScale(i)) * rays.volumeScalePrefactor;
                  if (scale < 1.0)
                      result.area *= scale;
              }
          };

    const auto relevant = [this](const BVHNode* n) {
        for (const FluidData& entry : m_fluidData) {
            const float r = entry.smoothingRadius;
            AABB grown(n->m_aabb.min() - vec3f(r, r, r), n->m_aabb.max() + vec3f(r, r, r));
            if (entry.tree->intersectsAABB(entry.tree->root(), grown))
                return true;
        }
        return false;
    };

    auto queue = SPHEngine::createQueue([](int) { return std::vector<HeightSensorResult>(); }, OMP::get_max_threads());
    SPHEngine::NeighborlessQuery::queueProcessParticles<unsigned char>(*queue, query, [&](const auto& visitor) {
        auto* cell = dynamic_cast<RigidParticleSubsampling*>(visitor.m_object->m_object);
        HeightMapSamplingExtension* record = cell ? cell->findComponent<HeightMapSamplingExtension>() : nullptr;
        // A cell nobody gave a height record (not queried at level 0) has no samples of this sensor.
        if (!record)
            return;
        const BVHNode* chunkNode = visitor.m_node;
        std::uint64_t offset = 0;
        for (const SPHEngine::QueryObject::ParticleObject& object : query.m_particleObjects)
            if (object.m_object == visitor.m_object)
                offset = object.m_offset;
        const auto chunk = static_cast<unsigned long>((offset + chunkNode->m_begin) / kSamplesPerChunk);
        const std::uint32_t begin = chunkNode->m_begin;
        const std::uint32_t end = chunkNode->m_end;
        for (std::uint32_t i = begin; i < end; ++i)
            resetSample(record, i);
        std::vector<HeightSensorResult>& results = visitor.m_threadData->m_value;
        results.assign(end - begin, HeightSensorResult {});

        BufferSet& samples = cell->particleSet();
        const vec3f* positions = samples.positions().data();
        const auto* normalColumn = samples.getTypedBuffer<vec3f>("objectSpaceNormal", true);
        const vec3f* normals = normalColumn && normalColumn->isEnabled() ? normalColumn->typedData() : nullptr;

        if (relevant(chunkNode)) {
            ParticleBVH::traverseLeaves(
                chunkNode,
                [&](const BVHNode* n) {
                    if (!n->isInner() && relevant(n))
                        castRays(cell, positions, normals, begin, n->m_begin, n->m_end, results);
                },
                [&](const BVHNode* n) { return n->isInner() && relevant(n); });
        }

        const auto* idColumn = samples.getTypedBuffer<unsigned int>("ID", true);
        const unsigned int* ids = idColumn && idColumn->isEnabled() ? idColumn->typedData() : nullptr;
        for (std::uint32_t i = begin; i < end; ++i) {
            if (ids && (ids[i] & RigidParticleSubsampling::kDeletedByDomainBit) != 0)
                continue;
            finishSample(chunk, record, i, positions[i], &results[i - begin]);
        }
    });
    queue->execute();
}

} // namespace Merix::Core
