#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/keyframes/three_key_coloring.h"
#include "core/objects/color_gradient_interface.h"
#include "core/objects/connections.h"
#include "core/sensors/sensor.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solvers/particle_solver.h"
#include "core/storage/storage_item.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class BufferSet;
class ConnectionSlotInterface;
class ProgressInterface;
class RigidParticleSubsampling;

/// The filter of a mesh sensor's "TriangleMesh" input: a solid is refused when one of the mesh sensors already
/// on it and this sensor do not accept each other (compatibleWith asked both ways). So a solid carries at most
/// one sensor of each class.
class MeshSensorConnectionFilter
{
public:
    explicit MeshSensorConnectionFilter(MeshSensorInterface* sensor)
        : m_sensor(sensor)
    { }

    /// `candidate` is the solid's "TriangleMesh" output proposed for the connection.
    bool operator()(const ConnectionSlotInterface& candidate) const;

private:
    MeshSensorInterface* m_sensor;
};

/// The base of the sensors that keep one value per boundary sample of one solid (force, height, thermal, y+):
/// the solid input "TriangleMesh" (at most one solid, guarded by MeshSensorConnectionFilter), the colour mapper
/// with its properties, the unit of the legend, the prefactor of the samples' surface areas and the two storage
/// items of the per-frame data. The "Clip" input of placed objects is closed.
class MeshSensorBase : public ParticleSensor,
                       public ColorGradientInterface,
                       public MeshSensorInterface,
                       public ThreeKeyColoring<MeshSensorBase>
{
    Q_OBJECT
    Q_PROPERTY(double volumeScaleFactorPrefactor READ volumeScaleFactorPrefactor WRITE setVolumeScaleFactorPrefactor
            STORED false)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Merix::Core::Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Merix::Core::Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Merix::Core::Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    /// A sample value equal to this had nothing measured in the current update.
    static constexpr float NO_MEASURED_DATA = std::numeric_limits<float>::infinity();

    /// `unit` is the unit of the measured value and of the legend.
    explicit MeshSensorBase(const Units::Unit& unit, PluginFactory* factory = nullptr);
    ~MeshSensorBase() override;

    /// The sensor's properties and "volumeScaleFactorPrefactor" (advanced).
    void addProperties() override;
    /// The placed object's groups; "Transformation" is disabled.
    void addPropertyGroups() override;
    using ParticleSensor::addPropertyGroups;
    /// The eight colouring properties in "Coloring"; the subclasses call it from their addProperties.
    void addColoringProperties();
    /// The three range properties are writable exactly while the range is not automatic.
    void updateColorRangePropertyVisibility();

    /// Sensor::setBehavior; a change into or out of "inactive" makes the connected solid re-evaluate its mesh
    /// colouring and recolour.
    Constants::ReturnType setBehavior(NodeState state) override;
    /// The same around a change into or out of "invisible".
    void setRenderMode(RenderMode mode) override;

    double volumeScaleFactorPrefactor() const { return m_volumeScaleFactorPrefactor; }
    /// A changed value (NaN counts as changed) synchronizes the sensor data.
    void setVolumeScaleFactorPrefactor(double prefactor);
    /// Marks the sample data for recomputation and the connected solid's particle colours as outdated.
    void synchronizeSensorData();

    bool automaticRange() const { return m_automaticRange; }
    void setAutomaticRange(bool automatic);
    /// A changed value (NaN counts as changed) is stored and reported through onColoringChanged().
    void setMinColoringRange(double value) { setColoringKeyValue(0, value); }
    void setMidColoringRange(double value) { setColoringKeyValue(1, value); }
    void setMaxColoringRange(double value) { setColoringKeyValue(2, value); }
    /// Stored and reported through onColoringChanged() even when unchanged.
    void setMinRangeColor(const Color32& color) { setColoringKeyColor(0, color); }
    void setMidRangeColor(const Color32& color) { setColoringKeyColor(1, color); }
    void setMaxRangeColor(const Color32& color) { setColoringKeyColor(2, color); }
    void setColoringExponent(double exponent);

    /// The surface a boundary particle of `spacing` stands for: spacing² in 3D, the spacing in 2D, else 0.
    static double computeParticleSurfaceArea(double spacing, ParticleSolver::SolverDimension dimension);
    using RadiusFunction = std::function<double(ParticleSolver*, RigidParticleSubsampling*)>;
    /// The largest `radius` over the particle solvers on "Particles" for `cell`; 0 with nothing connected. An
    /// empty function: std::bad_function_call.
    double maxQueryRadius(RigidParticleSubsampling* cell, const RadiusFunction& radius) const;
    /// The solver's pairwise neighbour query radius towards the cell.
    static RadiusFunction defaultPairwiseQueryRadiusFunc();
    /// Some solid on "TriangleMesh" is visible.
    bool isConnectedRigidVisible() const;
    /// What an update that cannot measure leaves: every non-zero key of the colouring range set to 0 and the cached
    /// statistics cleared.
    void clearMeasurementDisplay();
    /// The path of the per-frame sample state of `rigid` at the sensor's current frame.
    std::string sampleStatePath(SphRigid* rigid) const;

    /// Active, visible, with a solid and a fluid connected.
    bool enableMeshColoring() const override;
    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    Units::Unit getColorGradientUnit() const override { return m_colorGradientUnit; }
    bool gathersStatsInPostprocessing() const override { return true; }

    /// Writes one CSV file per view frame of [firstFrame, lastFrame] with the chosen measured values.
    virtual void exportSampleDataToCSV(int firstFrame, int lastFrame, bool objectSpace,
        const std::vector<std::string>& valueNames, ProgressInterface* progress)
        = 0;
    /// The chosen measured values of the current state as a new buffer set; null when nothing can be exported.
    virtual std::unique_ptr<BufferSet> exportSampleDataToBufferSet(
        bool objectSpace, const std::vector<std::string>& valueNames)
        = 0;
    /// The names of the values the sensor can export.
    virtual std::vector<std::string> namesOfMeasuredValues() const = 0;
    /// The connected solid, or null.
    virtual SphRigid* connectedRigid() const = 0;
    /// Reaction to a change of the colouring settings.
    virtual void onColoringChanged() = 0;

    TriangleMeshSlot::Input& rigidInputSlot() { return m_rigidSlot; }
    const TriangleMeshSlot::Input& rigidInputSlot() const { return m_rigidSlot; }
    Storage::StorageItem<Storage::ViewFramePathValues>* csvExportItem() const { return m_csvItem; }
    Storage::StorageItem<Storage::FrameRigidValues>* sampleStateItem() const { return m_sampleStateItem; }

protected:
    /// Mutable for the colouring, which follows the automatic range.
    ColorMapper& colorMapper() { return m_colorMapper; }
    /// For sensors whose legend unit follows their colouring quantity.
    void setColorGradientUnit(const Units::Unit& unit) { m_colorGradientUnit = unit; }

private:
    friend class ThreeKeyColoring<MeshSensorBase>;

    void setColoringKeyValue(std::size_t key, double value);
    void setColoringKeyColor(std::size_t key, const Color32& color);
    /// Runs when a solid is connected to or separated from "TriangleMesh".
    void onRigidChanged(SphRigid* rigid);
    /// The solid re-evaluates its mesh colouring and recolours.
    void refreshConnectedRigidColoring();

    TriangleMeshSlot::Input m_rigidSlot;
    double m_volumeScaleFactorPrefactor = 0.75;
    Units::Unit m_colorGradientUnit;
    ColorMapper m_colorMapper;
    bool m_automaticRange = true;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_csvItem = nullptr;
    Storage::StorageItem<Storage::FrameRigidValues>* m_sampleStateItem = nullptr;
};

} // namespace Merix::Core
