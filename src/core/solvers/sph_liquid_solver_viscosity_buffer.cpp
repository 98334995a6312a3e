// The liquid's viscosity columns: once per step either one uniform {shear, bulk} pair for every particle, or the
// viscosity model's apparent viscosity of each particle written into "shear viscosity" and "bullk viscosity".

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

void SphLiquidSolver::ViscosityValueSource::set(std::size_t i, float value)
{
    if (uniform)
        throwCritical<std::logic_error>("Trying to set a value inside a const buffer!");
    perParticle[i] = value;
}

std::unique_ptr<ParallelUtils::AbstractQueue> SphLiquidSolver::fillViscosityBuffer(ParticleWorldState& state)
{
    if (!isViscosityBufferNeeded()) {
        const ApparentDynamicViscosity<float> constant = m_viscosityModelObject->spatiallyConstantDynamicViscosity();
        m_shearViscositySource.setUniform(constant.shear);
        m_bulkViscositySource.setUniform(constant.bulk);
        return nullptr;
    }

    m_shearViscositySource.uniform = false;
    m_bulkViscositySource.uniform = false;
    for (BufferSet::TypedBuffer<float>* column : { m_shearViscosities.buffer(), m_bulkViscosities.buffer() })
        if (!column->isEnabled())
            m_particles.setBufferEnabled(column, true);

    auto list = std::make_unique<ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>>(
        OMP::get_max_threads());
    const ViscosityComputer* model = m_viscosityModelObject.get();
    // Written through the bound column handles, never through the checked setter: an exception may not leave the
    // parallel region, and a source switched to uniform while this list is pending must not make it fail.
    mapSimulationParticles(state, { "shear viscosity", "bullk viscosity" }, {}, list, [this, model](std::size_t i) {
        const ApparentDynamicViscosity<float> mu = model->apparentDynamicViscosity(i);
        m_shearViscosities[i] = mu.shear;
        m_bulkViscosities[i] = mu.bulk;
    });
    return list;
}

} // namespace Merix::Core
