#include "core/coupling/rigid_reaction_scale.h"
#include "core/parallel/op_list.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/force_sensor_pass_state.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Merix::Core {

namespace {

using Result = ForceSensor::ForceSensorResult;
using Statistics = ForceSensor::ForceAndTorqueStatistics;
using ResultList = std::vector<Result>;

using CachedNodeEntry = MeshSensorHelper::CachedNodeData<Result>;
using ColliderObjectTree = BVHCollider::ObjectBVH;

using ThreadScratch = ForceSensorPassState::ThreadScratch;

/// Each thread's scratch lists are the pass state's, kept from update to update.
struct ThreadScratchOf
{
    ForceSensorPassState* state;
    ThreadScratch* operator()(int thread) const { return &state->threads[static_cast<std::size_t>(thread)]; }
};

/// The force sensor's query radius towards a cell: the largest of the cohesion support, the liquid's support and
/// its pairwise radius.
double forceQueryRadius(ParticleSolver* solver, RigidParticleSubsampling* cell)
{
    double radius = MeshSensorBase::defaultPairwiseQueryRadiusFunc()(solver, cell);
    if (const auto* liquid = dynamic_cast<const SphLiquidSolver*>(solver)) {
        if (const CohesionModelInterface* cohesion = liquid->getCohesionModelImpl(SphLiquidSolver::OtherUse))
            radius = std::max(radius, cohesion->supportRadius());
        radius = std::max(radius, liquid->supportRadius());
    }
    return radius;
}

} // namespace

double ForceSensor::computePressure(const ForceSensorResult& result) const
{
    if (result.area == 0.0)
        return 0.0;
    return static_cast<double>((result.pressureForce + result.adhesionForce).length()) / result.area;
}

double ForceSensor::computeShearStress(const ForceSensorResult& result) const
{
    if (result.area == 0.0)
        return 0.0;
    return static_cast<double>(result.frictionForce.length()) / result.area;
}

std::uint64_t ForceSensor::batchChunkCount(bool smoothing, std::uint64_t chunks, std::uint64_t samples)
{
    if (chunks == 0)
        return 0;
    if (!smoothing)
        return chunks;
    // A solid with fewer samples than chunks still measures a chunk per batch.
    const std::uint64_t samplesPerChunk = std::max<std::uint64_t>(samples / chunks, 1);
    const std::uint64_t batchSize = std::max<std::uint64_t>(kSmoothingBatchSamples / samplesPerChunk, 1);
    const std::uint64_t batches = (chunks + batchSize - 1) / batchSize;
    return (chunks + batches - 1) / batches;
}

void ForceSensor::update()
{
    if (const SceneState* state = MeshSensorHelper::sceneState(*this))
        update(state, 0.0);
}

void ForceSensor::update(const SceneState* state, double)
{
    if (!hasInitializedScene())
        return;
    SphRigid* rigid = connectedRigid();
    if (rigid && particlesInputSlot().size() > 0 && rigid->behavior() != NodeState::inactive && state) {
        const bool waitForMpiData = !state->synchronizedMPIDataAvailable();
        Collider* collider = MeshSensorHelper::sceneCollider(*this);
        const auto measure = [&](Statistics& statistics, SphRigid* solid) {
            std::vector<Statistics> slots;
            updateStats(
                waitForMpiData, collider, solid, [&slots](unsigned long n) { slots.resize(n); },
                [](ForceMapSamplingExtension* record, unsigned long i) {
                    if (float* current = record->m_currentForce.data())
                        current[i] = NO_MEASURED_DATA;
                },
                [&](unsigned long slot, ForceMapSamplingExtension* record, unsigned long i, Math::vec3f p,
                    Math::vec3f& center, ForceSensorResult* result) {
                    finishMeasuredSample(slots[slot], waitForMpiData, record, i, p, center, *result);
                });
            for (const Statistics& partial : slots)
                statistics += partial;
        };
        MeshSensorHelper::update<ForceSensor, MapData, Statistics>(
            waitForMpiData, this, m_mapData.get(), collider, rigid, m_coloringMode, state, measure);
        clearLazyUpdateRequired();
        return;
    }
    clearMeasurementDisplay();
}

