#pragma once

#include "core/utility/aabb.h"
#include "core/utility/constants.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.h"
#include "core/utility/math/vec.h"
#include "core/utility/obb.h"
#include "core/volumes/blocked_grid.h"

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class AbstractVectorFieldStorage;
class VectorFieldGrid;

/// The lookup structure of a storage's kept samples.
class AbstractVectorField
{
public:
    virtual ~AbstractVectorField();
    /// Builds from the storage's first validCount() samples, `offset` added to every vector.
    virtual void constructFromPointCloud(const Math::vec3f& offset) = 0;
    virtual Math::vec3f lookupVector(const Math::vec3f& position) const = 0;
    virtual void setDefaultValue(const Math::vec3f& value);
    /// The smallest sample spacing of the structure.
    virtual double minSampleSize() const = 0;
    /// The box the data cover.
    virtual AABB aabb() const = 0;
    virtual void clearVectorField() = 0;
    virtual std::uint64_t byteSize() const = 0;
};

/// One sample storage of a vector field: reads one tensor sample file, drops outlying and clipped samples and
/// hands the kept ones to its implementation, which answers lookups.
///
/// Threads: lookupVector only reads and may run on many threads at once, but never during a load, refill or
/// clear; those run on the editing thread.
class AbstractVectorFieldStorage
{
public:
    using Sample = std::pair<Math::vec3f, Math::vec3f>;

    AbstractVectorFieldStorage();
    ~AbstractVectorFieldStorage();
    AbstractVectorFieldStorage(const AbstractVectorFieldStorage&) = delete;
    AbstractVectorFieldStorage& operator=(const AbstractVectorFieldStorage&) = delete;

    /// Takes ownership; the previous implementation is deleted.
    void setVectorField(AbstractVectorField* implementation);
    AbstractVectorField* vectorField() const { return m_implementation.get(); }

    /// The value lookups return where the data give none.
    const Math::vec3f& defaultValue() const { return m_defaultValue; }
    void setDefaultValue(const Math::vec3f& value);
    /// The implementation's lookup inside the clip box, the default value outside it; the grid's is called directly,
    /// so that per-particle loops inline it.
    Math::vec3f lookupVector(const Math::vec3f& position) const;

    /// Reads the samples of the file (the current slice for transient data). A file that cannot be read keeps
    /// the samples, valid count and reload mark as they were.
    Constants::ReturnType loadSamplesFromFile();
    /// The file to read: the file path, or the current slice's file beside the case file ("unknown" without a
    /// slice).
    QString buildFilePath() const;
    /// Re-reads a pending slice, then rebuilds when forced or reloaded; whether it was rebuilt.
    bool refillGrid(const Math::vec3f& offset, bool force);
    /// Filters the samples (lengths, clip box) and builds the implementation over the kept ones.
    void constructFromFilteredSamples(const Math::vec3f& offset);
    /// Releases the implementation's structure and the samples.
    void clearVectorField();
    /// Bytes reserved by the samples plus the implementation's.
    std::uint64_t byteSize() const;
    /// The box the kept samples cover, cut to the clip box's axis-aligned box.
    AABB aabb() const;
    double minSampleSize() const { return m_implementation->minSampleSize(); }
    /// Smallest and largest squared length of fn(i, position of sample i) over the kept samples.
    std::pair<float, float> vectorMinMax(const std::function<Math::vec3f(int, const Math::vec3f&)>& fn) const;

    const std::vector<Sample>& samples() const { return m_samples; }
    std::vector<Sample>& mutableSamples() { return m_samples; }
    int validCount() const { return m_validCount; }
    void setValidCount(int count) { m_validCount = count; }

