#pragma once

#include "core/buffers/buffer_set.h"
#include "core/buffers/parent_id_and_level.h"
#include "core/geometry/line_geometry.h"
#include "core/keyframes/color_mapper.h"
#include "core/keyframes/three_key_coloring.h"
#include "core/objects/color_gradient_interface.h"
#include "core/sensors/sensor.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
class ProgressInterface;
class SphLiquidSolver;
namespace Storage {
struct NonePathValues;
template <class PathValues>
class StorageItem;
}

/// Path lines of the liquid particles found in the object's box at the capture frame, followed over a range of
/// saved frames (also back through the splits and merges of adaptive resolution) and drawn as coloured strips.
/// The data of a pass is one column of four floats per particle (x, y, z in the object's frame and the colouring
/// value), one item per frame; a first float equal to the largest finite float marks a frame without a position.
/// It is cached in "<name>.pathlines" in the manager's cache directory.
class Pathlines : public ParticleSensor, public ColorGradientInterfaceImpl, public ThreeKeyColoring<Pathlines>
{
    Q_OBJECT
    Q_PROPERTY(int captureFrame READ captureFrame WRITE setCaptureFrame)
    Q_PROPERTY(bool coarseGridTracking READ coarseGridTracking WRITE setCoarseGridTracking)
    Q_PROPERTY(double gridCellSizeMultiplier READ gridCellSizeMultiplier WRITE setGridCellSizeMultiplier)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth)
    Q_PROPERTY(int lineVertexLimit READ lineVertexLimit WRITE setLineVertexLimit)
    Q_PROPERTY(bool showBox READ showBox WRITE setShowBox)
    Q_PROPERTY(bool playbackPathlines READ playbackPathlines WRITE setPlaybackPathlines)
    Q_PROPERTY(bool lineSegmentRestrictVisibility READ lineSegmentRestrictVisibility WRITE
            setLineSegmentRestrictVisibility)
    Q_PROPERTY(double lineSegmentVisibilityDuration READ lineSegmentVisibilityDuration WRITE
            setLineSegmentVisibilityDuration)
    Q_PROPERTY(PathlineColoring coloring READ coloring WRITE setColoring)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Merix::Core::Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Merix::Core::Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Merix::Core::Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    enum PathlineColoring : std::int32_t {
        VelocityBased = 0,
        TemperatureBased = 1,
    };
    Q_ENUM(PathlineColoring)

    /// Working data of one solver of the tracked liquid's resolution chain during a pass.
    struct TrackedIdsPerSolver
    {
        ParticleSolver* solver = nullptr;
        std::uint32_t maxId = 0;
        std::uint32_t minId = 0xFFFFFFFFu;
        std::vector<std::uint32_t> trackedIds;
        /// Per tracked ID its parent, grandparent, ..., nearest first.
        std::vector<std::vector<ParentIdAndLevel>> ancestors;
        /// ID − minId → index of that particle in the frame being recorded, −1 when absent.
        std::vector<std::int32_t> idToIndex;
    };

    explicit Pathlines(PluginFactory* factory);
    ~Pathlines() override;

    LineGeometry& lineGeometry() { return m_lineGeometry; }
    const LineGeometry& lineGeometry() const { return m_lineGeometry; }
    /// The liquid whose particles are followed (the "Particles" connection); null while none is connected.
    SphLiquidSolver* fluid() const { return m_fluid; }
    ParticleSolver* trackedSolver() const;
    /// The recorded lines (see the class comment).
    BufferSet& lineData() { return m_pathlineData; }
    const BufferSet& lineData() const { return m_pathlineData; }
    /// The frame of item 0 of the line data.
    int startFrame() const { return m_startFrame; }
    /// The colouring the line data was made with.
    PathlineColoring storedColoring() const { return m_storedColoring; }
    /// A copy of the enabled columns (names, flags, units kept) for the caller to own, the points mapped to the
    /// scene by the current transform; a frame without a position becomes NaN in all four floats.
    std::unique_ptr<BufferSet> getLineData();

    // Properties.
    int captureFrame() const { return m_captureFrame; }
    void setCaptureFrame(int frame) { m_captureFrame = frame; }
    bool coarseGridTracking() const { return m_coarseGridTracking; }
    void setCoarseGridTracking(bool on) { m_coarseGridTracking = on; }
    double gridCellSizeMultiplier() const { return m_gridCellSizeMultiplier; }
    void setGridCellSizeMultiplier(double multiplier) { m_gridCellSizeMultiplier = multiplier; }
    /// Drawn widths are this multiple of a fifth of the followed particles' radius.
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width);
    int lineVertexLimit() const { return m_lineVertexLimit; }
    void setLineVertexLimit(int limit) { m_lineVertexLimit = limit; }
    bool showBox() const { return m_showBox; }
    void setShowBox(bool show) { m_showBox = show; }
    bool playbackPathlines() const { return m_playbackPathlines; }
    void setPlaybackPathlines(bool on);
    bool lineSegmentRestrictVisibility() const { return m_lineSegmentRestrictVisibility; }
    void setLineSegmentRestrictVisibility(bool on);
    double lineSegmentVisibilityDuration() const { return m_lineSegmentVisibilityDuration; }
    void setLineSegmentVisibilityDuration(double seconds);
    PathlineColoring coloring() const { return m_coloring; }
    void setColoring(PathlineColoring coloring);
    bool automaticRange() const { return m_automaticRange; }
    void setAutomaticRange(bool automatic);
    void setMinColoringRange(double value);
    void setMidColoringRange(double value);
    void setMaxColoringRange(double value);
    void setMinRangeColor(const Color32& color);
    void setMidRangeColor(const Color32& color);
    void setMaxRangeColor(const Color32& color);
    void setColoringExponent(double exponent);

    /// Sets the stored colouring and the legend unit (m/s or °C).
    void setColoringStored(PathlineColoring coloring);
    /// setColoringStored(coloring), then the colouring as one little-endian 32-bit integer.
    void writeColoringToFile(std::ostream& out);
    /// The stored colouring from 4 bytes; VelocityBased when the stream ends before them.
    void readColoringFromFile(std::istream& in);

    /// Generated frames to draw at `state`: all without playback, else those up to the state's frame.
    unsigned int numPathlineFramesForState(const SceneState& state) const;
    /// Rebuilds the drawn strips from the first `numFrames` generated frames (playback, lifetime, range).
    void updatePathlinesGeometry(unsigned int numFrames);
    void updatePathlinesGeometryIfInitialized();
    /// Removes the line data and the drawn lines.
    void clearPathlines();

    // A generation pass.
    void preparePostprocessing(int firstFrame, int lastFrame) override;
    void cancelPostprocessing() override;
    void finishPostprocessing() override;
    /// Records the frame loaded now while a pass runs, then redraws.
    void update(const SceneState* state, double dt) override;
    void updatePostprocessing(int frame);
    void clearPostprocessingCacheData();
    /// Fills the tracked IDs (box and thinning) and the ancestor lists of one chain entry.
    void identifyTrackedParticles(TrackedIdsPerSolver& entry);
    /// A whole pass over `first` .. `last` through a post-processor of its own; `progress` may be null.
    void updatePathlines(int first, int last, ProgressInterface* progress);
    /// Whether a pass is running.
    bool generating() const { return m_generating; }
    /// Per-chain working data of the running pass (empty between passes).
    const std::vector<TrackedIdsPerSolver>& trackedIdsPerSolver() const { return m_trackedIdsPerSolver; }

    QString getCacheFilePath() const;
    void loadFromFileCache();
    /// The line data as CSV (";", header Line0X;Line0Y;...), a frame without a position as empty cells. False
    /// when the file could not be written.
    bool exportPathlinesAsCSV(const std::string& path, ProgressInterface* progress) const;

    // Object overrides.
    bool gathersStatsInPostprocessing() const override { return true; }
    std::pair<double, double> getDataInterval() const override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    bool initInstance(Constants::InitMode mode) override;
    /// Refuses a scale component below 2.220446049250313e-15 (ReturnFail, nothing changes).
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    bool cleanData() override;
    void cleanInMemoryData(bool clearStatistics) override;
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    bool frameDataLoadingRequired(bool simulationAdvancing) const override;

    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    QString getColorGradientLabel() const override;
    bool showColorGradient() const override;

