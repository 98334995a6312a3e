#include "core/buffers/buffer_set.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/thermal_sensor.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/density_update.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/solvers/viscosity/wall_function.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/sph_kernel.h"

#include <units.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

using ThermalResult = ThermalSensor::ThermalSensorResult;
using Statistics = ThermalSensor::ThermalStatistics;
using Spline = Kernel::Smoothing::CubicSpline;
using CachedNodeData = MeshSensorHelper::CachedNodeData<ThermalSensor::ThermalSensorResult>;

/// Groups of a chunk's tree are cut below this many samples, so the scratch arrays stay small.
constexpr std::uint32_t kGroupSize = 1024;

struct ChunkScratch
{
    /// The group's results.
    std::vector<ThermalResult> results;
    /// A neighbouring leaf's results while a group is smoothed.
    std::vector<ThermalResult> neighbors;
    /// Per sample of the group: the weighted sums of the value and of the temperature, and the weight sum.
    std::vector<float> sums;
    /// The leaves of the group being smoothed.
    std::vector<const BVHNode*> ownLeaves;
};

struct ChunkScratchCreator
{
    ChunkScratch operator()(int) const
    {
        ChunkScratch scratch;
        scratch.results.reserve(kGroupSize);
        scratch.sums.reserve(3 * kGroupSize);
        return scratch;
    }
};

/// The cubic spline's shape and its derivative, 0 from the edge of the support on.
float kernelShape(float q)
{
    return q < 1.0f ? Spline::shape(q) : 0.0f;
}

float kernelShapeDerivative(float q)
{
    return q < 1.0f ? Spline::shapeDerivative(q) : 0.0f;
}

/// The enabled items of a cell's float column, or null.
const float* enabledItems(const RigidParticleSubsampling& cell, const char* name)
{
    const auto* column = cell.particlesConst()->getTypedBuffer<float>(name, true);
    return column && column->isEnabled() && column->size() == cell.getNumParticles() ? column->typedData() : nullptr;
}

float* enabledItems(const BufferSet::TypedBufferRef<float>& handle)
{
    const BufferSet::TypedBuffer<float>* column = handle.buffer();
    return column && column->isEnabled() ? handle.data() : nullptr;
}

/// Calls `group(node)` for the groups of the tree below `node`: a node of at least kGroupSize samples with children
/// is split into its two children, in order.
template <class F>
void forEachGroup(const BVHNode* node, const F& group)
{
    while (node->numElements() >= kGroupSize && node->isInner() && node->m_left && node->m_right) {
        forEachGroup(node->m_left, group);
        node = node->m_right;
    }
    group(node);
}

} // namespace

// Time averages.

void updateAverageBuffer(BufferSet::TypedBufferRef<float>& average, BufferSet::TypedBufferRef<float>& current,
    unsigned long index, double elapsed, double dt)
{
    // A column without storage (its tracking or its quantity is off) receives nothing.
    float* averages = enabledItems(average);
    const float* values = enabledItems(current);
    if (!averages || !values)
        return;
    const float value = values[index] == MeshSensorBase::NO_MEASURED_DATA ? 0.0f : values[index];
    if (std::abs(elapsed) < 2.220446049250313e-15)
        averages[index] = value;
    else
        averages[index] = static_cast<float>(
            (static_cast<double>(value) * dt + static_cast<double>(averages[index]) * elapsed) / (elapsed + dt));
}

double getStartTime(ThermalSensor* sensor, QString property, double time)
{
    const Keyframes* keys = KeyframeManager::keyframes(sensor);
    if (!keys)
        return 0.0;
    const std::shared_ptr<KeySequence> sequence = keys->getKeySequence(property);
    if (!sequence || sequence->getNextValidKeyframe(0).second < 0)
        return 0.0;
    const std::size_t k = sequence->findFirstKeyGreater(time);
    if (k == 0)
        return 0.0;
    const Keyframe& last = *sequence->keys()[k - 1];
    return last.value().toBool() ? last.time() : 0.0;
}

// Statistics.

void Statistics::addThermalStatsAtRelativePosition(
    const float& primary, const float& htc, const float& weight, const float& area, const float& third)
{
    if (primary == MeshSensorBase::NO_MEASURED_DATA)
        return;
    minPrimary = std::min(minPrimary, primary);
    maxPrimary = std::max(maxPrimary, primary);
    minHTC = std::min(minHTC, htc);
    maxHTC = std::max(maxHTC, htc);
    weightSum += weight;
    weightedPrimarySum += weight * primary;
    weightedHTCSum += weight * htc;
    if (third != MeshSensorBase::NO_MEASURED_DATA) {
        minThird = std::min(minThird, third);
        maxThird = std::max(maxThird, third);
        weightedThirdSum += weight * third;
    }
    areaSum += area;
}

Statistics& Statistics::operator+=(const Statistics& other)
{
    minPrimary = std::min(minPrimary, other.minPrimary);
    maxPrimary = std::max(maxPrimary, other.maxPrimary);
    minHTC = std::min(minHTC, other.minHTC);
    maxHTC = std::max(maxHTC, other.maxHTC);
    minThird = std::min(minThird, other.minThird);
    maxThird = std::max(maxThird, other.maxThird);
    weightSum += other.weightSum;
    weightedPrimarySum += other.weightedPrimarySum;
    weightedHTCSum += other.weightedHTCSum;
    weightedThirdSum += other.weightedThirdSum;
    areaSum += other.areaSum;
    visualizedMin = std::min(visualizedMin, other.visualizedMin);
    visualizedMax = std::max(visualizedMax, other.visualizedMax);
    return *this;
}