void ForceSensor::finishMeasuredSample(Statistics& statistics, bool waitForMpiData, ForceMapSamplingExtension* record,
    unsigned long index, const Math::vec3f& position, const Math::vec3f& center, const ForceSensorResult& result)
{
    if (!result.hasFluidNeighbors) {
        statistics.totalArea += result.area;
    } else {
        const double pressure = computePressure(result);
        const double shearStress = computeShearStress(result);
        statistics.addForceAtRelativePosition(position - center, result.pressureForce, result.adhesionForce,
            result.frictionForce, result.area, pressure, shearStress);
        if (result.inContact) {
            const double shown = colorsPressure() ? pressure : shearStress;
            if (float* current = record->m_currentForce.data())
                current[index] = static_cast<float>(shown);
            const auto raise = [index](BufferSet::TypedBufferRef<float>& column, double value) {
                float* items = column.data();
                // A column switched off has no storage: its maximum is not written.
                if (!items || !column.buffer()->isEnabled())
                    return;
                const auto v = static_cast<float>(value);
                items[index] = items[index] == NO_MEASURED_DATA ? v : std::max(items[index], v);
            };
            if (!waitForMpiData && (m_trackMaxPressure || m_trackMaxShearStress)) {
                record->hasAccumulatedData = true;
                if (m_trackMaxPressure)
                    raise(record->m_accumulatedMaxForce, pressure);
                if (m_trackMaxShearStress)
                    raise(record->m_accumulatedMaxShearStress, shearStress);
            }
        }
    }
    if (const float* shown = visualizedData(record).data()) {
        const float value = shown[index];
        if (value != NO_MEASURED_DATA) {
            statistics.minColoredValue = std::min(statistics.minColoredValue, static_cast<double>(value));
            statistics.maxColoredValue = std::max(statistics.maxColoredValue, static_cast<double>(value));
        }
    }
}