private:
    friend class ThreeKeyColoring<Pathlines>;

    void onColoringChanged();
    void connectionChanged();
    /// The solvers of the tracked liquid's resolution chain, finest first.
    std::vector<ParticleSolver*> resolutionChain() const;
    void setRangeWritable();
    void showLifetimeProperties();

    SphLiquidSolver* m_fluid = nullptr;
    BufferSet m_pathlineData;
    int m_captureFrame = 1;
    int m_lineVertexLimit = 50000000;
    bool m_coarseGridTracking = false;
    double m_gridCellSizeMultiplier = 2.0;
    double m_lineWidth = 1.0;
    bool m_showBox = true;
    LineGeometry m_lineGeometry;
    ColorMapper m_colorMapper;
    bool m_automaticRange = true;
    bool m_playbackPathlines = false;
    double m_lineSegmentVisibilityDuration = 1.0;
    bool m_lineSegmentRestrictVisibility = false;
    int m_startFrame = 0;
    Storage::StorageItem<Storage::NonePathValues>* m_cacheFileItem = nullptr;
    std::vector<TrackedIdsPerSolver> m_trackedIdsPerSolver;
    std::vector<BufferSet::TypedBufferRef<Math::vec4f>> m_lineBuffers;
    bool m_generating = false;
    /// An automatic range update runs inside a geometry build, which must not start another.
    bool m_buildingGeometry = false;
    PathlineColoring m_coloring = VelocityBased;
    PathlineColoring m_storedColoring = VelocityBased;
};

} // namespace Merix::Core
