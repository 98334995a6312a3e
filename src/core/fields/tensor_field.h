#pragma once

#include "core/field_interfaces/tensor_field_interface.h"
#include "core/fields/ensight_import.h"
#include "core/fields/vector_field_storage.h"
#include "core/geometry/line_geometry.h"
#include "core/keyframes/color_mapper.h"
#include "core/objects/color_gradient_interface.h"
#include "core/objects/connections.h"
#include "core/objects/property_holder.h"
#include "core/storage/storage_item.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/memory_consumption.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class ProgressInterface;
class Spatial;

/// Imported field data of a placed object (its owner): the data file, two sample storages (the static data, or
/// the two frames of transient data around the scene time), the time window of transient data, the colouring of
/// the sample arrows and the property records of all these settings, which the owner declares as its own Qt
/// properties and forwards here.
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
    /// Transient data follow the scene time; static data resample when a rebuild is marked or the extent object
    /// moved, turned, was scaled or changed its behaviour since the samples were last clipped.
    void updateProperties();
    /// The bytes of the samples and grids.
    void addToMemoryConsumption(Utility::MemoryConsumption& report) const;

    // Supplied by the vector field and the owner.
    virtual bool worldIsInside(const Math::vec3d& worldPosition) const = 0;
    virtual void wasResampled() = 0;
    virtual void applyTensorEverywhereChanged() = 0;
    virtual int tensorDim() const;
    /// Turns the CSV table at `path` into a tensor sample file beside it ("<base name>.mxtensor") and makes it the
    /// data file. `columnHeaders` names the three position columns, then the tensorDim() component columns.
    /// Refused, the field unchanged: a missing file (FileNotFoundError), a wrong number of names or a name that is
    /// no header of the table, a table named like its own target, a target that cannot be written
    /// (std::runtime_error), a table that cannot be read, is no regular file, holds a cell of the named columns
    /// that is empty or no finite number, or has no usable positions (InvalidFileError). An abort through
    /// `progress` writes nothing and changes nothing.
    virtual void importFromCSV(const QString& path, ProgressInterface* progress, char separator,
        const std::vector<std::string>& columnHeaders);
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
    /// An empty path changes nothing. A relative path is taken in the scene's data directory (refused with
    /// "ReturnFail" on an owner without a scene); trailing separators are dropped. A path whose ending is not that
    /// of a sample or case file is refused ("ReturnCannotOpenFile"); a sample file is read into the first storage,
    /// a case file makes the data transient ("ReturnFail" when it cannot be read, the item's path then unchanged).
    /// A sample file that cannot be read is refused ("ReturnCannotOpenFile"). A refused path changes nothing: the item,
    /// the storages and the data stay. On success the item keeps the path as given and a rebuild is marked.
    virtual Constants::ReturnType setTensorFieldPath(const FilePath& path);
    /// The first storage reads its file, then the arrows follow; a refused file keeps the samples and answers false.
    bool loadStaticTensorField();
    /// Reads the case file for suffix "case" (the data then transient), otherwise makes the data static; both
    /// storages take the state and the path. A case file that cannot be read, or that describes no time step (an
    /// empty file, one cut before its TIME section) or a time that is not finite, is refused ("ReturnFail", a
    /// critical message) and changes nothing.
    Constants::ReturnType setTransientManager(const QString& path, const QString& suffix);
    /// The case file's description (valid only for transient data).
    const CaseFileInfo& transientDescription() const { return m_transientDescription; }
    Storage::VariableStorageItem* getTensorFieldFileStorageItem() const { return m_storageItem; }
    /// Whether no data file is set.
    bool hasNoDataFile() const { return m_storageItem->unspecified(); }

    // Storage settings: written into both storages, read from the first.
    QString transientFilesPattern() const { return m_storageA->filesPattern(); }
    void setTransientFilesPattern(const QString& pattern);
    bool showSamplePoints() const { return m_showSamplePoints; }
    void setShowSamplePoints(bool show);
    double cellSize() const { return m_storageA->cellSize(); }
    /// Ignored when equal, below 1e-6 (as rounded to single precision), NaN or infinite.
    void setCellSize(double size);
    SampleDiscarding discardSamples() const { return m_storageA->discardSamples(); }
    void setDiscardSamples(SampleDiscarding mode);
    double allowedDeviationFactor() const { return m_storageA->allowedDeviationFactor(); }
    void setAllowedDeviationFactor(double factor);
    double discardingValue() const { return m_storageA->discardingValue(); }
    void setDiscardingValue(double value);
    int numLodLevels() const { return m_storageA->numLodLevels(); }
    /// Stored without resampling.
    void setNumLodLevels(int levels);
    /// Millions of cells of a grid's top level.
    int cellLimit() const { return m_cellLimit; }
    /// Stored without resampling.
    void setCellLimit(int millions) { m_cellLimit = millions; }
    TensorStorageImplementation tensorStorageImplementation() const { return m_storageImplementation; }
    void setTensorStorageImplementation(TensorStorageImplementation storage);

    // Time window of transient data (seconds). Before the owner is initialised every value is stored as given;
    // afterwards the checked setters refuse values outside the data (critical message, std::runtime_error).
    bool isTransient() const { return m_transient; }
    /// Both limits and S and E at once, unchecked.
    virtual void initStartAndEndTimes(double startTime, double endTime);
    double dataStartTimeLimit() const { return m_dataStartTimeLimit; }
    void setDataStartTimeLimit(double time) { m_dataStartTimeLimit = time; }
    double dataEndTimeLimit() const { return m_dataEndTimeLimit; }
    void setDataEndTimeLimit(double time) { m_dataEndTimeLimit = time; }
    double startTime() const { return m_dataStartTime; }
    /// Within [start limit, E]; then the offset is checked again against the new start (refused, S stays).
    virtual void setStartTime(double time);
    double endTime() const { return m_dataEndTime; }
    /// Within [S, end limit]; then the duration is checked again against the new span (refused, E stays).
    void setEndTime(double time);
    double timeOffset() const { return m_offset; }
    /// S + offset must not be negative.
    virtual void setTimeOffset(double offset);
    double duration() const { return m_duration; }
    /// Must cover E - S.
    virtual void setDuration(double duration);
    /// Playback starts at scene time `time`: setTimeOffset(time - S).
    void setSimStartTime(double time);
    /// Playback ends at scene time `time`: setDuration(time - (O + S)).
    void setSimEndTime(double time);
    /// Fits the window to the whole data; static data keep theirs.
    void resetTimes();
    /// The data time shown at the owner scene's elapsed time (needs a scene). A window of no span (E <= S)
    /// shows S.
    double getApparentElapsedTime() const;
    /// Reports the played frames to the owner as its cached range (none for static data).
    void updateCache();
    /// Picks the steps at or before and after the apparent time for the two storages and marks what they must
    /// reload; exchanges them when the later one already holds the step now due first; takes the blend weight of
    /// the second slice at that time. Needs a scene.
    void updateTransientInfo();
    /// The weight of the second slice at the apparent time of the last updateTransientInfo, within [0, 1]: the
    /// lookups of a step share it.
    double blendWeight() const { return m_blendWeight; }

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
    /// The input "Extent", through which a tensor field box (or another spatial with an extent output) bounds the
    /// samples. The owner registers it among its built-in slots and removes it again in its destructor.
    ExtentsSlot::Input& extentInputSlot() { return m_extentInput; }
    /// The owner of the first peer of "Extent", or null: the region the samples are clipped to at resampling.
    Spatial* extentObject() const;
    const AbstractVectorFieldStorage& storageA() const { return *m_storageA; }
    const AbstractVectorFieldStorage& storageB() const { return *m_storageB; }
    /// Whether the storages are to be rebuilt at the next resampling.
    bool resampleRequested() const { return m_resampleRequested; }