void ForceSensor::updateStats(bool waitForMpiData, Collider* collider, SphRigid* rigid,
    const PrepareSlots& prepareSlots, const ResetSample& resetSample, const FinishSample& finishSample)
{
    auto* bvh = dynamic_cast<BVHCollider*>(collider);
    if (!bvh || !rigid)
        return;

    Spatial* centerObject = rigid;
    m_centerOfRotationSlot.forEachConnectedObject([&centerObject](Spatial* peer) {
        if (peer && centerObject)
            centerObject = peer;
    });
    centerObject->updateWorldTransform();
    const Math::vec3d worldCenter = centerObject->globalPosition();
    Math::vec3f center(
        static_cast<float>(worldCenter[0]), static_cast<float>(worldCenter[1]), static_cast<float>(worldCenter[2]));

    const std::pair<std::uint64_t, std::uint64_t> chunkRange = bvh->getRigidChunkIndexRange(*rigid);
    const std::uint64_t firstChunk = chunkRange.first;
    const std::uint64_t endChunk = chunkRange.second;

    std::vector<SphLiquidSolver*> liquids;
    particlesInputSlot().forEachConnectedObject([&liquids](ParticleProvider* provider) {
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(provider))
            liquids.push_back(liquid);
    });
    const ParticleSolver::SolverDimension dimension
        = liquids.empty() ? ParticleSolver::ThreeDimensional : liquids.front()->solverDimension();
    const ParticleProvider::FilterMask filter { 24u, waitForMpiData ? 1u : 2u };
    if (waitForMpiData)
        if (ParticleWorldState* world = MeshSensorHelper::sceneParticleWorldState(*this))
            for (SphLiquidSolver* liquid : liquids)
                liquid->waitForPersistentMpiData(*world);

    if (firstChunk >= endChunk)
        return;
    // The solid feels each particle's reaction with its scale (RigidReactionScale): read anew for these positions
    // from the lists of the run's last step, or where the collider's update re-sorted the particles since, from the
    // factors read before it; the particles a distributed run gathered bring the factors their workers read. A
    // frame loaded outside a run has no lists of its own (those left are another frame's), so it reads every
    // reaction unscaled, whatever was shown before.
    const bool running = scene() && sceneContext()->sceneState().m_isSimulating;
    const auto refresh = [running](SphLiquidSolver& liquid) {
        RigidReactionScale& reaction = RigidReactionScale::of(liquid);
        if (!running)
            reaction.clear();
        else if (liquid.getAssociatedMpiWorkerObject())
            reaction.updateFromCarried(liquid);
        else
            reaction.updateForRun(liquid);
    };
    for (SphLiquidSolver* liquid : liquids) {
        refresh(*liquid);
        if (auto* worker = dynamic_cast<SphLiquidSolver*>(liquid->getAssociatedMpiWorkerObject()))
            refresh(*worker);
    }
    const std::uint64_t chunks = endChunk - firstChunk;
    prepareSlots(static_cast<unsigned long>(chunks));

    const AABB ownership = MPI::World::Instance()->ownWorkerNode().m_ownershipAABB;
    const double prefactor = volumeScaleFactorPrefactor();
    const double sampleArea = computeParticleSurfaceArea(rigid->spacing(), dimension);

    // The liquid a collider object's particles belong to, or null for objects of other solvers.
    const auto connectedLiquidOf = [&liquids](const ColliderObject* object) -> const SphLiquidSolver* {
        auto* solver = dynamic_cast<ParticleSolver*>(object->m_object);
        if (!solver)
            return nullptr;
        for (SphLiquidSolver* liquid : liquids)
            if (solver == liquid || solver == liquid->getAssociatedMpiWorkerObject()
                || solver->getAssociatedMpiWorkerObject() == liquid)
                return dynamic_cast<const SphLiquidSolver*>(solver);
        return nullptr;
    };

    const std::vector<BVHCollider::RigidChunk>& rigidChunks = bvh->rigidChunks();
    // The raw results of the samples of `node`, a node of `cell`'s tree, into `results` (one per sample).
    const auto rawMeasurement = [&](RigidParticleSubsampling* cell, const BVHNode* node, ResultList& results) {
        const std::uint32_t begin = node->m_begin;
        results.assign(node->m_end - begin, Result {});
        const Math::vec3f* samples = cell->positionRef().data();
        const auto radius = static_cast<float>(maxQueryRadius(cell, forceQueryRadius));
        bvh->traverseCollidingObjectLeaves(node->m_aabb, radius, filter, false, [&](const ColliderObject* object) {
            if (object->m_type != ColliderObject::FluidObject)
                return;
            const SphLiquidSolver* liquid = connectedLiquidOf(object);
            if (!liquid)
                return;
            const auto r = static_cast<float>(forceQueryRadius(const_cast<SphLiquidSolver*>(liquid), cell));
            const double spacing = liquid->noBoundaryGap() ? 0.5 * liquid->spacing() : liquid->spacing();
            const auto close = static_cast<float>(2.0 * spacing);
            const float close2 = close * close;
            const Math::vec3f* fluid
                = object->m_object->particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
            const VirtualWallLayer layer
                = VirtualWallLayer::of(*cell, static_cast<float>(liquid->rigidSpacing()), liquid->dimensionExponent());
            const RigidReactionScale* reaction = RigidReactionScale::find(*liquid);
            // What the pair terms read of the liquid and the cell, once for the object's pairs.
            const SphLiquidSolver::RigidForceTerms terms
                = liquid->rigidForceTerms(*cell, cell->fluidAreaFactor(*liquid));
            const auto reporter = ParticleBVHQueries::makeSimdPairReporter(
                [&](std::uint32_t particle, std::uint32_t sample, float d2) {
                    Result& result = results[sample - begin];
                    const float scale = reaction ? reaction->scale(particle, cell->baseRigid()) : 1.0f;
                    if (scale == 1.0f) {
                        liquid->computeRigidForce(terms, sample, nullptr, particle, layer, result.pressureForce,
                            result.frictionForce, result.adhesionForce);
                    } else {
                        Math::vec3f pressure(0.0f, 0.0f, 0.0f);
                        liquid->computeRigidForce(terms, sample, nullptr, particle, layer, pressure,
                            result.frictionForce, result.adhesionForce);
                        result.pressureForce += pressure * scale;
                    }
                    result.hasFluidNeighbors = true;
                    if (d2 < close2)
                        result.inContact = true;
                },
                r * r);
            ParticleBVHQueries::findCollidingParticles_Simd(object->m_bvh.root(), fluid, node, samples, r, reporter);
        });
        const unsigned int* ids = cell->particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::uint32_t i = begin; i < node->m_end; ++i) {
            if (static_cast<std::int32_t>(ids[i]) < 0)
                continue;
            double area = sampleArea;
            const double scale = static_cast<double>(cell->particleVolumeScale(i)) * prefactor;
            if (scale < 1.0)
                area *= scale;
            results[i - begin].area = area;
        }
    };

    const bool smoothing = rigid->noBoundaryGap();
    const std::uint64_t batchSize = batchChunkCount(smoothing, chunks, rigid->getNumParticles());
    ForceSensorPassState& state = *m_passState;
    MeshSensorHelper::SmoothingSensorDataCache<Result>& cache = state.cache;
    const ColliderObjectTree& objectTree = bvh->objectBVH();
    const std::uint32_t rigidId = rigid->uniqueID();

    // With smoothing, the neighbour lists of the chunks hold while the chunk range keeps its cells, nodes and
    // trees; a solid that moves its samples one by one has them found at every update.
    if (smoothing) {
        bool unchanged = !rigid->useParticleVelocities() && state.collider == collider && state.firstChunk == firstChunk
            && state.keys.size() == chunks;
        state.keys.resize(chunks);
        for (std::uint64_t k = 0; k < chunks; ++k) {
            const BVHCollider::RigidChunk& chunk = rigidChunks[firstChunk + k];
            const ForceSensorPassState::ChunkKey key { chunk.m_subsampling, chunk.m_node,
                chunk.m_colliderObject->m_treeStamp,
                chunk.m_subsampling->findComponent<ForceMapSamplingExtension>() != nullptr,
                chunk.m_colliderObject->m_isInactive };
            unchanged = unchanged && state.keys[k] == key;
            state.keys[k] = key;
        }
        if (!unchanged) {
            state.neighbors.resize(chunks);
            for (ForceSensorPassState::ChunkNeighbors& lists : state.neighbors)
                lists.built = false;
        }
        state.collider = collider;
        state.firstChunk = firstChunk;
    }

    // The box of `node` grown by `radius` on every side.
    const auto grownBox = [](const BVHNode* node, float radius) {
        return AABB(node->m_aabb.min() - Math::vec3f(radius, radius, radius),
            node->m_aabb.max() + Math::vec3f(radius, radius, radius));
    };

    // The samples every sample of chunk `index` is smoothed over: the samples of the solid's measured cells
    // within the smoothing radius, in the order they are summed (the nearby cells as the object tree holds them,
    // their chunks and leaves in order); each with the factor that fades its weight out from 0.8 radius on.
    const auto findNeighbors = [&](std::uint64_t index, ForceSensorPassState::ChunkNeighbors& lists,
                                   ThreadScratch& scratch) {
        const BVHCollider::RigidChunk& chunk = rigidChunks[index];
        RigidParticleSubsampling* cell = chunk.m_subsampling;
        const BVHNode* node = chunk.m_node;
        const std::uint32_t begin = node->m_begin;
        const std::uint32_t count = node->m_end - begin;
        const float radius = cell->neighborQueryRadius();
        const float r2 = radius * radius;
        const float a2 = 0.64f * r2;
        const Math::vec3f* positions = cell->positionRef().data();
        const AABB grown = grownBox(node, radius);
        lists.built = false;
        lists.leaves.clear();
        lists.nearChunks.clear();
        lists.sourceCount = 0;
        ColliderObjectTree::traverseLeaves(
            objectTree.root(),
            [&](const BVHNode* leaf) {
                if (leaf->isInner() || !leaf->m_aabb.intersects(grown))
                    return;
                for (std::uint32_t k = leaf->m_begin; k < leaf->m_end; ++k) {
                    const ColliderObject* object = objectTree.m_container.m_objects[k];
                    if (object->m_type != ColliderObject::RigidSubsamplingObject || object->m_uniqueId != rigidId
                        || object->m_isInactive || !object->m_bvh.root()->m_aabb.intersects(grown))
                        continue;
                    auto* other = static_cast<RigidParticleSubsampling*>(object->m_object);
                    if (!other->findComponent<ForceMapSamplingExtension>())
                        continue;
                    const auto firstOwn = static_cast<std::uint64_t>(std::max(object->m_firstChunk, 0));
                    const std::uint64_t endOwn
                        = firstOwn + static_cast<std::uint64_t>(std::max(object->m_numChunks, 0));
                    for (std::uint64_t c = firstOwn; c < endOwn && c < rigidChunks.size(); ++c) {
                        const BVHCollider::RigidChunk& near = rigidChunks[c];
                        if (near.m_colliderObject != object || !near.m_node->m_aabb.intersects(grown))
                            continue;
                        const auto nearIndex = static_cast<std::uint32_t>(lists.nearChunks.size());
                        lists.nearChunks.push_back({ c, near.m_node, object->m_treeStamp });
                        ParticleBVH::traverseLeaves(
                            near.m_node,
                            [&](const BVHNode* n) {
                                if (n->isInner() || !n->m_aabb.intersects(grown))
                                    return;
                                lists.leaves.push_back({ nearIndex, lists.sourceCount, n });
                                lists.sourceCount += n->m_end - n->m_begin;
                            },
                            [&](const BVHNode* n) { return n->isInner() && n->m_aabb.intersects(grown); });
                    }
                }
            },
            [&](const BVHNode* n) { return n->isInner() && n->m_aabb.intersects(grown); });

        scratch.ownLeaves.clear();
        ParticleBVH::traverseLeaves(
            node,
            [&](const BVHNode* n) {
                if (!n->isInner())
                    scratch.ownLeaves.push_back(n);
            },
            [](const BVHNode* n) { return n->isInner(); });
        lists.rows.assign(count + 1, 0);
        lists.entries.clear();
        // Leaf pairs farther apart than the radius hold no neighbours; the leaves of the chunk cover it in order.
        for (const BVHNode* own : scratch.ownLeaves) {
            const AABB reach = grownBox(own, radius);
            for (std::uint32_t i = own->m_begin; i < own->m_end; ++i) {
                lists.rows[i - begin] = static_cast<std::uint32_t>(lists.entries.size());
                const Math::vec3f p = positions[i];
                for (const ForceSensorPassState::ChunkNeighbors::Leaf& leaf : lists.leaves) {
                    if (!reach.intersects(leaf.node->m_aabb))
                        continue;
                    const Math::vec3f* otherPositions
                        = rigidChunks[lists.nearChunks[leaf.near].chunk].m_subsampling->positionRef().data();
                    for (std::uint32_t j = leaf.node->m_begin; j < leaf.node->m_end; ++j) {
                        const float d2 = (otherPositions[j] - p).squaredLength();
                        if (!(d2 < r2))
                            continue;
                        const float x = (d2 - a2) / (r2 - a2);
                        lists.entries.push_back(
                            { leaf.first + (j - leaf.node->m_begin), x > 0.0f ? std::max(1.0f - x, 0.0f) : 1.0f });
                    }
                }
            }
        }
        lists.rows[count] = static_cast<std::uint32_t>(lists.entries.size());
        lists.built = true;
    };

    // The lists of a chunk stand while each nearby chunk still has the node and tree it had when they were found.
    const auto neighborsHold = [&](const ForceSensorPassState::ChunkNeighbors& lists) {
        if (!lists.built)
            return false;
        for (const ForceSensorPassState::ChunkNeighbors::NearChunk& near : lists.nearChunks)
            if (near.chunk >= rigidChunks.size() || rigidChunks[near.chunk].m_node != near.node
                || rigidChunks[near.chunk].m_colliderObject->m_treeStamp != near.treeStamp)
                return false;
        return true;
    };

    // The pressure forces of the owned samples of chunk `index` smoothed over their neighbours; `batchFirst` is
    // the global index of the batch's first chunk, whose cache holds the batch's raw results (a nearby chunk
    // missing there is measured on the spot). `scratch.results` receives the chunk's results with the smoothed
    // pressure forces.
    const auto smoothChunk
        = [&](std::uint64_t index, std::uint64_t batchFirst, const auto& owned, ThreadScratch& scratch) {
              const BVHCollider::RigidChunk& chunk = rigidChunks[index];
              RigidParticleSubsampling* cell = chunk.m_subsampling;
              const BVHNode* node = chunk.m_node;
              const std::uint32_t begin = node->m_begin;
              ForceSensorPassState::ChunkNeighbors& lists = state.neighbors[index - firstChunk];
              if (!neighborsHold(lists))
                  findNeighbors(index, lists, scratch);

              // The raw pressure forces and inverse kernel sums of the neighbours, gathered in the lists' order.
              scratch.sources.resize(lists.sourceCount);
              bool wet = false;
              for (const ForceSensorPassState::ChunkNeighbors::Leaf& leaf : lists.leaves) {
                  const std::uint64_t c = lists.nearChunks[leaf.near].chunk;
                  const BVHCollider::RigidChunk& near = rigidChunks[c];
                  const Result* results = nullptr;
                  if (c >= batchFirst)
                      if (const ResultList* cached = cache.resultsFor(c - batchFirst, near.m_node))
                          results = cached->data() + (leaf.node->m_begin - near.m_node->m_begin);
                  if (!results) {
                      rawMeasurement(near.m_subsampling, leaf.node, scratch.leafResults);
                      results = scratch.leafResults.data();
                  }
                  const float* sums = near.m_subsampling->kernelSums();
                  ForceSensorPassState::Source* sources = scratch.sources.data() + leaf.first;
                  for (std::uint32_t j = leaf.node->m_begin; j < leaf.node->m_end; ++j) {
                      const Math::vec3f& force = results[j - leaf.node->m_begin].pressureForce;
                      wet = wet || force[0] != 0.0f || force[1] != 0.0f || force[2] != 0.0f;
                      sources[j - leaf.node->m_begin] = { force, 1.0f / sums[j] };
                  }
              }

              if (const ResultList* cached = cache.resultsFor(index - batchFirst, node))
                  scratch.results = *cached;
              else
                  rawMeasurement(cell, node, scratch.results);
              const float* kernelSums = cell->kernelSums();
              const ForceSensorPassState::Source* sources = scratch.sources.data();
              const ForceSensorPassState::ChunkNeighbors::Entry* entries = lists.entries.data();
              for (std::uint32_t i = begin; i < node->m_end; ++i) {
                  if (!owned(i))
                      continue;
                  const std::uint32_t first = lists.rows[i - begin];
                  const std::uint32_t end = lists.rows[i - begin + 1];
                  if (first == end)
                      continue;
                  // Without a pressure force among the neighbours every weighted sum is zero.
                  if (!wet) {
                      scratch.results[i - begin].pressureForce = Math::vec3f(0.0f, 0.0f, 0.0f);
                      continue;
                  }
                  const float inverseKernelSum = 1.0f / kernelSums[i];
                  Math::vec3f sum(0.0f, 0.0f, 0.0f);
                  float weight = 0.0f;
                  for (std::uint32_t e = first; e < end; ++e) {
                      const ForceSensorPassState::Source& source = sources[entries[e].source];
                      float w = 0.5f * (inverseKernelSum + source.inverseKernelSum);
                      w *= entries[e].fade;
                      sum += source.pressureForce * w;
                      weight += w;
                  }
                  if (weight > 0.0f)
                      scratch.results[i - begin].pressureForce = sum / weight;
              }
          };

    const int threads = OMP::get_max_threads();
    if (state.threads.size() < static_cast<std::size_t>(threads))
        state.threads.resize(static_cast<std::size_t>(threads));
    ParallelUtils::OpList<unsigned char, ThreadScratchOf> list(threads, ThreadScratchOf { &state });
    for (std::uint64_t batchStart = 0; batchStart < chunks; batchStart += batchSize) {
        const std::uint64_t count = std::min(batchSize, chunks - batchStart);
        const std::uint64_t batchFirst = firstChunk + batchStart;
        if (smoothing) {
            list.addMaster([&cache, count] { cache.reset(count); });
            list.mapWithLocalData(
                count,
                [&, batchFirst](std::size_t k, ThreadScratch*) {
                    const BVHCollider::RigidChunk& chunk = rigidChunks[batchFirst + k];
                    if (waitForMpiData && !chunk.m_node->m_aabb.intersects(ownership))
                        return;
                    if (!chunk.m_subsampling->findComponent<ForceMapSamplingExtension>())
                        return;
                    CachedNodeEntry& entry = cache.entries[k];
                    rawMeasurement(chunk.m_subsampling, chunk.m_node, entry.results);
                    entry.node = chunk.m_node;
                },
                ParallelUtils::ScheduleHints::dynamic(1));
        }
        list.mapWithLocalData(
            count,
            [&, batchFirst](std::size_t k, ThreadScratch* local) {
                ThreadScratch& scratch = *local;
                const BVHCollider::RigidChunk& chunk = rigidChunks[batchFirst + k];
                if (waitForMpiData && !chunk.m_node->m_aabb.intersects(ownership))
                    return;
                ForceMapSamplingExtension* record = chunk.m_subsampling->findComponent<ForceMapSamplingExtension>();
                // A cell the sensor attached no record to is not measured.
                if (!record)
                    return;
                const BVHNode* node = chunk.m_node;
                const Math::vec3f* samples = chunk.m_subsampling->positionRef().data();
                const auto owned = [&](std::uint32_t i) {
                    return !waitForMpiData || MPI::ownsPosition(ownership, samples[i].data());
                };
                for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                    if (owned(i))
                        resetSample(record, i);
                if (smoothing)
                    smoothChunk(batchFirst + k, batchFirst, owned, scratch);
                else
                    rawMeasurement(chunk.m_subsampling, node, scratch.results);
                const unsigned int* ids
                    = chunk.m_subsampling->particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
                for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                    if (owned(i) && static_cast<std::int32_t>(ids[i]) >= 0)
                        finishSample(k, record, i, samples[i], center, &scratch.results[i - node->m_begin]);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    }
    list.execute();
}

} // namespace Merix::Core
