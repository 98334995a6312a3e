#include "core/solvers/viscosity/y_plus_component.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/y_plus.h"

namespace Merix::Core {

namespace {

constexpr std::uint32_t kYPlusFlags = BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo;

void addColumn(BufferSet& particles, const char* name, BufferSet::TypedBufferRef<float>* handle)
{
    BufferSet::TypedBuffer<float>* column = particles.addDisabledUniqueBuffer<float>(name, true, handle, 0.0f);
    column->setFlags(column->flags() | kYPlusFlags);
}

} // namespace

YPlusComponent::YPlusComponent(SphLiquidSolver* liquid)
    : m_liquid(liquid)
{
    BufferSet& particles = liquid->particleColumns();
    addColumn(particles, "y+", &m_yPlus);
    addColumn(particles, "roughness factor", &m_roughnessFactor);
    auto* twin = dynamic_cast<SphLiquidSolver*>(liquid->mpiRemoteObject());
    if (twin && twin != liquid && !twin->findComponent<YPlusComponent>())
        twin->addComponent(std::make_unique<YPlusComponent>(twin));
}

YPlusComponent::~YPlusComponent()
{
    BufferSet::TypedBuffer<float>* yPlus = m_yPlus.buffer();
    BufferSet::TypedBuffer<float>* roughness = m_roughnessFactor.buffer();
    m_yPlus.bind(nullptr);
    m_roughnessFactor.bind(nullptr);
    if (m_ownerDestroyed)
        return;
    BufferSet& particles = m_liquid->particleColumns();
    particles.releaseBuffer(yPlus);
    particles.releaseBuffer(roughness);
}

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

std::unique_ptr<ParallelUtils::AbstractQueue> YPlusComponent::fillYPlusBuffer(ParticleWorldState& state)
{
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (!isYPlusEnabled() || !m_roughnessFactor.buffer()->isEnabled())
        return queue;
    const SphLiquidSolver* liquid = m_liquid;
    float* const yPlus = m_yPlus.data();
    float* const roughness = m_roughnessFactor.data();
    m_liquid->mapSimulationParticles(
        state, { "y+", "roughness factor" }, YPlusComputer::dependencies(), queue, [=](std::size_t i) {
            const std::pair<double, double> result = YPlusComputer::computeYPlus(liquid, i);
            yPlus[i] = static_cast<float>(result.first);
            roughness[i] = static_cast<float>(result.second);
        });
    return queue;
}

} // namespace Merix::Core
