#pragma once

#include "core/sensors/mesh_sensor_base.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

struct BVHNode;
class FrameSynchronizer;
class Node;
class ParticleWorldState;
class PositionalSensorData;
class ProgressInterface;
class SceneContext;
class StatisticRegisterItemBase;

/// The steps the force, height, thermal and y+ sensors share around their measurements.
namespace MeshSensorHelper {

/// Calls `visit(cell)` for every cell of the solid's samplings that are queried at level 0 (level 0, or serving
/// all levels): the cells that carry the sensors' records.
template <class F>
void forEachLevelZeroCell(const SphRigid& rigid, const F& visit)
{
    for (const std::unique_ptr<UniformRigidSampling>& sampling : rigid.samplings()) {
        if (sampling->levelIndex() != 0 && !sampling->servesAllLevels())
            continue;
        for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i)
            visit(sampling->getSubsampling(i));
    }
}

/// `local` combined over the MPI workers with `+=`, at worker 0 in worker order, and sent back to every worker;
/// the caller waits for it under `text`. Without distributed computation `local` itself.
template <class T>
T reduceOverWorkers(const T& local, const std::string& text)
{
    MPI::World& world = *MPI::World::Instance();
    T reduced = local;
    world.queueReduceGlobally(local, reduced, [](T sofar, const T& next) {
        sofar += next;
        return sofar;
    });
    world.waitForMessages(text);
    return reduced;
}

/// One chunk's entry of a smoothing cache: the chunk's particle-tree node and the raw results of its samples.
template <class Result>
struct CachedNodeData
{
    const BVHNode* node = nullptr;
    std::vector<Result> results;
};

/// The raw results of the chunks of one batch of a smoothed measurement, one entry per chunk position in the
/// batch. An entry stands for a node only while it holds that very node: a chunk the batch skipped, or one of
/// another batch, is recomputed by whoever needs it.
template <class Result>
struct SmoothingSensorDataCache
{
    std::vector<CachedNodeData<Result>> entries;

    /// `n` entries, all empty; their lists keep their capacity.
    void reset(std::size_t n)
    {
        entries.resize(n);
        for (CachedNodeData<Result>& entry : entries)
            entry.node = nullptr;
    }
    /// The results cached at position `k` for `node`, or null.
    const std::vector<Result>* resultsFor(std::size_t k, const BVHNode* node) const
    {
        return k < entries.size() && entries[k].node == node ? &entries[k].results : nullptr;
    }
};

/// The weight of sample j in the smoothed value of sample i, at squared distance `d2` below the squared smoothing
/// radius `r2`: the mean of the two inverse kernel sums, faded out linearly in the squared distance from `a2`
/// (the square of 0.8 times the radius) on.
inline float smoothingWeight(float d2, float r2, float a2, float kernelSumI, float kernelSumJ)
{
    float w = 0.5f * (1.0f / kernelSumI + 1.0f / kernelSumJ);
    const float x = (d2 - a2) / (r2 - a2);
    if (x > 0.0f)
        w *= std::max(1.0f - x, 0.0f);
    return w;
}

/// The inverse of the solid's world transform (brought up to date, inverted in double), as floats.
Math::matrix44f worldToObject(SphRigid& rigid);
/// The quaternion in single precision.
Math::quatf toFloat(const Math::quatd& q);

/// The collider of the node's scene, or null (no scene, no collider).
Collider* sceneCollider(const Node& node);
/// The node's scene state, or null without a scene.
const SceneState* sceneState(const Node& node);
/// The node's scene has the y axis up.
bool sceneHasYUp(const Node& node);
/// The particle world state of the node's scene, or null without a scene.
ParticleWorldState* sceneParticleWorldState(const Node& node);
/// The handler driving the node's scene, or null (no scene, no handler).
FrameSynchronizer* sceneHandler(const Node& node);

/// Logs the milliseconds since `start` into the sensor's timing statistic `name`, registered (milliseconds,
/// float) when the sensor has none of that name and kind, and returns the statistic.
StatisticRegisterItemBase* setTiming(
    MeshSensorBase* sensor, const std::string& name, const std::chrono::system_clock::time_point& start);

