#include "core/solvers/viscosity/y_plus_component.h"

#include "core/buffers/abstract_buffer.h"
#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

YPlusComponent::YPlusComponent(SphLiquidSolver* liquid)
    : m_liquid(liquid)
{
    BufferSet& particles = liquid->particleColumns();
    particles.addDisabledUniqueBuffer<float>("y+", false, &m_yPlus, 0.0f);
    particles.addDisabledUniqueBuffer<float>("roughness factor", false, &m_roughnessFactor, 0.0f);
}

YPlusComponent::~YPlusComponent() = default;

bool YPlusComponent::isYPlusEnabled() const
{
    return m_yPlus.buffer() && m_yPlus.buffer()->isEnabled();
}

void YPlusComponent::enableBuffers(bool enable)
{
    BufferSet& particles = m_liquid->particleColumns();
    for (BufferSet::AbstractBuffer* column : { static_cast<BufferSet::AbstractBuffer*>(m_yPlus.buffer()),
             static_cast<BufferSet::AbstractBuffer*>(m_roughnessFactor.buffer()) })
        if (column && column->isEnabled() != enable)
            particles.setBufferEnabled(column, enable);
}

} // namespace Merix::Core
