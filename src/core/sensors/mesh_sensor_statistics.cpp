#include "core/sensors/mesh_sensor.h"

#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"

#include <units.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Merix::Core {

namespace {

using Identifier = StatisticMetaInfo::Identifier;

/// Areas of the samples wet now, wet at any time and saturated.
struct WetData
{
    double current = 0.0;
    double accumulated = 0.0;
    double saturated = 0.0;
};

/// A share of the surface, in percent, never above 100.
float percentOf(double area, double factor)
{
    return static_cast<float>(100.0 * std::min(area * factor, 1.0));
}

} // namespace

void MeshSensor::registerStatistics()
{
    ParticleSensor::registerStatistics();
    using Area = units::area::square_meters;
    using Percent = units::concentration::percent;
    m_statWetArea = registerStatistic<Area, float>(Identifier("Wet Area", StatisticType::None()), " ");
    m_statAccumulatedWetArea = registerStatistic<Area, float>(Identifier("Wet Area", StatisticType::Cumulative()), " ");
    m_statSaturatedWetArea
        = registerStatistic<Area, float>(Identifier("Saturated Wet Area", StatisticType::None()), " ");
    m_statWettage = registerStatistic<Percent, float>(Identifier("Wettage", StatisticType::None()), " ");
    m_statAccumulatedWettage
        = registerStatistic<Percent, float>(Identifier("Wettage", StatisticType::Cumulative()), " ");
    m_statSaturatedWettage
        = registerStatistic<Percent, float>(Identifier("Saturated Wettage", StatisticType::None()), " ");
}

void MeshSensor::prepareStatistics()
{
    m_rigidSlot.forEachConnectedObject([this](SphRigid* rigid) {
        if (rigid)
            computeWettingStatistics(rigid, m_wettingTimeEnabled, m_saturationThreshold);
    });
}

void MeshSensor::computeWettingStatistics(SphRigid* rigid, bool saturationTracked, double threshold)
{
    const double spacing = rigid->spacing();
    const double sampleArea = spacing * spacing;
    // One partial sum per chunk, added in chunk order: the sums do not depend on the thread count.
    std::vector<WetData> partial(rigid->getNumParticleChunks());
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    if (!partial.empty()) {
        list.map(
            partial.size(),
            [&](std::size_t c) {
                const ParticleProvider::ParticleChunk chunk = rigid->getParticleChunk(c);
                auto* cell = dynamic_cast<RigidParticleSubsampling*>(chunk.array);
                const auto* record = cell ? cell->findComponent<WetMapSamplingExtension>() : nullptr;
                if (!record)
                    return;
                const auto* idColumn = cell->particlesConst()->getTypedBuffer<unsigned int>("ID", true);
                const unsigned int* ids = idColumn ? idColumn->typedData() : nullptr;
                const float* kernelSums = cell->kernelSums();
                const bool* current = record->m_current.data();
                const bool* accumulated = record->m_accumulated.data();
                const float* times = saturationTracked && record->m_wettingTimes.buffer()->isEnabled()
                    ? record->m_wettingTimes.data()
                    : nullptr;
                if (!kernelSums || !current || !accumulated)
                    return;
                WetData sums;
                for (std::size_t j = chunk.begin; j < chunk.end; ++j) {
                    if (ids && static_cast<std::int32_t>(ids[j]) < 0)
                        continue;
                    const double weight = 0.7 / static_cast<double>(kernelSums[j]) * sampleArea;
                    if (current[j])
                        sums.current += weight;
                    if (accumulated[j])
                        sums.accumulated += weight;
                    if (times && static_cast<double>(times[j]) > threshold)
                        sums.saturated += weight;
                }
                partial[c] = sums;
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    }
    list.execute();
    WetData total;
    for (const WetData& sums : partial) {
        total.current += sums.current;
        total.accumulated += sums.accumulated;
        total.saturated += sums.saturated;
    }

    const double surface = rigid->getTotalSurfaceArea();
    const double factor = surface > 2.220446049250313e-15 ? 1.0 / surface : surface;
    if (m_statWetArea) {
        m_statWetArea->logFloat(static_cast<float>(total.current));
        m_statAccumulatedWetArea->logFloat(static_cast<float>(total.accumulated));
        if (saturationTracked)
            m_statSaturatedWetArea->logFloat(static_cast<float>(total.saturated));
        m_statWettage->logFloat(percentOf(total.current, factor));
        m_statAccumulatedWettage->logFloat(percentOf(total.accumulated, factor));
        if (saturationTracked)
            m_statSaturatedWettage->logFloat(percentOf(total.saturated, factor));
    }
}

void MeshSensor::showHideStatistics()
{
    if (m_wettingTimeEnabled || m_rigidSlot.size() == 0)
        return;
    clearStatisticData(Identifier("Saturated Wet Area", StatisticType::None()));
    clearStatisticData(Identifier("Saturated Wettage", StatisticType::None()));
}

} // namespace Merix::Core
