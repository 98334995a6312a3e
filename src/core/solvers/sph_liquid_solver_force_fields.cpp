#include "core/solvers/sph_liquid_solver.h"

#include "core/parallel/op_list.h"

#include <algorithm>
#include <cstring>

namespace Merix::Core {

void SphLiquidSolver::prepareForceFieldsForParticleAccelerationAccess()
{
    // Cleared first: the old data is released even if a field fails to prepare.
    m_cachedForceFieldData.clear();
    m_cachedForceFieldData.reserve(forceFieldInputSlot().size());
    forceFieldInputSlot().forEachConnectedObject([this](ForceField* field) {
        CachedForceFieldEntry entry;
        entry.field = field;
        if (field->behavior() == NodeState::active)
            entry.data = field->prepareParticleAccelerationAccess(this);
        m_cachedForceFieldData.push_back(std::move(entry));
    });
}

Math::vec3f SphLiquidSolver::totalParticleAcceleration(unsigned particleIndex) const
{
    Math::vec3f sum(0.0f, 0.0f, 0.0f);
    for (const CachedForceFieldEntry& entry : m_cachedForceFieldData)
        if (entry.data)
            sum += entry.field->particleAcceleration(particleIndex, entry.data.get());
    return sum;
}

const Math::vec3f* SphLiquidSolver::appendForceFieldAccelerations(ParallelUtils::AbstractQueue& queue)
{
    const std::size_t count = getNumParticles();
    // resize keeps the allocation when the liquid shrinks.
    m_forceFieldAccelerations.resize(count);
    appendForceFieldAccelerations(queue, m_cachedForceFieldData, count, m_forceFieldAccelerations.data());
    return m_forceFieldAccelerations.data();
}

void SphLiquidSolver::appendForceFieldAccelerations(ParallelUtils::AbstractQueue& queue,
    const std::vector<CachedForceFieldEntry>& entries, std::size_t count, Math::vec3f* out)
{
    if (count == 0)
        return;
    queue.mapWithoutLocalData(count, ParallelUtils::blockBody([&entries, out](std::size_t begin, std::size_t end) {
        // A single thread gets the whole range in one block: cut it, so that each field adds into items
        // still in the cache.
        for (std::size_t first = begin; first < end; first += kForceFieldChunk) {
            const std::span<Math::vec3f> chunk(out + first, std::min(end, first + kForceFieldChunk) - first);
            // The same order of additions as totalParticleAcceleration: connection order, from zero; the first
            // field writes 0 + a, so that the chunk needs no zeroing first.
            bool written = false;
            for (const CachedForceFieldEntry& entry : entries) {
                if (!entry.data)
                    continue;
                entry.field->particleAccelerations(static_cast<unsigned>(first), chunk, entry.data.get(),
                    written ? ForceField::RangeWrite::Add : ForceField::RangeWrite::Assign);
                written = true;
            }
            // All bits zero is +0 in every component.
            if (!written)
                std::memset(static_cast<void*>(chunk.data()), 0, chunk.size_bytes());
        }
    }),
        ParallelUtils::ScheduleHints::dynamic(kForceFieldChunk));
}

} // namespace Merix::Core
