#pragma once

#include "core/meshing/mesh_constructor.h"

#include <cstdint>

namespace Merix::Core {

class BufferSet;
class ProgressInterface;
class SphLiquidSolver;
class StatisticRegisterItemBase;
namespace Storage {
struct ModelFramePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

/// The mesher of a liquid's surface. Each update() builds the signed-distance volume of the connected liquid's
/// particles, samples it into an adaptive Hermite octree, extracts the surface by dual contouring into the owned
/// mesh and post-processes it; the volume and the octree live only during the update. Each frame's mesh is
/// written to "<cache dir>/<prefix><frame, six digits>.<format extension>" and read back when the frame is shown.
///
/// The particle input takes one `SphLiquidSolver`. Settings are written by the property system (scene files,
/// scripts); with "livePreview" on, a write of a meshing setting re-meshes at once. No locks: one caller at a
/// time, and no property writes while meshSequence() runs.
class DualContouringMesher : public MeshConstructor
{
    Q_OBJECT
    Q_PROPERTY(double isoThresholdMultiplier READ isoThresholdMultiplier WRITE setIsoThresholdMultiplier)
    Q_PROPERTY(double cellSizeMultiplier READ cellSizeMultiplier WRITE setCellSizeMultiplier)
    Q_PROPERTY(double smoothingRadiusMultiplier READ smoothingRadiusMultiplier WRITE setSmoothingRadiusMultiplier)
    Q_PROPERTY(double tLow READ tLow WRITE setTLow)
    Q_PROPERTY(double tHigh READ tHigh WRITE setTHigh)
    Q_PROPERTY(MeshingMethods meshingMethod READ meshingMethod WRITE setMeshingMethod)
    Q_PROPERTY(SDFGenerationMethods sdfGenerationMethod READ sdfGenerationMethod WRITE setSdfGenerationMethod)
    Q_PROPERTY(double lodMaxErrorMultiplier READ lodMaxErrorMultiplier WRITE setLodMaxErrorMultiplier)
    Q_PROPERTY(double lodMaxNormalDeviation READ lodMaxNormalDeviation WRITE setLodMaxNormalDeviation)
    Q_PROPERTY(int dcMaxIterations READ dcMaxIterations WRITE setDcMaxIterations)
    Q_PROPERTY(bool ensureTopologicalSafety READ ensureTopologicalSafety WRITE setEnsureTopologicalSafety)
    Q_PROPERTY(bool simplifyBottomUp READ simplifyBottomUp WRITE setSimplifyBottomUp)
    Q_PROPERTY(bool triangulateConcaveQuadsCorrectly READ triangulateConcaveQuadsCorrectly WRITE
            setTriangulateConcaveQuadsCorrectly)
    Q_PROPERTY(
        NormalComputationMethods normalComputationMethod READ normalComputationMethod WRITE setNormalComputationMethod)
    Q_PROPERTY(int numMeshSmoothingIterations READ numMeshSmoothingIterations WRITE setNumMeshSmoothingIterations)
    Q_PROPERTY(int numMeshNormalSmoothingIterations READ numMeshNormalSmoothingIterations WRITE
            setNumMeshNormalSmoothingIterations)
    Q_PROPERTY(bool livePreview READ livePreview WRITE setLivePreview)
    Q_PROPERTY(bool flipNormals READ flipNormals WRITE setFlipNormals)
    Q_PROPERTY(bool flipFaces READ flipFaces WRITE setFlipFaces)
    Q_PROPERTY(bool experimentalSurfaceQuery READ experimentalSurfaceQuery WRITE setExperimentalSurfaceQuery)
    Q_PROPERTY(
        Merix::Core::Constants::MeshExportFormats meshExportFormat READ meshExportFormat WRITE setMeshExportFormat)

public:
    // Key names are stored in scene files.
    enum class MeshingMethods : std::int32_t {
        DualContouring = 0,
        DualContouring_Grid = 1,
    };
    Q_ENUM(MeshingMethods)

    enum class NormalComputationMethods : std::int32_t {
        MESH = 0,
        PARTICLES = 1,
    };
    Q_ENUM(NormalComputationMethods)

    enum class SDFGenerationMethods : std::int32_t {
        ZhouBridson = 0,
        Solenthaler = 1,
        ZB_DensityCorrected = 2,
    };
    Q_ENUM(SDFGenerationMethods)

