#pragma once

#include "core/scene/composite_solver_steps.h"
#include "core/solvers/particle_provider.h"

#include <string>

namespace Merix::Core {

class SphSolver;

/// The shared density step "Solvers: Compute Densities" over the SPH solvers that joined it, with the settings
/// its passes read. The density passes arrive with the density summation; until then the step does no work.
class SphDensityUpdate : public CompositeGenericStep<SphSolver*>
{
public:
    explicit SphDensityUpdate(std::string name)
        : CompositeGenericStep(std::move(name))
    { }
    void execute(ParticleWorldState&) override { }

    bool m_allowParticleDeletion = true;
    bool m_protectFlaggedParticles = false;
    bool m_removeParticlesToAchieveRestDensity = true;
    bool m_closedDomainFactorsInitialized = false;
    ParticleProvider::FilterMask m_fluidFilterMask { 0x18, 0 };
    ParticleProvider::FilterMask m_secondaryFilterMask { 0x1c0, 0 };
    std::string m_closedDomainStatisticName = "Closed Domain Density Factor";
};

} // namespace Merix::Core
