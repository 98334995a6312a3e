#pragma once

#include "core/fields/tensor_field_interface.h"
#include "core/fields/vector_field_storage.h"
#include "core/keyframes/color_mapper.h"
#include "core/objects/color_gradient_interface.h"
#include "core/objects/property_holder.h"
#include "core/persistence/storage_item.h"
#include "core/rendering/line_geometry.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.h"
#include "core/utility/memory_consumption.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

class Spatial;

/// Imported field data of a placed object (its owner): the data file, two sample storages (the static data, or
/// the two frames of transient data around the scene time), the time window of transient data, the colouring of
/// the sample arrows and the property records of all these settings, which the owner declares as its own Qt
/// properties and forwards here. Reading data files and transient frames is not built yet: the storages hold no
/// data, and no data is transient.
class TensorField : public PropertyHolder, public ColorGradientInterface, public TensorFieldInterface
{
    Q_GADGET

public:
    /// How the samples of imported field data are stored. Key names are stored in scene files.
    enum TensorStorageImplementation : std::int32_t { Grid = 0, Gridless = 1 };
    Q_ENUM(TensorStorageImplementation)
    using SampleDiscarding = TrilinearInterpolationGrid::SampleDiscarding;

    /// The data-file filter of a field whose owner sets none of its own.
    static QString defaultFileFilter();

    /// Registers the data-file item (filter `fileFilter`) with the owner, which owns it.
    TensorField(Spatial* owner, const QString& fileFilter);
    ~TensorField() override;

    // Records on the owner.
    /// The records of the settings and the colouring, then enableDisableProperties() through the virtual slot.
    void addProperties() override;
    using PropertyHolder::addPropertyGroups;
    /// The field's groups, collapsed, then enableDisableSubgroups().
    void addPropertyGroups() override;
    /// "numLodLevels", "cellSize" and "cellLimit" are shown only with the storage "Grid".
    void enableDisableProperties() override;
    /// "Deviation Settings", "Discard Settings", "Sample Points" and "Transient" follow the discard mode, the
    /// sample-point flag and the transient state.
    void enableDisableSubgroups();
    /// Transient data follow the scene time; static data need nothing.
    void updateProperties();
    /// The bytes of the samples and grids.
    void addToMemoryConsumption(Utility::MemoryConsumption& report) const;

    // Supplied by the vector field and the owner.
    virtual bool worldIsInside(const Math::vec3d& worldPosition) const = 0;
    virtual void wasResampled() = 0;
    virtual void applyTensorEverywhereChanged() = 0;
    virtual int tensorDim() const;
    /// Brings the storages up to date; `forceResample` marks a rebuild.
    virtual void resampleGrid(bool forceResample) = 0;
    virtual void updateTensorFieldDrawable() = 0;
    /// resampleGrid(false) once the owner is initialised; before that the owner's initialisation resamples.
    void resampleGridLazyIfInitialized();

    // Legend.
    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    /// By the owner's "colorGradientVisibility": never, always, or while sample points are shown.
    bool showColorGradient() const override;

    // The data file.
    FilePath tensorFieldPath() const;
    /// An empty path changes nothing. A path whose ending is not that of a sample or case file is refused
    /// (critical message, "ReturnCannotOpenFile"); otherwise the item keeps it and a rebuild is marked.
    virtual Constants::ReturnType setTensorFieldPath(const FilePath& path);
    Storage::VariableStorageItem* getTensorFieldFileStorageItem() const { return m_storageItem; }
    /// Whether no data file is set.
    bool hasNoDataFile() const { return m_storageItem->unspecified(); }

    // Storage settings: written into both storages, read from the first.
    QString transientFilesPattern() const { return m_storageA.filesPattern(); }
    void setTransientFilesPattern(const QString& pattern);
    bool showSamplePoints() const { return m_showSamplePoints; }
    void setShowSamplePoints(bool show);
    double cellSize() const { return m_storageA.cellSize(); }
    /// Ignored when equal or below 1e-6 (as rounded to single precision).
    void setCellSize(double size);
    SampleDiscarding discardSamples() const { return m_storageA.discardSamples(); }
    void setDiscardSamples(SampleDiscarding mode);
    double allowedDeviationFactor() const { return m_storageA.allowedDeviationFactor(); }
    void setAllowedDeviationFactor(double factor);
    double discardingValue() const { return m_storageA.discardingValue(); }
    void setDiscardingValue(double value);
    int numLodLevels() const { return m_storageA.numLodLevels(); }
    /// Stored without resampling.
    void setNumLodLevels(int levels);
    /// Millions of cells of a grid's top level.
    int cellLimit() const { return m_cellLimit; }
    /// Stored without resampling.
    void setCellLimit(int millions) { m_cellLimit = millions; }
    TensorStorageImplementation tensorStorageImplementation() const { return m_storageImplementation; }
    void setTensorStorageImplementation(TensorStorageImplementation storage);

