#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/keyframes/three_key_coloring.h"
#include "core/objects/color_gradient_interface.h"
#include "core/objects/connections.h"
#include "core/sensors/sensor.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

namespace Storage {
struct FrameRigidValues;
struct ViewFramePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

class BufferSet;
class PositionalSensorData;
class ProgressInterface;
class RigidParticleSubsampling;
class SphRigid;
class StatisticRegisterItemBase;
class WetMapSamplingExtension;

/// The wetting sensor: marks every boundary sample of the one solid on its "TriangleMesh" input that a liquid on
/// its "Particles" input touches now ("Current"), has touched ("Accumulated") and for how long ("WettingTimes"),
/// in a WetMapSamplingExtension on every in-use cell of the solid, and colours the solid by it.
class MeshSensor : public ParticleSensor,
                   public ColorGradientInterface,
                   public MeshSensorInterface,
                   public RigidResamplingListener,
                   public ThreeKeyColoring<MeshSensor>
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::Color32 wetColor READ wetColor WRITE setWetColor)
    Q_PROPERTY(WetMapToRender wettingMode READ wettingMode WRITE setShowWetting)
    Q_PROPERTY(bool wettingTimeEnabled READ wettingTimeEnabled WRITE setWettingTimeEnabled)
    Q_PROPERTY(double saturationThreshold READ saturationThreshold WRITE setSaturationThreshold)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Merix::Core::Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Merix::Core::Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Merix::Core::Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    enum WetMapToRender : std::int32_t { CurrentWetting = 0, AccumulatedWetting = 1, WettingTime = 2 };
    Q_ENUM(WetMapToRender)

    explicit MeshSensor(PluginFactory* factory = nullptr);
    /// Separates a still connected solid first, which takes the records off its cells.
    ~MeshSensor() override;

    void addProperties() override;
    void addPropertyGroups() override;
    using ParticleSensor::addPropertyGroups;
    /// The eight colouring properties of group "Coloring".
    void addColoringProperties();
    /// "Coloring" only in the WettingTime mode, "Coloring (binary)" only in the others.
    void enableDisablePropertyGroups();
    /// The three range properties are writable exactly while the range is not automatic.
    void updateColorRangePropertyVisibility();

    /// The solid measured; at most one connection.
    TriangleMeshSlot::Input& rigidSlot() { return m_rigidSlot; }
    const TriangleMeshSlot::Input& rigidSlot() const { return m_rigidSlot; }

    const Color32& wetColor() const { return m_wetColor; }
    void setWetColor(const Color32& color);
    WetMapToRender wettingMode() const { return m_wettingMode; }
    /// After initialisation, showing WettingTime switches tracking on (with a warning).
    void setShowWetting(WetMapToRender mode);
    bool wettingTimeEnabled() const { return m_wettingTimeEnabled; }
    /// Sizes or empties every cell's "WettingTimes"; after initialisation, switching off while WettingTime is
    /// shown shows CurrentWetting instead (with a warning).
    void setWettingTimeEnabled(bool enabled);
    /// Seconds a sample must touch fluid before it counts as saturated.
    double saturationThreshold() const { return m_saturationThreshold; }
    void setSaturationThreshold(double threshold) { m_saturationThreshold = threshold; }

    bool automaticRange() const { return m_automaticRange; }
    void setAutomaticRange(bool automatic);
    void setMinColoringRange(double value) { setColoringKeyValue(0, value); }
    void setMidColoringRange(double value) { setColoringKeyValue(1, value); }
    void setMaxColoringRange(double value) { setColoringKeyValue(2, value); }
    void setMinRangeColor(const Color32& color) { setColoringKeyColor(0, color); }
    void setMidRangeColor(const Color32& color) { setColoringKeyColor(1, color); }
    void setMaxRangeColor(const Color32& color) { setColoringKeyColor(2, color); }
    void setColoringExponent(double exponent);

    /// Marks the particle colours of every connected solid as outdated: the only way the sensor asks for colours.
    void setWetMapChanged();

    /// Clears "Current" of the solid's samples and marks those closer than a liquid's contact radius (1.25 ×
    /// spacing, the spacing itself with "noBoundaryGap") wet, with `dt` added to their wetting time.
    void update(const SceneState* state, double dt) override;
    /// Every wetting column back to false or zero.
    void reset() override;
    Constants::ReturnType setBehavior(NodeState state) override;
    void setRenderMode(RenderMode mode) override;
    bool gathersStatsInPostprocessing() const override { return true; }
    /// The sensor measures its solid's surface samples where they are; scaling it along one axis alone would mean
    /// nothing, so no axis may be scaled on its own.
    int asymmetricScaleDimensionsBitmask() override { return 0; }

    /// Writes the wetting columns of every connected solid's cells to the solid's file of its current frame;
    /// the solid's write errors leave as exceptions.
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Reads them back from that file; a missing or damaged file (the solid reports the latter) resets the
    /// columns and clears every cell's any-wetted mark.
    Constants::ReturnType loadFrameData(const SceneState& state) override;

    // Export of the samples.
    /// "CurrentWetting", "AccumulatedWetting" and, while tracking, "WettingTime".
    std::vector<std::string> namesOfMeasuredValues() const;
    /// The empty table "WettingTime": "Position", then one column per requested name in request order; empty
    /// names, and "WettingTime" while not tracking, are dropped.
    std::unique_ptr<PositionalSensorData> initForExport(const std::vector<std::string>& names) const;
    /// Writes the solid's samples into the table's rows (one per particle of the solid, by global index): the
    /// position (in the solid's own frame when `objectSpace`) and the requested values, the flags as 0 or 1.
    /// Samples with a negative "ID" are left out; their rows keep what they hold.
    void updateForExport(bool objectSpace, SphRigid* rigid, PositionalSensorData& table) const;
    /// The table cleared to one row of zeros per particle of the solid, then filled by updateForExport: rows of
    /// samples left out hold zeros, also in a table reused from frame to frame.
    void refillForExport(bool objectSpace, SphRigid* rigid, PositionalSensorData& table) const;
    /// One CSV file per frame of [firstFrame, lastFrame], each frame's table refilled by refillForExport. A file that
    /// cannot be written is reported and the export goes on. Without a solid nothing happens.
    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool objectSpace, const std::vector<std::string>& names,
        ProgressInterface* progress);
    /// The samples of the frame the scene holds, one flag-8 column per table column; null without a solid.
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(bool objectSpace, const std::vector<std::string>& names);
    Storage::StorageItem<Storage::FrameRigidValues>* frameDataItem() const { return m_frameDataItem; }
    Storage::StorageItem<Storage::ViewFramePathValues>* csvItem() const { return m_csvItem; }

    /// "Wet Area" and "Wettage" of the samples wet now (None) and wet at any time (Cumulative), and the
    /// saturated ones ("Saturated Wet Area", "Saturated Wettage").
    void registerStatistics() override;
    using ParticleSensor::registerStatistics;
    /// The statistics of every connected solid.
    void prepareStatistics() override;
    /// Logs the areas (spacing² × 0.7 / kernel sum per sample) and their shares of the solid's surface; the
    /// saturated items, over samples wet for longer than `threshold` seconds, only when `saturationTracked`.
    void computeWettingStatistics(SphRigid* rigid, bool saturationTracked, double threshold);
    /// While tracking is off, the saturated statistics hold no recorded data.
    void showHideStatistics();

    // MeshSensorInterface
    /// Active, visible, with a solid and a fluid connected.
    bool enableMeshColoring() const override;
    /// Paints the solid's samples by the shown wetting, after a pending update.
    void colorizeRigidParticles(SphRigid* rigid) override;
    int getVisualizationPriority() const override { return 1; }

    // RigidResamplingListener
    /// Records on the cells that have none; existing records keep their values.
    void notifyResampling(SphRigid* rigid) override;
    /// 0 for a generated cell that has been wetted (it stays sampled), else 1.
    double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const override;
    bool supportsAdaptiveSampling() const override { return false; }

    // ColorGradientInterface
    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    QString getColorGradientLabel() const override { return QStringLiteral("Wetting time"); }
    Units::Unit getColorGradientUnit() const override { return m_colorGradientUnit; }
    bool showColorGradient() const override;