/// The collider of the scene `sensor` belongs to (null without a scene or collider) and the time to measure
/// at: `state`'s when given, else the scene's current time (0 without a scene).
std::pair<Collider*, double> sceneColliderAndTime(const Node& sensor, const SceneState* state);

/// The update of a mesh sensor around its measurement `measure(statistics, rigid)`:
/// the solid's sampling is brought up to date and its samples are reset (mapData->flushCurrent()); with a
/// collider the collider is updated for post-processing at the state's time (timed as "Update Collider",
/// advanced) and the measurement runs (timed as "Update Sensor"), then the record is finalised and its range of
/// the visualised value becomes the map data's colour range, and the solid's colours and the sensor's display
/// are marked changed. Without a collider the default record is only finalised. The record is written on both
/// ways. `reduce` asks the finalisation to reduce the record over the MPI workers. The colouring mode is not
/// consulted. A failing measurement leaves the colour range and the flags as they were.
///
/// StatisticsT: default-constructible in its neutral state, with finalizeStatistics(bool), write(SensorT*) and
/// the running range of the visualised value as visualizedMinimum() and visualizedMaximum().
template <class SensorT, class MapDataT, class StatisticsT, class ColoringModeT, class MeasureT>
void update(bool reduce, SensorT* sensor, MapDataT* mapData, Collider* collider, SphRigid* rigid, ColoringModeT,
    const SceneState* state, const MeasureT& measure)
{
    rigid->regenerateParticles(false);
    mapData->flushCurrent();
    StatisticsT statistics;
    if (collider) {
        const auto colliderStart = std::chrono::system_clock::now();
        collider->updateGridForPostprocessing(state->m_time);
        setTiming(sensor, "Update Collider", colliderStart)->setAdvancedImpl(true);
        const auto sensorStart = std::chrono::system_clock::now();
        measure(statistics, rigid);
        setTiming(sensor, "Update Sensor", sensorStart);
        statistics.finalizeStatistics(reduce);
        mapData->minValue = static_cast<float>(statistics.visualizedMinimum());
        mapData->maxValue = static_cast<float>(statistics.visualizedMaximum());
        rigid->m_colorsOutdated = true;
        sensor->setOsdChanged(true);
    } else {
        statistics.finalizeStatistics(reduce);
    }
    statistics.write(sensor);
}

/// The frame loop of the per-frame CSV export, shared by every record type: see exportSampleDataToCSV. A null
/// `collider` is not brought to the frames' times; `title` heads the per-frame progress text.
void exportSampleDataFramesToCSV(PositionalSensorData& table, Collider* collider, SphRigid* rigid, int firstFrame,
    int lastFrame, ProgressInterface* progress, Storage::StorageItem<Storage::ViewFramePathValues>* csvItem,
    SceneContext* scene, const std::function<void()>& fill,
    const QString& title = QStringLiteral("Exporting sampling data to CSV..."));

/// Writes one CSV file per view frame of [firstFrame, lastFrame] (inclusive, ascending) in a post-processing pass
/// of the scene's handler: for each frame the collider is brought to the frame's time, the table is resized when
/// the solid's sample count changed, `fill()` writes the rows and the table goes to the csv item's file of the
/// frame (";" separated, a header of the flat column names). A frame whose file cannot be written is reported
/// ("Could not write CSV file <path>") and the export goes on; afterwards a critical message and FileIOException
/// "Could not write the CSV files of <n> frame(s), the first: <path>" tell the caller. Progress and cancelling are
/// per frame. The pass
/// ends, and the scene returns to its frame, on every way out; an exception of `fill` or of the table reaches
/// the caller without a final message.
template <class Ext, class Fill>
void exportSampleDataToCSV(PositionalSensorData& table, const MeshSensorBase* sensor, Collider* collider,
    SphRigid* rigid, int firstFrame, int lastFrame, ProgressInterface* progress,
    Storage::StorageItem<Storage::ViewFramePathValues>* csvItem, SceneContext* scene, const Fill& fill)
{
    static_cast<void>(sensor);
    exportSampleDataFramesToCSV(
        table, collider, rigid, firstFrame, lastFrame, progress, csvItem, scene, [&fill] { fill(); });
}

} // namespace MeshSensorHelper

} // namespace Merix::Core