protected:
    AbstractVectorFieldStorage& mutableStorageA() { return *m_storageA; }
    AbstractVectorFieldStorage& mutableStorageB() { return *m_storageB; }
    void setResampleRequested(bool requested) { m_resampleRequested = requested; }
    /// Marks a rebuild and resamples once the owner is initialised.
    void requestResample();
    /// What the clip box was last taken from: the extent object, whether it was active, its world matrix and scale.
    struct ExtentPose
    {
        const Spatial* object = nullptr;
        bool active = false;
        Math::matrix44d transform;
        Math::vec3d scale;
        bool operator==(const ExtentPose&) const = default;
    };
    /// The extent object's pose now (its world transform brought up to date).
    ExtentPose currentExtentPose() const;
    void setClippedExtentPose(const ExtentPose& pose) { m_clippedExtent = pose; }
    /// The three key values of an automatic range, without redrawing (the drawing sets them).
    void setAutomaticRangeValues(double minimum, double medium, double maximum);

private:
    void addColoringProperties();
    /// The three range values are writable in editors only while the range is not automatic.
    void updateColorRangePropertyVisibility();
    void setKeyValue(int key, double value);
    void setKeyColor(int key, const Color32& color);

    Spatial* m_spatial;
    ExtentsSlot::Input m_extentInput;
    Storage::VariableStorageItem* m_storageItem = nullptr;
    // Held by pointer: moving on in transient data exchanges the two with everything they hold.
    std::unique_ptr<AbstractVectorFieldStorage> m_storageA;
    std::unique_ptr<AbstractVectorFieldStorage> m_storageB;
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
    CaseFileInfo m_transientDescription;
    ExtentPose m_clippedExtent;
    double m_blendWeight = 0.0;
    TensorStorageImplementation m_storageImplementation = Gridless;
};

} // namespace Merix::Core
