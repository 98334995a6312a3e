#include "core/solvers/sph_liquid_solver.h"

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

} // namespace Merix::Core