void Statistics::finalizeStatistics(bool)
{
    if (maxPrimary >= minPrimary) {
        // Samples that all weigh nothing have no mean; 0 is logged rather than a division by zero.
        if (weightSum != 0.0f) {
            weightedPrimarySum /= weightSum;
            weightedHTCSum /= weightSum;
            weightedThirdSum /= weightSum;
        } else {
            weightedPrimarySum = weightedHTCSum = weightedThirdSum = 0.0f;
        }
        return;
    }
    minPrimary = maxPrimary = minHTC = maxHTC = minThird = maxThird = 0.0f;
    weightedPrimarySum = weightedHTCSum = weightedThirdSum = areaSum = 0.0f;
}

void Statistics::write(ThermalSensor* sensor)
{
    const std::vector<StatisticRegisterItemBase*>& items = sensor->thermalStatistics();
    if (items.size() != 10)
        return;
    const auto log = [&items](std::size_t k, float value) {
        items[k]->updateForAverageReduction();
        items[k]->logFloat(value);
    };
    const ThermalSensor::OperatingMode mode = sensor->operatingMode();
    if (mode == ThermalSensor::HeatFlux || mode == ThermalSensor::CHT) {
        log(0, minPrimary);
        log(1, maxPrimary);
        log(2, weightedPrimarySum);
    }
    if (mode == ThermalSensor::Temperature) {
        log(3, minPrimary);
        log(4, maxPrimary);
        log(5, weightedPrimarySum);
    }
    if (mode == ThermalSensor::CHT) {
        log(3, minThird);
        log(4, maxThird);
        log(5, weightedThirdSum);
    }
    log(6, minHTC);
    log(7, maxHTC);
    log(8, weightedHTCSum);
    log(9, areaSum);
}

void ThermalSensor::registerStatistics()
{
    MeshSensorTypedBase::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Flux = Units::Types::WattsPerSquareMeter;
    using Celsius = units::temperature::celsius;
    using Coefficient = Units::Types::WattsPerSquareMeterKelvin;
    m_statisticItems = {
        registerStatistic<Flux, float>(Identifier("Heat Flux", StatisticType::Minimum()), " "),
        registerStatistic<Flux, float>(Identifier("Heat Flux", StatisticType::Maximum()), " "),
        registerStatistic<Flux, float>(Identifier("Heat Flux", StatisticType::Average()), " "),
        registerStatistic<Celsius, float>(Identifier("Temperature", StatisticType::Minimum()), " "),
        registerStatistic<Celsius, float>(Identifier("Temperature", StatisticType::Maximum()), " "),
        registerStatistic<Celsius, float>(Identifier("Temperature", StatisticType::Average()), " "),
        registerStatistic<Coefficient, float>(Identifier("Heat Transfer Coefficient", StatisticType::Minimum()), " "),
        registerStatistic<Coefficient, float>(Identifier("Heat Transfer Coefficient", StatisticType::Maximum()), " "),
        registerStatistic<Coefficient, float>(Identifier("Heat Transfer Coefficient", StatisticType::Average()), " "),
        registerStatistic<units::area::square_meters, float>(Identifier("Surface Area", StatisticType::None()), " "),
    };
}

// The connected thermal objects.

bool ThermalSensor::thermallyInteracting(SphRigid* rigid) const
{
    if (m_operatingMode == CHT)
        return true;
    bool interacting = false;
    particlesInputSlot().forEachConnectedObject([&interacting, rigid](ParticleProvider* provider) {
        if (const auto* solver = dynamic_cast<const SphSolver*>(provider))
            interacting = interacting || solver->thermallyInteracting(rigid);
    });
    return interacting;
}

float ThermalSensor::computeHeatFlux(float value, const RigidParticleSubsampling* cell, const SphSolver* liquid) const
{
    const double spacing = liquid->spacing();
    // The rate per volume times a particle's volume over a sample's area: in two dimensions a particle's volume is
    // Δl² and a sample's area its spacing Δs, so Δl² / Δs (Δl³ / Δs² in three would count a sample twice over
    // without a boundary gap, where Δs = Δl / 2).
    if (liquid->solverDimension() == ParticleSolver::TwoDimensional)
        return static_cast<float>(spacing * spacing / cell->sampling()->getSpacing()) * value;
    const bool noGap = liquid->noBoundaryGap();
    const auto halved = static_cast<float>(noGap ? spacing * 0.5 : spacing);
    const auto sampleSpacing = static_cast<float>(cell->sampling()->getSpacing());
    const float ratio = sampleSpacing * sampleSpacing / (halved * halved);
    float factor = static_cast<float>(spacing / static_cast<double>(ratio));
    if (noGap)
        factor *= 4.0f;
    return factor * value;
}

// The update.

void ThermalSensor::update()
{
    if (const SceneState* state = MeshSensorHelper::sceneState(*this))
        update(state, 0.0);
}

