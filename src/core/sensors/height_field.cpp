#include "core/sensors/height_field.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"

#include <units.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Merix::Core {

namespace {

const QString kHeightSettings = QStringLiteral("Settings");
constexpr float kHeightLowest = -3.4028235e38f;

} // namespace

HeightField::HeightField(PluginFactory* factory)
    : ParticleProjectionField(factory)
    , m_unit(units::length::meters {})
{
    setFactory(factory);
}

HeightField::~HeightField()
{
    destroyLocks();
}

void HeightField::destroyLocks()
{
    if (!m_cellLocks)
        return;
    for (omp_lock_t& lock : m_cellLocks->data())
        omp_destroy_lock(&lock);
    m_cellLocks.reset();
}

void HeightField::setMeasurementType(MeasurementType type)
{
    m_measurementType = type;
    if (type == MaxPosition)
        setSamplingType(Geometric);
    else if (type == VolumeHeight)
        setSamplingType(KernelBased);
    setLazyUpdateRequired();
}

void HeightField::setOffset(double offset)
{
    m_offset = offset;
    setLazyUpdateRequired();
}

void HeightField::registerStatistics()
{
    ParticleProjectionField::registerStatistics();
    registerRangeStatistics("Height", m_unit);
}

void HeightField::addProperties()
{
    ParticleProjectionField::addProperties();
    addProperty(QStringLiteral("measurementType"), QStringLiteral("type"), kHeightSettings,
        QStringLiteral("MaxHeight: measures the maximum height of the fluid surface from the sensor. VolumeHeight: "
                       "measures hydrostatic height using the fluid volume above each sensor cell."),
        false);
    PropertyMetaInfo* info = addProperty(QStringLiteral("offset"), QStringLiteral("offset"), kHeightSettings,
        QStringLiteral("Offset that is added to the height."), false);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::length::meters {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
}

void HeightField::initializeField()
{
    const double s = particleSpacing();
    const float area = static_cast<float>(scale()[0] / m_cellsX) * static_cast<float>(scale()[2] / m_cellsZ);
    m_heightsPerCell = static_cast<int>(std::ceil(static_cast<double>(area) / (s * s)));
    const std::size_t cells = static_cast<std::size_t>(m_cellsX) * static_cast<std::size_t>(m_cellsZ);
    m_topHeights.assign(cells * static_cast<std::size_t>(m_heightsPerCell), -std::numeric_limits<float>::infinity());
    // Every lock is released when a scatter ends, so locks of a grid of unchanged size serve the next update as
    // they are; a cell keeping a single height needs none.
    if (m_measurementType == MaxPosition && m_heightsPerCell > 1
        && !(m_cellLocks && m_cellLocks->width() == m_cellsX && m_cellLocks->height() == m_cellsZ)) {
        destroyLocks();
        m_cellLocks = std::make_unique<TwoDeeArray<omp_lock_t>>(m_cellsX, m_cellsZ);
        for (omp_lock_t& lock : m_cellLocks->data())
            omp_init_lock(&lock);
    }
}

void HeightField::insertHeight(float* heights, int count, float height)
{
    // The entries are read and written as atomics: the scatter reads a cell's lowest entry without its lock.
    const auto entry = [heights](int k) { return std::atomic_ref<float>(heights[k]); };
    int k = 0;
    while (k < count && entry(k).load(std::memory_order_relaxed) > height)
        ++k;
    if (k == count)
        return;
    for (int m = count - 1; m > k; --m)
        entry(m).store(entry(m - 1).load(std::memory_order_relaxed), std::memory_order_relaxed);
    entry(k).store(height, std::memory_order_relaxed);
}

void HeightField::accumulateValue(int i, int j, unsigned, const Math::vec3f& q, float weight)
{
    switch (m_measurementType) {
    case VolumeHeight:
        std::atomic_ref<float>(m_field->at(i, j).value).fetch_add(weight, std::memory_order_relaxed);
        break;
    case MaxPosition: {
        const std::size_t cell = static_cast<std::size_t>(j) * static_cast<std::size_t>(m_cellsX) + i;
        const int count = m_heightsPerCell;
        float* heights = &m_topHeights[cell * static_cast<std::size_t>(count)];
        const float height = q[1];
        if (count == 1) {
            // One place: the insertion writes the height unless the kept one is greater, as one exchange.
            std::atomic_ref<float> kept(heights[0]);
            float current = kept.load(std::memory_order_relaxed);
            while (!(current > height) && std::bit_cast<std::uint32_t>(current) != std::bit_cast<std::uint32_t>(height))
                if (kept.compare_exchange_weak(current, height, std::memory_order_relaxed))
                    break;
            break;
        }
        // The kept heights only grow: a height below the lowest kept one, as read at any moment, changes nothing.
        if (std::atomic_ref<float>(heights[count - 1]).load(std::memory_order_relaxed) > height)
            break;
        omp_lock_t& lock = m_cellLocks->data()[cell];
        omp_set_lock(&lock);
        insertHeight(heights, count, height);
        omp_unset_lock(&lock);
        break;
    }
    }
}

float HeightField::finalizeValue(int i, int j)
{
    switch (m_measurementType) {
    case MaxPosition: {
        const std::size_t cell = static_cast<std::size_t>(j) * static_cast<std::size_t>(m_cellsX) + i;
        const float* heights = &m_topHeights[cell * static_cast<std::size_t>(m_heightsPerCell)];
        double sum = 0.0;
        int used = 0;
        while (used < m_heightsPerCell && !(heights[used] < kHeightLowest))
            sum += heights[used++];
        const float mean = used > 0 ? static_cast<float>(sum / used) : 0.0f;
        return static_cast<float>(mean + m_offset);
    }
    case VolumeHeight: {
        const double s = particleSpacing();
        const float h
            = static_cast<float>(s * s * s * m_field->at(i, j).value) / static_cast<float>(cellSize() * cellSize());
        return static_cast<float>(h + m_offset);
    }
    }
    return 0.0f;
}

void HeightField::updateStatistics(float meanValue)
{
    logRangeStatistics(meanValue);
}

} // namespace Merix::Core