    // Time window of transient data (seconds); stored as given.
    bool isTransient() const { return m_transient; }
    double dataStartTimeLimit() const { return m_dataStartTimeLimit; }
    void setDataStartTimeLimit(double time) { m_dataStartTimeLimit = time; }
    double dataEndTimeLimit() const { return m_dataEndTimeLimit; }
    void setDataEndTimeLimit(double time) { m_dataEndTimeLimit = time; }
    double startTime() const { return m_dataStartTime; }
    void setStartTime(double time) { m_dataStartTime = time; }
    double endTime() const { return m_dataEndTime; }
    void setEndTime(double time) { m_dataEndTime = time; }
    double timeOffset() const { return m_offset; }
    void setTimeOffset(double offset) { m_offset = offset; }
    double duration() const { return m_duration; }
    void setDuration(double duration) { m_duration = duration; }
    /// Fits the window to the whole data; static data keep theirs.
    void resetTimes();
    /// The data time shown at the owner scene's elapsed time (needs a scene).
    double getApparentElapsedTime() const;

    // Colouring of the arrows.
    bool automaticRange() const { return m_automaticRange; }
    void setAutomaticRange(bool automatic);
    double minColoringRange() const { return m_colorMapper.m_keys[0].m_value; }
    void setMinColoringRange(double value) { setKeyValue(0, value); }
    double midColoringRange() const { return m_colorMapper.m_keys[1].m_value; }
    void setMidColoringRange(double value) { setKeyValue(1, value); }
    double maxColoringRange() const { return m_colorMapper.m_keys[2].m_value; }
    void setMaxColoringRange(double value) { setKeyValue(2, value); }
    Color32 minRangeColor() const { return m_colorMapper.m_keys[0].m_color; }
    void setMinRangeColor(const Color32& color) { setKeyColor(0, color); }
    Color32 midRangeColor() const { return m_colorMapper.m_keys[1].m_color; }
    void setMidRangeColor(const Color32& color) { setKeyColor(1, color); }
    Color32 maxRangeColor() const { return m_colorMapper.m_keys[2].m_color; }
    void setMaxRangeColor(const Color32& color) { setKeyColor(2, color); }
    double coloringExponent() const { return m_colorMapper.m_exponent; }
    void setColoringExponent(double exponent);

    Spatial* spatial() const { return m_spatial; }
    /// The arrows drawn at the sample points.
    LineGeometry& arrows() { return m_arrows; }
    const AbstractVectorFieldStorage& storageA() const { return m_storageA; }
    const AbstractVectorFieldStorage& storageB() const { return m_storageB; }
    /// Whether the storages are to be rebuilt at the next resampling.
    bool resampleRequested() const { return m_resampleRequested; }

protected:
    AbstractVectorFieldStorage& mutableStorageA() { return m_storageA; }
    AbstractVectorFieldStorage& mutableStorageB() { return m_storageB; }
    void setResampleRequested(bool requested) { m_resampleRequested = requested; }
    /// Marks a rebuild and resamples once the owner is initialised.
    void requestResample();

private:
    void addColoringProperties();
    /// The three range values are writable in editors only while the range is not automatic.
    void updateColorRangePropertyVisibility();
    void setKeyValue(int key, double value);
    void setKeyColor(int key, const Color32& color);

    Spatial* m_spatial;
    Storage::VariableStorageItem* m_storageItem = nullptr;
    AbstractVectorFieldStorage m_storageA;
    AbstractVectorFieldStorage m_storageB;
    LineGeometry m_arrows;
    bool m_automaticRange = true;
    ColorMapper m_colorMapper;
    int m_cellLimit = 4000;
    double m_dataStartTimeLimit = 0.0;
    double m_dataEndTimeLimit = 0.0;
    double m_duration = 0.0;
    double m_offset = 0.0;
    double m_dataStartTime = 0.0;
    double m_dataEndTime = 0.0;
    bool m_showSamplePoints = false;
    bool m_resampleRequested = false;
    bool m_transient = false;
    TensorStorageImplementation m_storageImplementation = Gridless;
};

} // namespace Merix::Core