void ThermalSensor::update(const SceneState* state, double dt)
{
    if (!hasInitializedScene() || !state)
        return;
    updateOperatingMode();
    SphRigid* rigid = connectedRigid();
    if (!rigid || rigid->behavior() == NodeState::inactive
        || (m_operatingMode != CHT && !thermallyInteracting(rigid))) {
        clearMeasurementDisplay();
        if (m_mapData) {
            m_mapData->flushCurrent();
            m_mapData->minValue = m_mapData->maxValue = 0.0f;
        }
        return;
    }
    const double t = state->m_time;
    const double elapsedTemperature
        = (t - dt) - Merix::Core::getStartTime(this, QStringLiteral("trackAvgTemperature"), t);
    const double elapsedHeatFlux = (t - dt) - Merix::Core::getStartTime(this, QStringLiteral("trackAvgHeatFlux"), t);
    const double elapsedHTC = (t - dt) - Merix::Core::getStartTime(this, QStringLiteral("trackAvgHTC"), t);
    const float dry = m_ignoreDryAreas ? NO_MEASURED_DATA : 0.0f;
    const OperatingMode mode = m_operatingMode;

    const auto measure = [&](Statistics& statistics, SphRigid* solid) {
        std::vector<Statistics> slots;
        updateStats(
            MeshSensorHelper::sceneCollider(*this), solid,
            [&slots](unsigned long n) { slots.assign(n, Statistics {}); },
            [dry](ThermoMapSamplingExtension* record, unsigned long i) {
                for (float* items : { enabledItems(record->m_heatFlux), enabledItems(record->m_solidTemperature),
                         enabledItems(record->m_heatTransferCoefficient) })
                    if (items)
                        items[i] = dry;
            },
            [&](unsigned long chunk, ThermoMapSamplingExtension* record, unsigned long i, Math::vec3f,
                const Math::vec3f&, ThermalSensorResult* result) {
                Statistics& partial = slots[chunk];
                partial.addThermalStatsAtRelativePosition(result->primaryValue, result->heatTransferCoefficient,
                    result->volumeWeight, result->surfaceArea,
                    mode == CHT ? result->secondaryTemperature : NO_MEASURED_DATA);
                if (float* flux = enabledItems(record->m_heatFlux))
                    flux[i] = result->primaryValue;
                if (float* temperature = enabledItems(record->m_solidTemperature))
                    temperature[i] = mode == Temperature ? result->primaryValue : result->secondaryTemperature;
                if (float* coefficient = enabledItems(record->m_heatTransferCoefficient))
                    coefficient[i] = result->heatTransferCoefficient;
                // Averages go only into columns with storage; updateAverageBuffer skips the others.
                if (mode != Temperature && m_trackAvgHeatFlux)
                    updateAverageBuffer(record->m_avgHeatFlux, record->m_heatFlux, i, elapsedHeatFlux, dt);
                if (mode != HeatFlux && m_trackAvgTemperature)
                    updateAverageBuffer(
                        record->m_avgTemperatures, record->m_solidTemperature, i, elapsedTemperature, dt);
                if (m_trackAvgHTC)
                    updateAverageBuffer(record->m_avgHtc, record->m_heatTransferCoefficient, i, elapsedHTC, dt);
                const float* shown = visualizedData(record).data();
                if (shown && shown[i] != NO_MEASURED_DATA) {
                    partial.visualizedMin = std::min(partial.visualizedMin, shown[i]);
                    partial.visualizedMax = std::max(partial.visualizedMax, shown[i]);
                }
            });
        for (const Statistics& partial : slots)
            statistics += partial;
    };
    MeshSensorHelper::update<ThermalSensor, MapData, Statistics>(
        false, this, m_mapData.get(), MeshSensorHelper::sceneCollider(*this), rigid, 0, state, measure);
    clearLazyUpdateRequired();
}

