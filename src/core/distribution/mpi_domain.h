#pragma once

#include "core/geometry/line_geometry.h"
#include "core/objects/spatial.h"

#include <cstddef>
#include <vector>

namespace Merix::Core {

class StatisticRegisterItemBase;
namespace Storage {
struct ModelFramePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

/// The scene object of the domain decomposition; at most one per scene. It saves the worker tree with every
/// frame of a distributed run (rank 0 only) and loads it with every loaded frame, draws the workers' ownership
/// boxes and carries the statistics of the decomposition and of load balancing.
class MpiDomain : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(bool visualizeDomains READ visualizeDomains WRITE setVisualizeDomains)

public:
    /// The three statistics of one worker: "Metric Worker i", "Performance Worker i", "Particles Worker i".
    struct WorkerStats
    {
        StatisticRegisterItemBase* m_metric = nullptr;
        StatisticRegisterItemBase* m_performance = nullptr;
        StatisticRegisterItemBase* m_particles = nullptr;
    };

    explicit MpiDomain(PluginFactory* factory = nullptr);
    ~MpiDomain() override;

    void registerStatistics() override;
    void addProperties() override;
    /// Loads the frame's tree (loadOrBuildWorkerTreeForCurrentState), except while the scene simulates, whose
    /// decomposition the run itself keeps, or while the state asks objects to skip their own frame data.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// The ownership boxes, only while "visualizeDomains" is on (then also when there are none).
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    bool visualizeDomains() const { return m_visualizeDomains; }
    void setVisualizeDomains(bool on) { m_visualizeDomains = on; }

    /// Exactly `workers` entries with registered items; a changed count unregisters the old items first.
    std::vector<WorkerStats>& getWorkerStats(std::size_t workers);
    /// Rank 0 loads the tree of the current frame's file, or builds the default tree when there is none or it
    /// is refused, and redraws the boxes; then every worker takes rank 0's ownership boxes.
    void loadOrBuildWorkerTreeForCurrentState();
    /// Redraws the workers' ownership boxes, clipped to the structure box, in object space.
    void redrawDomains();

    const LineGeometry& domainLines() const { return m_domainLines; }
    /// The per-frame file of the worker tree: "<frame>.mxdomains" in the object's folder.
    QString frameFilePath(int frame) const;
    /// The file a frame's tree is read from: frameFilePath, or the name earlier runs gave it
    /// ("mxdomains<frame>.") when only that exists.
    QString storedFrameFilePath(int frame) const;

    // Logging into the statistics (each prepared for average reduction); nothing before registerStatistics.
    void logStructureAABB(const Math::vec3f& extent);
    void logTotalWaitTime(float milliseconds);
    void logFastestSlowestRatio(float ratio);
    void logWorldAABBDiff(float difference);
    /// Worker `worker`'s items of getWorkerStats, which must hold it.
    void logWorker(std::size_t worker, float metric, float performance, float particles);

    StatisticRegisterItemBase* structureAABBStatistic() const { return m_structureAABBItem; }
    StatisticRegisterItemBase* totalWaitTimeStatistic() const { return m_totalWaitTimeItem; }
    StatisticRegisterItemBase* ratioStatistic() const { return m_ratioItem; }
    StatisticRegisterItemBase* worldAABBDiffStatistic() const { return m_worldAABBDiffItem; }

private:
    LineGeometry m_domainLines;
    bool m_visualizeDomains = false;
    Storage::StorageItem<Storage::ModelFramePathValues>* m_frameDataItem = nullptr;
    Storage::StorageItem<Storage::ModelFramePathValues>* m_legacyFrameDataItem = nullptr;
    StatisticRegisterItemBase* m_structureAABBItem = nullptr;
    StatisticRegisterItemBase* m_totalWaitTimeItem = nullptr;
    StatisticRegisterItemBase* m_ratioItem = nullptr;
    StatisticRegisterItemBase* m_worldAABBDiffItem = nullptr;
    std::vector<WorkerStats> m_workerStats;
};

} // namespace Merix::Core
