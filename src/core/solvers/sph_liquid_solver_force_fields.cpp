#include "core/solvers/sph_liquid_solver.h"

#include "core/parallel/op_list.h"

#include <algorithm>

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
            std::fill(chunk.begin(), chunk.end(), Math::vec3f(0.0f, 0.0f, 0.0f));
            // The same order of additions as totalParticleAcceleration: connection order, from zero.
            for (const CachedForceFieldEntry& entry : entries)
                if (entry.data)
                    entry.field->addParticleAccelerations(static_cast<unsigned>(first), chunk, entry.data.get());
        }
    }),
        ParallelUtils::ScheduleHints::dynamic(kForceFieldChunk));
}

} // namespace Merix::Core
