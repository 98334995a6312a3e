#pragma once

#include "core/sensors/particle_projection_field.h"
#include "core/units/unit.h"
#include "core/utility/two_dee_array.h"

#include <omp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

/// How high the connected fluid stands over each cell: the mean of the highest particle heights over the cell, or a
/// hydrostatic height from the fluid volume over it.
class HeightField : public ParticleProjectionField
{
    Q_OBJECT
    Q_PROPERTY(MeasurementType measurementType READ measurementType WRITE setMeasurementType)
    Q_PROPERTY(double offset READ offset WRITE setOffset)

public:
    enum MeasurementType : std::int32_t { MaxPosition = 0, VolumeHeight = 1 };
    Q_ENUM(MeasurementType)

    explicit HeightField(PluginFactory* factory = nullptr);
    ~HeightField() override;

    MeasurementType measurementType() const { return m_measurementType; }
    /// MaxPosition samples geometrically, VolumeHeight by the kernel.
    void setMeasurementType(MeasurementType type);
    double offset() const { return m_offset; }
    void setOffset(double offset);

    QString getColorGradientLabel() const override { return QStringLiteral("Height"); }
    Units::Unit getColorGradientUnit() const override { return m_unit; }
    void registerStatistics() override;
    void addProperties() override;

    /// The number of heights kept per cell in the current update.
    int heightsPerCell() const { return m_heightsPerCell; }
    /// Inserts `height` into the descending list `heights` of `count` entries, dropping the last.
    static void insertHeight(float* heights, int count, float height);

protected:
    /// The scatter with this class's operations called directly.
    void scatter(ParallelUtils::OpList<>& list, const ScatterSetup& setup) override { scatterAs(*this, list, setup); }
    void initializeField() override;
    void accumulateValue(int i, int j, unsigned particleIndex, const Math::vec3f& q, float weight) override;
    float finalizeValue(int i, int j) override;
    void updateStatistics(float meanValue) override;

private:
    friend class ParticleProjectionField;

    void destroyLocks();

    MeasurementType m_measurementType = MaxPosition;
    double m_offset = 0.0;
    Units::Unit m_unit;
    /// K heights per cell, cell (i, j) at (i + cellsX * j) * K, highest first; unused places -infinity.
    std::vector<float> m_topHeights;
    int m_heightsPerCell = 0;
    std::unique_ptr<TwoDeeArray<omp_lock_t>> m_cellLocks;
};

} // namespace Merix::Core
