#include "core/sensors/wet_map_sampling_extension.h"

#include <algorithm>
#include <cstring>

namespace Merix::Core {

namespace {

void markFrameData(BufferSet::AbstractBuffer* column)
{
    column->setFlags(column->flags() | WetMapSamplingExtension::kFlagFrameData);
}

} // namespace

WetMapSamplingExtension::WetMapSamplingExtension(RigidParticleSubsampling* cell, bool trackTime)
    : MapSamplingExtensionBase(cell)
{
    BufferSet& set = cell->particleSet();
    // A refused name must not leave the columns added before it behind in the cell.
    try {
        markFrameData(set.addUniqueBuffer<bool>("Current", false, &m_current, false));
        markFrameData(set.addUniqueBuffer<bool>("Accumulated", true, &m_accumulated, false));
        markFrameData(set.addDisabledUniqueBuffer<float>("WettingTimes", true, &m_wettingTimes, 0.0f));
    } catch (...) {
        removeOwnColumn(m_current.buffer());
        removeOwnColumn(m_accumulated.buffer());
        throw;
    }
    if (trackTime)
        setWettingTimeEnabled(true);
}

WetMapSamplingExtension::~WetMapSamplingExtension()
{
    removeOwnColumn(m_current.buffer());
    removeOwnColumn(m_accumulated.buffer());
    removeOwnColumn(m_wettingTimes.buffer());
}

void WetMapSamplingExtension::setWettingTimeEnabled(bool enabled)
{
    BufferSet::AbstractBuffer* column = m_wettingTimes.buffer();
    if (column && column->isEnabled() != enabled)
        m_cell->particleSet().setBufferEnabled(column, enabled);
}

void WetMapSamplingExtension::clearCurrent(std::size_t begin, std::size_t end)
{
    if (bool* items = m_current.data(); items && end > begin)
        std::memset(items + begin, 0, (end - begin) * sizeof(bool));
}

void WetMapSamplingExtension::reset()
{
    const std::size_t count = m_cell->particleSet().numItems();
    if (bool* items = m_current.data())
        std::fill(items, items + count, false);
    if (bool* items = m_accumulated.data())
        std::fill(items, items + count, false);
    if (float* items = m_wettingTimes.data(); items && m_wettingTimes.buffer()->isEnabled())
        std::fill(items, items + count, 0.0f);
}

} // namespace Merix::Core