void ThermalSensor::updateStats(Collider* collider, SphRigid* rigid, const PrepareSlots& prepareSlots,
    const ResetSample& resetSample, const FinishSample& finishSample)
{
    if (!m_trackSurfaceNormal)
        setTrackSurfaceNormal(rigid->useThermalWallFunction());
    rigid->updateWorldTransform();
    SensorPlane* plane = nullptr;
    if (m_scalarValueSlot.size() > 0)
        plane = dynamic_cast<SensorPlane*>(m_scalarValueSlot.getConnection(0)->getNode());
    const float planeTemperature = plane
        ? plane->getScalarValueFromMapper(
            FluidPropertySensor::PropertyMapper::Temperature, ReductionTypeNamespace::Average)
        : 0.0f;
    const auto gap = static_cast<float>(rigid->noBoundaryGap() ? rigid->spacing() : 0.5 * rigid->spacing());
    const float inverseGap = 1.0f / gap;
    const float temperatureScale = plane ? 1.0f : inverseGap;

    auto* bvh = dynamic_cast<BVHCollider*>(collider);
    if (!bvh)
        return;
    const ParticleProvider::FilterMask mask = getFilterMaskForConnectedSolvers();
    const OperatingMode mode = m_operatingMode;
    if (mode == CHT && !supportsCHTSensing(mask))
        throwCritical<std::runtime_error>("CHT mode is not supported for this scene configuration!");

    const std::pair<std::uint64_t, std::uint64_t> chunkRange = bvh->getRigidChunkIndexRange(*rigid);
    const std::uint64_t firstChunk = chunkRange.first;
    const std::uint64_t endChunk = chunkRange.second;
    std::vector<const SphSolver*> connected;
    particlesInputSlot().forEachConnectedObject([&connected](ParticleProvider* provider) {
        if (const auto* solver = dynamic_cast<const SphSolver*>(provider))
            connected.push_back(solver);
    });
    const ParticleSolver::SolverDimension dimension
        = connected.empty() ? ParticleSolver::ThreeDimensional : connected.front()->solverDimension();
    const std::uint64_t chunks = endChunk > firstChunk ? endChunk - firstChunk : 0;
    prepareSlots(static_cast<unsigned long>(chunks));
    if (chunks == 0)
        return;
    // The liquid a collider object's particles belong to when it is connected to the sensor (itself, its coupled
    // phase or that one's coupled solver), or null.
    const auto connectedSolverOf = [&connected](const ColliderObject* object) -> const SphSolver* {
        const auto* solver = dynamic_cast<const SphSolver*>(object->m_object);
        if (!solver)
            return nullptr;
        for (const SphSolver* peer : connected)
            if (peer == solver || const_cast<SphSolver*>(peer)->getAssociatedMpiWorkerObject() == solver
                || const_cast<SphSolver*>(solver)->getAssociatedMpiWorkerObject() == peer)
                return solver;
        return nullptr;
    };
    const auto connectedLiquidOf = [&connectedSolverOf](const ColliderObject* object) -> const SphLiquidSolver* {
        return dynamic_cast<const SphLiquidSolver*>(connectedSolverOf(object));
    };

    const ThermoSolverRigid* rigidThermo = rigid->thermoSolver();
    const auto uniformWallTemperature = static_cast<float>(rigidThermo ? rigidThermo->temperature() : 0.0);
    const auto uniformWallFlux = static_cast<float>(rigidThermo ? rigidThermo->heatFlux() : 0.0);
    const Math::quatf orientation = MeshSensorHelper::toFloat(rigid->globalOrientation());
    const double prefactor = volumeScaleFactorPrefactor();
    const double sampleArea = computeParticleSurfaceArea(rigid->spacing(), dimension);
    const auto rigidSpacing = static_cast<float>(rigid->spacing());
    const bool rigidNoGap = rigid->noBoundaryGap();
    const float threshold = static_cast<float>(m_kernelWeightThreshold);
    const float dry = m_ignoreDryAreas ? NO_MEASURED_DATA : 0.0f;
    const float dryTemperature = m_ignoreDryAreas ? NO_MEASURED_DATA : -273.15f;
    const bool withNormals = m_trackSurfaceNormal;
    const std::vector<BVHCollider::RigidChunk>& rigidChunks = bvh->rigidChunks();
    const RadiusFunction pairRadius = defaultPairwiseQueryRadiusFunc();

    // The thermal wall function of the heat-flux mode: each connected liquid that uses it has its constants
    // prepared once here, before the pass reads them from several threads.
    const bool rigidWallFunction = mode == HeatFlux && rigid->useThermalWallFunction();
    const double roughness = rigid->wallFunctionRoughnessFactor();
    if (rigidWallFunction)
        for (const SphSolver* solver : connected)
            if (const auto* liquid = dynamic_cast<const SphLiquidSolver*>(solver))
                if (const ThermoSolverFluid* thermo = liquid->thermoSolverFluid();
                    thermo && thermo->wallFunction() && liquid->useThermalWallFunction())
                    const_cast<ThermoWallFunction*>(thermo->wallFunction())->preprocess();

    // Without a boundary gap the values are smoothed over the nearby samples: the raw results of a batch of chunks
    // are taken first (into `cache`, one entry per chunk of the batch), then each chunk is smoothed over them; a
    // nearby leaf of a chunk outside the batch is measured on the spot.
    const bool smoothing = rigidNoGap && mode != CHT;
    const std::uint64_t batchSize = ForceSensor::batchChunkCount(smoothing, chunks, rigid->getNumParticles());
    MeshSensorHelper::SmoothingSensorDataCache<ThermalResult> cache;

    // Chunk `index` (of the rigid's chunks) of the batch from `batchFirst` on: with `raw` its raw results into the
    // cache, else its samples measured (from the cache when it holds them), smoothed and finished.
    const auto processChunk = [&](std::uint64_t index, std::uint64_t batchFirst, bool raw, ChunkScratch& scratch) {
        {
            const std::uint64_t k = index - firstChunk;
            const BVHCollider::RigidChunk& chunk = rigidChunks[index];
            RigidParticleSubsampling* cell = chunk.m_subsampling;
            ThermoMapSamplingExtension* record = cell->findComponent<ThermoMapSamplingExtension>();
            // A cell the sensor attached no record to is not measured.
            if (!record)
                return;
            const BufferSet* particles = cell->particlesConst();
            const Math::vec3f* samples = particles->getTypedBuffer<Math::vec3f>("Position")->typedData();
            const unsigned int* ids = particles->getTypedBuffer<unsigned int>("ID")->typedData();
            const auto* normalColumn = particles->getTypedBuffer<Math::vec3f>("objectSpaceNormal", true);
            const Math::vec3f* normals
                = normalColumn && normalColumn->isEnabled() && normalColumn->size() == cell->getNumParticles()
                ? normalColumn->typedData()
                : nullptr;
            const float* wallTemperatures = enabledItems(*cell, "temperature");
            const float* wallFluxes = enabledItems(*cell, "Heat flux");
            const float* volumeScales = cell->volumeScales();
            const float* kernelSums = cell->kernelSums();
            const auto sampleSpacing = static_cast<float>(cell->sampling()->getSpacing());
            const auto queryRadius = static_cast<float>(maxQueryRadius(cell, pairRadius));
            const auto valid = [ids](std::uint32_t i) { return static_cast<std::int32_t>(ids[i]) >= 0; };
            const auto wallTemperature
                = [&](std::uint32_t i) { return wallTemperatures ? wallTemperatures[i] : uniformWallTemperature; };
            const auto wallFlux = [&](std::uint32_t i) { return wallFluxes ? wallFluxes[i] : uniformWallFlux; };
            // The coefficient of a flux (or imposed flux) over a temperature difference, 0 where there is none.
            const auto coefficient = [temperatureScale](float numerator, float difference) {
                const float scaled = difference * temperatureScale;
                return scaled != 0.0f ? numerator / scaled : 0.0f;
            };

            // The results of the samples of `node` (a node of the cell's tree) against the liquids around it, one
            // per sample from node->m_begin on; samples with a negative ID are left without data.
            const auto evaluate = [&](const BVHNode* node, ThermalResult* results) {
                const std::uint32_t begin = node->m_begin;
                const std::uint32_t end = node->m_end;
                std::fill(results, results + (end - begin), ThermalResult {});
                // The conjugate mode: the last liquid and solid volume that contributed to the node.
                const ThermoSolverFluid* conjugateLiquid = nullptr;
                const SolidVolumeSolver* conjugateVolume = nullptr;
                bvh->traverseCollidingObjectLeaves(
                    node->m_aabb, queryRadius, mask, false, [&](const ColliderObject* object) {
                        if (object->m_type != ColliderObject::FluidObject)
                            return;
                        if (mode == CHT) {
                            // Liquids and solid volumes on either side of the samples: kernel-weighted mean
                            // temperatures and distances with each solver's boundary kernel.
                            const SphSolver* solver = connectedSolverOf(object);
                            if (!solver || !solver->thermodynamicsActive())
                                return;
                            const auto* liquid = dynamic_cast<const SphLiquidSolver*>(solver);
                            const auto* volume = dynamic_cast<const SolidVolumeSolver*>(solver);
                            const ThermoBaseSolver* thermo = liquid
                                ? static_cast<const ThermoBaseSolver*>(liquid->thermoSolverFluid())
                                : volume ? static_cast<const ThermoBaseSolver*>(volume->thermoSolverSolidVolume())
                                         : nullptr;
                            if (!thermo)
                                return;
                            const Math::vec3f* positions = object->m_object->particlesConst()
                                                               ->getTypedBuffer<Math::vec3f>("Position")
                                                               ->typedData();
                            const std::uint8_t* flags = object->m_object->particlesConst()
                                                            ->getTypedBuffer<std::uint8_t>("Flags")
                                                            ->typedData();
                            const float* temperatures = thermo->temperatures().data();
                            const auto uniformTemperature = static_cast<float>(thermo->temperature());
                            const Kernel::CubicSplineKernel& kernel = solver->cubicSplineKernels().boundary();
                            const float inverseH = kernel.inverseSupportRadius();
                            const float sigma = kernel.radiusAgnosticValueCoefficient();
                            const auto radius = static_cast<float>(pairRadius(const_cast<SphSolver*>(solver), cell));
                            const float radius2 = radius * radius;
                            const bool isLiquid = liquid != nullptr;
                            const auto reporter = ParticleBVHQueries::makeSimdPairReporter(
                                [&](std::uint32_t j, std::uint32_t i, float) {
                                    if (!valid(i) || flags[j] == ParticleSolver::kFlagDeleted)
                                        return;
                                    const float d = (samples[i] - positions[j]).length();
                                    if (d * d >= radius2)
                                        return;
                                    ThermalResult& result = results[i - begin];
                                    const float tj = temperatures ? temperatures[j] : uniformTemperature;
                                    const float w = sigma * kernelShape(d * inverseH);
                                    if (isLiquid) {
                                        result.fluidKernelWeightSum += w;
                                        result.fluidTemperatureSum += w * tj;
                                        result.fluidDistanceSum += w * d;
                                        result.fluidDistanceWeightSum += w;
                                    } else {
                                        result.solidKernelWeightSum += w;
                                        result.solidTemperatureSum += w * tj;
                                        result.solidDistanceSum += w * d;
                                        result.solidDistanceWeightSum += w;
                                    }
                                },
                                radius2);
                            ParticleBVHQueries::findCollidingParticles_Simd(
                                object->m_bvh.root(), positions, node, samples, radius, reporter);
                            if (liquid)
                                conjugateLiquid = liquid->thermoSolverFluid();
                            else
                                conjugateVolume = volume;
                            return;
                        }
                        const SphLiquidSolver* liquid = connectedLiquidOf(object);
                        if (!liquid || !liquid->thermodynamicsActive() || !rigid->thermallyInteracting(liquid))
                            return;
                        const ThermoSolverFluid* thermo = liquid->thermoSolverFluid();
                        if (!thermo)
                            return;
                        const ThermodynamicModelBase& model = thermo->getThermoModelImpl();
                        // Prepared once per update before the pass (wallFunctionLiquids).
                        const ThermoWallFunction* wallFunction
                            = mode == HeatFlux && rigidWallFunction && liquid->useThermalWallFunction()
                            ? thermo->wallFunction()
                            : nullptr;
                        const Math::vec3f* velocities = wallFunction
                            ? object->m_object->particlesConst()->getTypedBuffer<Math::vec3f>("Velocity")->typedData()
                            : nullptr;

                        const BufferSet* fluid = object->m_object->particlesConst();
                        const Math::vec3f* positions = fluid->getTypedBuffer<Math::vec3f>("Position")->typedData();
                        const std::uint8_t* flags = fluid->getTypedBuffer<std::uint8_t>("Flags")->typedData();
                        const float* temperatures = thermo->temperatures().data();
                        const float* fluidScales = thermo->particleVolumeScaleFactors().data();
                        const auto uniformTemperature = static_cast<float>(thermo->temperature());
                        const Kernel::CubicSplineKernel& kernel = liquid->cubicSplineKernels().own();
                        const float inverseH = kernel.inverseSupportRadius();
                        const float sigma = kernel.radiusAgnosticValueCoefficient();
                        const float gradientSigma = kernel.radiusAgnosticGradientCoefficient();
                        const float offset = model.distanceOffset();
                        const float scale = model.distanceScale();
                        const bool liquidNoGap = liquid->noBoundaryGap();
                        const auto liquidSpacing = static_cast<float>(liquid->spacing());
                        const float fluidSpacing = liquidNoGap ? 0.5f * liquidSpacing : liquidSpacing;
                        const float spacingRatio = (sampleSpacing / fluidSpacing) * (sampleSpacing / fluidSpacing);
                        const bool meanScale = thermo->applyFluidVolumeScaleFactor();
                        const float reach = liquidSpacing + (rigidNoGap ? rigidSpacing : 0.0f);
                        const auto radius = static_cast<float>(pairRadius(const_cast<SphLiquidSolver*>(liquid), cell));
                        const float radius2 = radius * radius;

                        const auto reporter = ParticleBVHQueries::makeSimdPairReporter(
                            [&](std::uint32_t j, std::uint32_t i, float) {
                                if (!valid(i) || flags[j] == ParticleSolver::kFlagDeleted)
                                    return;
                                const Math::vec3f delta = samples[i] - positions[j];
                                const float d = delta.length();
                                if (d * d >= radius2)
                                    return;
                                ThermalResult& result = results[i - begin];
                                const float tj = temperatures ? temperatures[j] : uniformTemperature;
                                const float vj = fluidScales ? fluidScales[j] : 1.0f;
                                const float vi = volumeScales ? volumeScales[i] : 1.0f;
                                const float corrected = std::max(d - offset, 0.0f);
                                const float w = sigma * kernelShape(corrected * inverseH) * vj;
                                result.fluidKernelWeightSum += w;
                                result.fluidTemperatureSum += w * tj;
                                const float x = (meanScale ? 0.5f * (vi + vj) : vi) * spacingRatio;
                                if (mode == HeatFlux) {
                                    // The liquid's own pair term towards the wall: the scaled distance may leave
                                    // the kernel's support within the pair radius (without a boundary gap it is
                                    // doubled), where the pair adds nothing.
                                    const float e = corrected * scale;
                                    const float g
                                        = e > 1e-6f ? kernelShapeDerivative(e * inverseH) * gradientSigma / e : 0.0f;
                                    result.conductionSum += (wallTemperature(i) - tj) * g * x;
                                    if (wallFunction) {
                                        // The apparent conductivity at the particle's y+, weighted by its kernel.
                                        const Math::vec3f n = normals ? orientation.rotatedVector(normals[i])
                                                                      : Math::vec3f(0.0f, 0.0f, 0.0f);
                                        const double yPlus = YPlusComputer::computeYPlus(
                                            liquid, std::abs(n.dot(delta)), velocities[j], n, roughness);
                                        const float ww = sigma * kernelShape(corrected * inverseH);
                                        result.apparentConductivitySum
                                            += static_cast<float>(wallFunction->apparentConductivity(yPlus, roughness))
                                            * ww;
                                        result.wallFunctionWeightSum += ww;
                                    }
                                } else {
                                    const Math::vec3f n = normals ? orientation.rotatedVector(normals[i])
                                                                  : Math::vec3f(0.0f, 0.0f, 0.0f);
                                    const float y = std::abs(n.dot(delta));
                                    const float wt = sigma * kernelShape(scale * d * inverseH) * x;
                                    result.wallDistanceWeightSum += wt;
                                    result.conductionSum += d * wt * (1.0f - std::max(y - rigidSpacing, 0.0f) / reach);
                                }
                            },
                            radius2);
                        ParticleBVHQueries::findCollidingParticles_Simd(
                            object->m_bvh.root(), positions, node, samples, radius, reporter);

                        const double conductivity = thermo->thermalConductivity();
                        for (std::uint32_t i = begin; i < end; ++i) {
                            if (!valid(i))
                                continue;
                            ThermalResult& result = results[i - begin];
                            if (mode == HeatFlux) {
                                float rate = 0.0f;
                                if (wallFunction) {
                                    const float apparent = std::abs(result.wallFunctionWeightSum) < 1e-6f
                                        ? 0.0f
                                        : result.apparentConductivitySum / result.wallFunctionWeightSum;
                                    rate = rigidThermo->compileTemperatureChange(
                                        *liquid, result.conductionSum, apparent);
                                } else if (rigidThermo) {
                                    rate = rigidThermo->compileTemperatureChange(i, thermo, result.conductionSum);
                                }
                                result.primaryValue += computeHeatFlux(rate, cell, liquid);
                            } else {
                                result.primaryValue
                                    += static_cast<float>(static_cast<double>(result.conductionSum) / conductivity);
                            }
                            result.conductionSum = 0.0f;
                            result.apparentConductivitySum = 0.0f;
                            result.wallFunctionWeightSum = 0.0f;
                        }
                    });

                if (mode == CHT) {
                    for (std::uint32_t i = begin; i < end; ++i) {
                        ThermalResult& result = results[i - begin];
                        if (!valid(i))
                            continue;
                        if (result.fluidKernelWeightSum <= 1e-6f || result.solidKernelWeightSum <= 1e-6f) {
                            result.primaryValue = dry;
                            result.heatTransferCoefficient = dry;
                            result.secondaryTemperature = result.solidKernelWeightSum != 0.0f
                                ? result.solidTemperatureSum / result.solidKernelWeightSum
                                : dryTemperature;
                            continue;
                        }
                        const float fluidTemperature = result.fluidTemperatureSum / result.fluidKernelWeightSum;
                        result.secondaryTemperature = result.solidTemperatureSum / result.solidKernelWeightSum;
                        const auto mean
                            = [](float sum, float weights) { return weights != 0.0f ? sum / weights : 0.0f; };
                        const float distance = mean(result.fluidDistanceSum, result.fluidDistanceWeightSum)
                            + mean(result.solidDistanceSum, result.solidDistanceWeightSum);
                        result.primaryValue = 0.0f;
                        result.heatTransferCoefficient = 0.0f;
                        if (conjugateLiquid && conjugateVolume) {
                            const ThermoSolverSolidVolume* solidThermo = conjugateVolume->thermoSolverSolidVolume();
                            const auto k = static_cast<float>(solidThermo->getThermoModelImpl().combinedConductivity(
                                solidThermo->thermalConductivity(), conjugateLiquid->thermalConductivity()));
                            const float difference = fluidTemperature - result.secondaryTemperature;
                            result.primaryValue = distance > 0.0f ? k * difference / distance : 0.0f;
                            result.heatTransferCoefficient = coefficient(result.primaryValue, difference);
                        }
                    }
                    return;
                }
                for (std::uint32_t i = begin; i < end; ++i) {
                    ThermalResult& result = results[i - begin];
                    if (!valid(i) || !(result.fluidKernelWeightSum > threshold)) {
                        result.primaryValue = dry;
                        result.heatTransferCoefficient = dry;
                        result.secondaryTemperature = dryTemperature;
                        continue;
                    }
                    const float fluidTemperature = result.fluidTemperatureSum / result.fluidKernelWeightSum;
                    result.secondaryTemperature = plane ? planeTemperature : fluidTemperature;
                    if (mode == HeatFlux) {
                        result.heatTransferCoefficient
                            = coefficient(result.primaryValue, result.secondaryTemperature - wallTemperature(i));
                    } else {
                        float resistance = result.primaryValue;
                        if (result.wallDistanceWeightSum > 0.0f)
                            resistance /= result.wallDistanceWeightSum;
                        const float flux = wallFlux(i);
                        result.primaryValue = resistance * flux + fluidTemperature;
                        result.heatTransferCoefficient = coefficient(flux, fluidTemperature - result.primaryValue);
                    }
                }
            };

            // Without a boundary gap the samples sit closer than the liquid's particles and each sees only a few
            // of them: the values of a group are smoothed over the samples of the cell within the cell's kernel
            // radius, weighted by their inverse kernel sums and faded out from 0.8 radius on.
            const float smoothingRadius = cell->neighborQueryRadius();
            const float r2 = smoothingRadius * smoothingRadius;
            const float a2 = 0.64f * r2;
            const BVHNode* cellRoot = chunk.m_colliderObject->m_bvh.root();
            // The raw results of `leaf` (a leaf of the cell's tree) in the cache, or null: the cell's chunks are
            // consecutive and in the order of their samples, so the one that may hold it is found by its start.
            const ColliderObject* object = chunk.m_colliderObject;
            const auto firstOwn = static_cast<std::uint64_t>(std::max(object->m_firstChunk, 0));
            const std::uint64_t endOwn = std::min<std::uint64_t>(
                firstOwn + static_cast<std::uint64_t>(std::max(object->m_numChunks, 0)), rigidChunks.size());
            const auto cachedResults = [&](const BVHNode* leaf) -> const ThermalResult* {
                const auto from = rigidChunks.begin() + static_cast<std::ptrdiff_t>(std::max(firstOwn, batchFirst));
                const auto to = rigidChunks.begin() + static_cast<std::ptrdiff_t>(endOwn);
                if (from >= to)
                    return nullptr;
                auto it = std::upper_bound(from, to, leaf->m_begin,
                    [](std::uint32_t start, const BVHCollider::RigidChunk& c) { return start < c.m_node->m_begin; });
                if (it == from)
                    return nullptr;
                --it;
                const BVHNode* node = it->m_node;
                if (it->m_colliderObject != object || leaf->m_begin < node->m_begin || leaf->m_end > node->m_end)
                    return nullptr;
                const auto position = static_cast<std::size_t>(it - rigidChunks.begin()) - batchFirst;
                const std::vector<ThermalResult>* results = cache.resultsFor(position, node);
                return results ? results->data() + (leaf->m_begin - node->m_begin) : nullptr;
            };
            const auto kernelSum = [kernelSums](std::uint32_t i) { return kernelSums ? kernelSums[i] : 1.0f; };
            const auto smooth = [&](const BVHNode* group, std::vector<ThermalResult>& results) {
                const std::uint32_t begin = group->m_begin;
                const std::uint32_t end = group->m_end;
                std::vector<float>& sums = scratch.sums;
                sums.assign(3 * static_cast<std::size_t>(end - begin), 0.0f);
                const Math::vec3f grow(smoothingRadius, smoothingRadius, smoothingRadius);
                const AABB grown(group->m_aabb.min() - grow, group->m_aabb.max() + grow);
                // The group's leaves, each with its box grown by the radius: only leaf pairs whose boxes meet
                // hold neighbours.
                std::vector<const BVHNode*>& own = scratch.ownLeaves;
                own.clear();
                ParticleBVH::traverseLeaves(
                    group,
                    [&own](const BVHNode* n) {
                        if (!n->isInner())
                            own.push_back(n);
                    },
                    [](const BVHNode* n) { return n->isInner(); });
                const auto gather = [&](const BVHNode* leaf, const ThermalResult* values) {
                    for (const BVHNode* mine : own) {
                        if (!AABB(mine->m_aabb.min() - grow, mine->m_aabb.max() + grow).intersects(leaf->m_aabb))
                            continue;
                        for (std::uint32_t a = mine->m_begin; a < mine->m_end; ++a) {
                            if (!valid(a))
                                continue;
                            float* sum = &sums[3 * static_cast<std::size_t>(a - begin)];
                            for (std::uint32_t b = leaf->m_begin; b < leaf->m_end; ++b) {
                                const ThermalResult& other = values[b - leaf->m_begin];
                                if (other.primaryValue == dry)
                                    continue;
                                const float d2 = (samples[b] - samples[a]).squaredLength();
                                if (!(d2 < r2))
                                    continue;
                                const float w
                                    = MeshSensorHelper::smoothingWeight(d2, r2, a2, kernelSum(a), kernelSum(b));
                                sum[0] += w * other.primaryValue;
                                sum[1] += w * other.secondaryTemperature;
                                sum[2] += w;
                            }
                        }
                    }
                };
                ParticleBVH::traverseLeaves(
                    cellRoot,
                    [&](const BVHNode* leaf) {
                        if (leaf->isInner() || !leaf->m_aabb.intersects(grown))
                            return;
                        if (const ThermalResult* cached = cachedResults(leaf)) {
                            gather(leaf, cached);
                            return;
                        }
                        scratch.neighbors.resize(leaf->m_end - leaf->m_begin);
                        evaluate(leaf, scratch.neighbors.data());
                        gather(leaf, scratch.neighbors.data());
                    },
                    [&](const BVHNode* n) { return n->isInner() && n->m_aabb.intersects(grown); });
                for (std::uint32_t i = begin; i < end; ++i) {
                    if (!valid(i))
                        continue;
                    ThermalResult& result = results[i - begin];
                    result.heatTransferCoefficient = dry;
                    if (result.primaryValue == dry) {
                        result.secondaryTemperature = dryTemperature;
                        continue;
                    }
                    const float* sum = &sums[3 * static_cast<std::size_t>(i - begin)];
                    if (sum[2] == 0.0f)
                        throwCritical<std::runtime_error>("Normalizer must not be zero!");
                    result.primaryValue = sum[0] / sum[2];
                    result.secondaryTemperature = sum[1] / sum[2];
                    result.heatTransferCoefficient = mode == HeatFlux
                        ? coefficient(result.primaryValue, result.secondaryTemperature - wallTemperature(i))
                        : coefficient(wallFlux(i), result.secondaryTemperature - result.primaryValue);
                    if (result.heatTransferCoefficient == 0.0f)
                        result.secondaryTemperature = dryTemperature;
                }
            };

            if (raw) {
                // The raw results of the whole chunk, group by group.
                CachedNodeData& entry = cache.entries[index - batchFirst];
                entry.results.resize(chunk.m_node->m_end - chunk.m_node->m_begin);
                forEachGroup(chunk.m_node, [&](const BVHNode* group) {
                    evaluate(group, entry.results.data() + (group->m_begin - chunk.m_node->m_begin));
                });
                entry.node = chunk.m_node;
                return;
            }
            forEachGroup(chunk.m_node, [&](const BVHNode* group) {
                const std::uint32_t begin = group->m_begin;
                const std::uint32_t end = group->m_end;
                for (std::uint32_t i = begin; i < end; ++i)
                    resetSample(record, i);
                std::vector<ThermalResult>& results = scratch.results;
                results.resize(end - begin);
                if (const ThermalResult* cached = smoothing ? cachedResults(group) : nullptr)
                    std::copy(cached, cached + (end - begin), results.begin());
                else
                    evaluate(group, results.data());
                if (smoothing)
                    smooth(group, results);
                for (std::uint32_t i = begin; i < end; ++i) {
                    if (!valid(i))
                        continue;
                    ThermalResult& result = results[i - begin];
                    result.volumeWeight = std::min(1.0f, volumeScales ? volumeScales[i] : 1.0f);
                    float area = static_cast<float>(sampleArea);
                    if (kernelSums) {
                        const float u = static_cast<float>(prefactor) / kernelSums[i];
                        if (u < 1.0f)
                            area *= u;
                    }
                    result.surfaceArea = area;
                    if (withNormals && normals)
                        result.surfaceNormal = normals[i];
                    finishSample(k, record, i, samples[i], samples[i], &result);
                }
            });
        }
    };

    ParallelUtils::OpList<unsigned char, ChunkScratchCreator> list(OMP::get_max_threads(), ChunkScratchCreator {});
    for (std::uint64_t batchStart = 0; batchStart < chunks; batchStart += batchSize) {
        const std::uint64_t count = std::min(batchSize, chunks - batchStart);
        const std::uint64_t batchFirst = firstChunk + batchStart;
        if (smoothing) {
            list.addMaster([&cache, count] { cache.reset(count); });
            list.mapWithLocalData(
                count,
                [&, batchFirst](
                    std::size_t k, ChunkScratch& scratch) { processChunk(batchFirst + k, batchFirst, true, scratch); },
                ParallelUtils::ScheduleHints::dynamic(1));
        }
        list.mapWithLocalData(
            count,
            [&, batchFirst](
                std::size_t k, ChunkScratch& scratch) { processChunk(batchFirst + k, batchFirst, false, scratch); },
            ParallelUtils::ScheduleHints::dynamic(1));
    }
    list.execute();
}

