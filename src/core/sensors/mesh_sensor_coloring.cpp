#include "core/sensors/mesh_sensor.h"

#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"

#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

WetMapSamplingExtension* recordOfChunk(const ParticleProvider::ParticleChunk& chunk)
{
    auto* cell = dynamic_cast<RigidParticleSubsampling*>(chunk.array);
    return cell ? cell->findComponent<WetMapSamplingExtension>() : nullptr;
}

} // namespace

bool MeshSensor::enableMeshColoring() const
{
    if (behavior() == NodeState::inactive || !isVisible())
        return false;
    bool rigid = false;
    bool first = true;
    m_rigidSlot.forEachConnectedObject([&](const SphRigid* peer) {
        rigid = rigid || (first && peer);
        first = false;
    });
    bool fluid = false;
    first = true;
    particlesInputSlot().forEachConnectedObject([&](const ParticleProvider* peer) {
        fluid = fluid || (first && peer);
        first = false;
    });
    return rigid && fluid;
}

bool MeshSensor::showColorGradient() const
{
    switch (colorGradientVisibility()) {
    case ShowColorGradient::Never:
        return false;
    case ShowColorGradient::Dynamically:
        return m_wettingMode == WettingTime && m_colorMapper.m_keys.size() >= 2;
    default:
        return true;
    }
}

void MeshSensor::updateAutomaticRange(SphRigid* rigid)
{
    float minimum = std::numeric_limits<float>::max();
    float maximum = -std::numeric_limits<float>::max();
    for (std::size_t c = 0; c < rigid->getNumParticleChunks(); ++c) {
        const ParticleProvider::ParticleChunk chunk = rigid->getParticleChunk(c);
        const WetMapSamplingExtension* record = recordOfChunk(chunk);
        const float* times = record ? record->m_wettingTimes.data() : nullptr;
        if (!times || !record->m_wettingTimes.buffer()->isEnabled())
            continue;
        for (std::size_t j = chunk.begin; j < chunk.end; ++j) {
            if (!std::isfinite(times[j]))
                continue;
            minimum = std::min(minimum, times[j]);
            maximum = std::max(maximum, times[j]);
        }
    }
    const float middle = minimum + (maximum - minimum) * 0.5f;
    const float keys[3] = { minimum, middle, maximum };
    // Key 1 last: its midpoint is formed from the two ends.
    for (const std::size_t key : { std::size_t { 0 }, std::size_t { 2 }, std::size_t { 1 } }) {
        double& value = m_colorMapper.m_keys[key].m_value;
        const auto target = static_cast<double>(keys[key]);
        if (std::isnan(value) || value != target) {
            value = target;
            setStatisticsChanged();
            setWetMapChanged();
        }
    }
}

void MeshSensor::colorizeRigidParticles(SphRigid* rigid)
{
    if (!rigid)
        return;
    prepareLazyAccess();
    const Color32 base = rigid->color();
    const Color32 wet = m_wetColor;
    const WetMapToRender mode = m_wettingMode;
    if (mode == WettingTime) {
        if (m_automaticRange)
            updateAutomaticRange(rigid);
        rigid->setMeshColor(m_colorMapper.interpolateColor(0.0));
    }
    const auto threshold = static_cast<float>(m_colorMapper.m_keys[0].m_value);
    const ColorMapper& mapper = m_colorMapper;

    ParallelUtils::OpList<> list(OMP::get_max_threads());
    if (const std::size_t chunks = rigid->getNumParticleChunks(); chunks > 0) {
        list.map(
            chunks,
            [&](std::size_t c) {
                const ParticleProvider::ParticleChunk chunk = rigid->getParticleChunk(c);
                WetMapSamplingExtension* record = recordOfChunk(chunk);
                if (!record)
                    return;
                auto* colorColumn = record->subsampling()->particleSet().getTypedBuffer<Color32>("Color", true);
                if (!colorColumn)
                    return;
                Color32* colors = colorColumn->typedData();
                const bool* current = record->m_current.data();
                const bool* accumulated = record->m_accumulated.data();
                const float* times
                    = record->m_wettingTimes.buffer()->isEnabled() ? record->m_wettingTimes.data() : nullptr;
                for (std::size_t j = chunk.begin; j < chunk.end; ++j) {
                    Color32 color = base;
                    switch (mode) {
                    case CurrentWetting:
                        if (current && current[j])
                            color = wet;
                        break;
                    case AccumulatedWetting:
                        if (accumulated && accumulated[j])
                            color = wet;
                        break;
                    case WettingTime:
                        if (times && times[j] >= threshold)
                            color = mapper.interpolateColor(static_cast<double>(times[j]));
                        break;
                    }
                    colors[j] = color;
                }
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    }
    list.execute();
}

} // namespace Merix::Core