    /// Everything a meshing pass reads besides the particles and their radius; the properties' values.
    struct Settings
    {
        double isoThresholdMultiplier = 1.0;
        double cellSizeMultiplier = 1.0;
        double smoothingRadiusMultiplier = 5.0;
        double lodMaxErrorMultiplier = 0.2;
        double lodMaxNormalDeviation = 0.004;
        std::int32_t dcMaxIterations = 0;
        bool ensureTopologicalSafety = true;
        bool simplifyBottomUp = false;
        bool triangulateConcaveQuadsCorrectly = true;
        NormalComputationMethods normalComputationMethod = NormalComputationMethods::MESH;
        bool experimentalSurfaceQuery = false;
        bool flipNormals = false;
        bool flipFaces = false;
        double tLow = 0.6;
        double tHigh = 3.0;
        std::int32_t numMeshSmoothingIterations = 0;
        std::int32_t numMeshNormalSmoothingIterations = 0;
        MeshingMethods meshingMethod = MeshingMethods::DualContouring;
        SDFGenerationMethods sdfGenerationMethod = SDFGenerationMethods::Solenthaler;
    };

    enum class MeshingOutcome {
        Meshed,
        /// r × cellSizeMultiplier is not a positive finite number; nothing was sampled.
        CellSizeInvalid,
        /// The cell size needs an octree root above level 15 for the liquid's extent; nothing was sampled.
        CellSizeTooFine,
    };

    /// What one meshing pass did, with its phase durations in milliseconds.
    struct MeshingReport
    {
        MeshingOutcome outcome = MeshingOutcome::Meshed;
        /// The normals were computed from the mesh because the octree stored none ("PARTICLES" normals with
        /// dcMaxIterations 0).
        bool normalsFromMesh = false;
        double volumeMilliseconds = 0.0;
        double samplingMilliseconds = 0.0;
        double meshingMilliseconds = 0.0;
        double postprocessingMilliseconds = 0.0;
    };

    explicit DualContouringMesher(PluginFactory* factory);
    ~DualContouringMesher() override;

    /// The whole meshing pass over `particles` of radius r: the particle volume, the octree sampling, the
    /// extraction into `mesh` and its post-processing. Outside the Meshed outcome the mesh is left empty and
    /// nothing is sampled. `verbose` makes the octree log its phases and sizes.
    static MeshingReport meshParticles(
        const BufferSet& particles, float particleRadius, const Settings& settings, bool verbose, IndexedTriMesh& mesh);

    /// The connected liquid; null without one.
    SphLiquidSolver* fluid() const { return m_fluid; }
    const Settings& settings() const { return m_settings; }
    /// The item of the per-frame mesh files (owned by the node's storage).
    Storage::StorageItem<Storage::ModelFramePathValues>* meshStorageItem() const { return m_meshStorageItem; }

    void update() override;
    /// Logs the mesh's triangle and vertex counts to "Triangles" and "Vertices".
    void updateMeshSizeStatistics();
    /// Writes the current mesh as the file of `frame`; a mesh without triangles is not written (reported with
    /// `reportMissingMesh`). True when the file was written.
    bool saveMeshForFrame(int frame, bool reportMissingMesh);
    /// Writes the current object frame's mesh file: ReturnFail when the write failed, otherwise ReturnSuccess
    /// (also for an empty mesh, which is not written). The state is not consulted.
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Reads the current object frame's mesh file: ReturnSuccess for a mesh with triangles, otherwise ReturnFail.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// (Re)describes where the mesh files live; the item keeps its place.
    void updateFileInfo();

    void addProperties() override;
    void addPropertyGroups() override;
    using MeshConstructor::addPropertyGroups;
    void registerStatistics() override;
    bool gathersStatsInPostprocessing() const override;

