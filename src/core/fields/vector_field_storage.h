#pragma once

#include "core/utility/aabb.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

/// One sample storage of a vector field: the settings its samples are read, filtered and resampled with, and
/// the value lookups answer where the data give none. Reading sample files and building the lookup structure
/// are not built yet, so a storage holds no data: its data box is empty and every lookup answers the default
/// value.
///
/// Threads: lookupVector only reads and may run on many threads at once; the rest runs on the editing thread.
class AbstractVectorFieldStorage
{
public:
    /// The value lookups return where the data give none.
    const Math::vec3f& defaultValue() const { return m_defaultValue; }
    void setDefaultValue(const Math::vec3f& value) { m_defaultValue = value; }
    /// The vector at a local position: the default value, as no data are held.
    Math::vec3f lookupVector(const Math::vec3f&) const { return m_defaultValue; }
    /// Rebuilds the lookup structure from the filtered samples with `offset` added to every vector; whether it
    /// was rebuilt. Without samples nothing is rebuilt.
    bool refillGrid(const Math::vec3f&, bool) { return false; }
    /// The box covered by the data; empty (not valid) without data.
    AABB aabb() const { return AABB(); }
    /// Bytes held by the samples and the lookup structure.
    std::uint64_t byteSize() const { return 0; }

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

private:
    Math::vec3f m_defaultValue { 0.0f, 0.0f, 0.0f };
    double m_cellSize = 0.01;
    std::uint64_t m_cellLimit = 0;
    bool m_consoleDebug = false;
    TrilinearInterpolationGrid::SampleDiscarding m_discardSamples = TrilinearInterpolationGrid::None;
    double m_allowedDeviationFactor = 3.0;
    double m_discardingValue = 200.0;
    int m_numLodLevels = 3;
    QString m_filesPattern;
    QString m_filePath;
};

} // namespace Merix::Core
