#include "core/solvers/particles_to_add.h"

#include "core/buffers/buffer_set.h"

#include <string>

namespace Merix::Core {

void ParticlesToAdd::init(const BufferSet& target)
{
    const auto enabledIn = [&target](const std::string& name) {
        const BufferSet::AbstractBuffer* column = target.findBuffer(name);
        return column && column->isEnabled();
    };
    m_particles.addUniqueBuffer<Math::vec3f>("Position", true, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<ParentIdAndLevel>("ParentInfos", true, &m_parentInfos, ParentIdAndLevel {});
    if (enabledIn("Velocity"))
        m_particles.addUniqueBuffer<Math::vec3f>("Velocity", true, &m_velocities, Math::vec3f(0.0f, 0.0f, 0.0f));
    if (enabledIn("Pressure"))
        m_particles.addUniqueBuffer<float>("Pressure", true, &m_pressures, 0.0f);
    if (enabledIn("temperature"))
        m_particles.addUniqueBuffer<float>("temperature", true, &m_temperatures, 0.0f);
}

} // namespace Merix::Core