private:
    friend class ThreeKeyColoring<MeshSensor>;

    void setColoringKeyValue(std::size_t key, double value);
    void setColoringKeyColor(std::size_t key, const Color32& color);
    void onColoringChanged();
    /// A record on every in-use cell of the solid that has none.
    void attachExtensions(SphRigid* rigid);
    void onRigidConnected(SphRigid* rigid);
    void onRigidDisconnected(SphRigid* rigid, bool rigidDestroyed);
    void onFluidChanged();
    /// Every connected solid re-evaluates its mesh colouring; then the colours are marked changed.
    void refreshConnectedRigidColoring();
    /// The automatic range of the WettingTime colouring from the solid's finite wetting times.
    void updateAutomaticRange(SphRigid* rigid);
    void updateRigid(SphRigid* rigid, double dt);
    /// The first connected solid, or null.
    SphRigid* connectedRigid() const;
    std::string frameDataPath(SphRigid* rigid) const;

    TriangleMeshSlot::Input m_rigidSlot;
    Color32 m_wetColor { 255, 0, 0, 255 };
    ColorMapper m_colorMapper = ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    bool m_automaticRange = true;
    WetMapToRender m_wettingMode = CurrentWetting;
    bool m_wettingTimeEnabled = false;
    double m_saturationThreshold = 0.1;
    Units::Unit m_colorGradientUnit;
    // Owned by the node's storage registration.
    Storage::StorageItem<Storage::FrameRigidValues>* m_frameDataItem = nullptr;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_csvItem = nullptr;
    // Owned by the statistics; null until registerStatistics.
    StatisticRegisterItemBase* m_statWetArea = nullptr;
    StatisticRegisterItemBase* m_statAccumulatedWetArea = nullptr;
    StatisticRegisterItemBase* m_statSaturatedWetArea = nullptr;
    StatisticRegisterItemBase* m_statWettage = nullptr;
    StatisticRegisterItemBase* m_statAccumulatedWettage = nullptr;
    StatisticRegisterItemBase* m_statSaturatedWettage = nullptr;
};

} // namespace Merix::Core