void ThermalSensor::prepareConnectedSolvers(SceneContext* scene, const std::vector<SphSolver*>& solvers)
{
    if (!scene || !scene->collider())
        return;
    scene->collider()->updateGridForPostprocessing(scene->sceneState().m_time);
    auto* bvh = dynamic_cast<BVHCollider*>(scene->collider());
    if (!bvh)
        return;
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    for (SphSolver* solver : solvers) {
        auto* liquid = dynamic_cast<SphLiquidSolver*>(solver);
        if (!liquid || !bvh->findColliderObjectForFluid(liquid))
            continue;
        BufferSet& set = liquid->particleColumns();
        if (BufferSet::TypedBuffer<float>* density = set.getTypedBuffer<float>("Density", true);
            density && !density->isEnabled())
            set.setBufferEnabled(density, true);
        if (ThermoSolverFluid* thermo = liquid->thermoSolverFluid())
            if (BufferSet::TypedBuffer<float>* scales = thermo->particleVolumeScaleFactors().buffer();
                scales && !scales->isEnabled())
                set.setBufferEnabled(scales, true);
        // Fresh neighbour searches: the sensors run after the step, when stored lists may be stale.
        if (std::unique_ptr<ParallelUtils::AbstractQueue> queue = SphDensityUpdate::computeFluidParticleDensity(liquid,
                scene->particleWorldState(), false, ParticleProvider::FilterMask { 0x18u, 2u },
                ParticleProvider::FilterMask { 0x1C0u, 0u }, false, {}, false, false))
            queues.push_back(std::move(queue));
    }
    if (!queues.empty())
        ParallelUtils::mergedExecution(queues);
}

} // namespace Merix::Core