    double cellSize() const { return m_cellSize; }
    void setCellSize(double size) { m_cellSize = size; }
    std::uint64_t cellLimit() const { return m_cellLimit; }
    void setCellLimit(std::uint64_t cells) { m_cellLimit = cells; }
    bool consoleDebug() const { return m_consoleDebug; }
    void setConsoleDebug(bool on) { m_consoleDebug = on; }
    TrilinearInterpolationGrid::SampleDiscarding discardSamples() const { return m_discardSamples; }
    void setDiscardSamples(TrilinearInterpolationGrid::SampleDiscarding mode) { m_discardSamples = mode; }
    double allowedDeviationFactor() const { return m_allowedDeviationFactor; }
    void setAllowedDeviationFactor(double factor) { m_allowedDeviationFactor = factor; }
    double discardingValue() const { return m_discardingValue; }
    void setDiscardingValue(double value) { m_discardingValue = value; }
    int numLodLevels() const { return m_numLodLevels; }
    void setNumLodLevels(int levels) { m_numLodLevels = levels; }
    const QString& filesPattern() const { return m_filesPattern; }
    void setFilesPattern(const QString& pattern) { m_filesPattern = pattern; }
    const QString& filePath() const { return m_filePath; }
    void setFilePath(const QString& path) { m_filePath = path; }
    const OBB& clipBox() const { return m_clipBox; }
    /// Half extents of the largest finite float on the first axis switch clipping off.
    void setClipBox(const OBB& box);
    /// Whether samples outside the clip box are dropped and lookups there answer the default value.
    bool clips() const { return m_clips; }
    bool transient() const { return m_transient; }
    void setTransient(bool on) { m_transient = on; }
    bool reloadPending() const { return m_reloadPending; }
    void setReloadPending(bool on) { m_reloadPending = on; }
    double sliceTime() const { return m_sliceTime; }
    void setSliceTime(double time) { m_sliceTime = time; }
    int sliceIndex() const { return m_sliceIndex; }
    void setSliceIndex(int index) { m_sliceIndex = index; }

private:
    /// Swaps every kept sample for which `drop` holds behind the kept ones.
    template <class Drop>
    void dropSamples(const Drop& drop);

    std::unique_ptr<AbstractVectorField> m_implementation;
    /// The implementation when it is the grid, for the lookup without a virtual call; null otherwise.
    const VectorFieldGrid* m_grid = nullptr;
    std::vector<Sample> m_samples;
    double m_cellSize = 0.01;
    std::uint64_t m_cellLimit = 0;
    bool m_consoleDebug = false;
    Math::vec3f m_defaultValue { 0.0f, 0.0f, 0.0f };
    OBB m_clipBox;
    bool m_clips = false;
    int m_validCount = 0;
    QString m_filePath;
    bool m_transient = false;
    QString m_filesPattern;
    bool m_reloadPending = false;
    double m_sliceTime = -1.0;
    int m_sliceIndex = -1;
    double m_allowedDeviationFactor = 3.0;
    double m_discardingValue = 200.0;
    TrilinearInterpolationGrid::SampleDiscarding m_discardSamples = TrilinearInterpolationGrid::None;
    int m_numLodLevels = 3;
};

/// Samples resampled onto the sparse blocked grid.
class VectorFieldGrid : public AbstractVectorField, public BlockedGrid<Math::vec3f, 3>
{
public:
    explicit VectorFieldGrid(AbstractVectorFieldStorage* storage);
    ~VectorFieldGrid() override;

    void constructFromPointCloud(const Math::vec3f& offset) override;
    Math::vec3f lookupVector(const Math::vec3f& position) const override { return lookup_trilinear(position); }
    void setDefaultValue(const Math::vec3f& value) override { m_defaultValue = value; }
    double minSampleSize() const override { return static_cast<double>(m_cellSize); }
    AABB aabb() const override;
    void clearVectorField() override { clear(); }
    std::uint64_t byteSize() const override { return BlockedGrid::byteSize(); }

private:
    AbstractVectorFieldStorage* m_storage;
};

inline Math::vec3f AbstractVectorFieldStorage::lookupVector(const Math::vec3f& position) const
{
    // The box that dropped the samples outside it also ends their reach: the interpolation would carry the values of
    // the kept samples up to their support radius, one or two sample spacings, past its faces.
    if (m_clips && !m_clipBox.contains(position))
        return m_defaultValue;
    if (m_grid)
        return m_grid->lookup_trilinear(position);
    return m_implementation->lookupVector(position);
}

} // namespace Merix::Core