    // Properties.
    double isoThresholdMultiplier() const { return m_settings.isoThresholdMultiplier; }
    void setIsoThresholdMultiplier(double value);
    double cellSizeMultiplier() const { return m_settings.cellSizeMultiplier; }
    void setCellSizeMultiplier(double value);
    double smoothingRadiusMultiplier() const { return m_settings.smoothingRadiusMultiplier; }
    void setSmoothingRadiusMultiplier(double value);
    double tLow() const { return m_settings.tLow; }
    void setTLow(double value);
    double tHigh() const { return m_settings.tHigh; }
    void setTHigh(double value);
    MeshingMethods meshingMethod() const { return m_settings.meshingMethod; }
    void setMeshingMethod(MeshingMethods value);
    SDFGenerationMethods sdfGenerationMethod() const { return m_settings.sdfGenerationMethod; }
    void setSdfGenerationMethod(SDFGenerationMethods value);
    double lodMaxErrorMultiplier() const { return m_settings.lodMaxErrorMultiplier; }
    void setLodMaxErrorMultiplier(double value);
    double lodMaxNormalDeviation() const { return m_settings.lodMaxNormalDeviation; }
    void setLodMaxNormalDeviation(double value);
    int dcMaxIterations() const { return m_settings.dcMaxIterations; }
    void setDcMaxIterations(int value);
    bool ensureTopologicalSafety() const { return m_settings.ensureTopologicalSafety; }
    void setEnsureTopologicalSafety(bool value);
    bool simplifyBottomUp() const { return m_settings.simplifyBottomUp; }
    void setSimplifyBottomUp(bool value);
    bool triangulateConcaveQuadsCorrectly() const { return m_settings.triangulateConcaveQuadsCorrectly; }
    void setTriangulateConcaveQuadsCorrectly(bool value);
    NormalComputationMethods normalComputationMethod() const { return m_settings.normalComputationMethod; }
    void setNormalComputationMethod(NormalComputationMethods value);
    int numMeshSmoothingIterations() const { return m_settings.numMeshSmoothingIterations; }
    void setNumMeshSmoothingIterations(int value);
    int numMeshNormalSmoothingIterations() const { return m_settings.numMeshNormalSmoothingIterations; }
    void setNumMeshNormalSmoothingIterations(int value);
    bool livePreview() const { return m_livePreview; }
    void setLivePreview(bool value) { m_livePreview = value; }
    bool flipNormals() const { return m_settings.flipNormals; }
    void setFlipNormals(bool value) { m_settings.flipNormals = value; }
    bool flipFaces() const { return m_settings.flipFaces; }
    void setFlipFaces(bool value) { m_settings.flipFaces = value; }
    bool experimentalSurfaceQuery() const { return m_settings.experimentalSurfaceQuery; }
    void setExperimentalSurfaceQuery(bool value);
    /// Refuses a number outside the five formats with a warning (the format is kept); otherwise stores it and
    /// rewrites the file description.
    void setMeshExportFormat(Constants::MeshExportFormats format);

public Q_SLOTS:
    /// Writes the current object frame's mesh, reporting a missing mesh.
    void saveCurrentMesh();
    /// update(), then tells the scene that it changed.
    void meshCurrentFrame();
    /// Meshes and saves every frame from `startFrame` to `endFrame` (none when start > end), loading each
    /// frame of the liquid; `pProgress` (may be null) shows the frame and can stop the run before the next
    /// frame. The scene time is restored and the scene re-synchronised afterwards. Without a liquid no frame is
    /// touched (warning).
    void meshSequence(int startFrame, int endFrame, Merix::Core::ProgressInterface* pProgress);
    void meshSequence(int startFrame, int endFrame);
    /// Refuses a prefix holding '/' or '\' with a warning (the prefix is kept): it would reach outside the
    /// object's cache directory. Otherwise stores it and rewrites the file description.
    void setMeshPrefix(const QString& val) override;

private:
    /// After a write of a setting that changes the mesh.
    void settingWritten();
    /// Follows the particle input: its first peer as a liquid, or null.
    void fluidConnectionsChanged();
    /// The scene's time set to `time` by the scene state's rule.
    void setSceneTime(double time);

    SphLiquidSolver* m_fluid = nullptr;
    Settings m_settings;
    bool m_livePreview = false;
    bool m_warnedNormalsFromMesh = false;
    Storage::StorageItem<Storage::ModelFramePathValues>* m_meshStorageItem = nullptr;
    StatisticRegisterItemBase* m_totalUpdateStatistic = nullptr;
    StatisticRegisterItemBase* m_sdfGenerationStatistic = nullptr;
    StatisticRegisterItemBase* m_meshingStatistic = nullptr;
    StatisticRegisterItemBase* m_bvhGenerationStatistic = nullptr;
    StatisticRegisterItemBase* m_postprocessingStatistic = nullptr;
    StatisticRegisterItemBase* m_trianglesStatistic = nullptr;
    StatisticRegisterItemBase* m_verticesStatistic = nullptr;
};

} // namespace Merix::Core
