#pragma once

#include "core/fields/force_field.h"
#include "core/solvers/sph_solver.h"

#include <memory>
#include <vector>

namespace Merix::Core {

/// Base of the SPH liquids; hands its particle spacing to the solids on its "ParticleSpacing" output.
class SphLiquidSolver : public SphSolver
{
    Q_OBJECT

public:
    explicit SphLiquidSolver(PluginFactory* factory = nullptr);
    ~SphLiquidSolver() override;

    /// The maximum time step until the liquid's CFL limit arrives.
    double computeRequiredTimestep(double) override { return maxTimestep(); }

    // ---- Force fields acting on the particles (sph_liquid_solver_force_fields.cpp) ----------------------------
public:
    /// One prepared force field: the field and what it prepared for this liquid; `data` is empty for a field
    /// that was not active at preparation.
    struct CachedForceFieldEntry
    {
        const ForceField* field = nullptr;
        std::shared_ptr<ForceField::AbstractCachedFluidData> data;
    };

    /// Releases the previous step's entries and prepares one per connection of the "ForceField" input, in
    /// connection order: an active field with the data its prepareParticleAccelerationAccess returns, any other
    /// with an empty entry. Called once on the thread that builds the explicit-acceleration work, before the
    /// particle loop; the entries live until the next call.
    void prepareForceFieldsForParticleAccelerationAccess();
    /// The single-precision sum of the prepared fields' accelerations of particle `particleIndex`, in connection
    /// order, from zero. Walks only the prepared entries, skipping empty ones, and never the live connections or
    /// states, so an edit between preparation and the loop cannot pair a field with missing data. Runs in the
    /// parallel particle loop: reads only, allocates nothing, takes no lock.
    Math::vec3f totalParticleAcceleration(unsigned particleIndex) const;
    const std::vector<CachedForceFieldEntry>& cachedForceFieldData() const { return m_cachedForceFieldData; }

private:
    std::vector<CachedForceFieldEntry> m_cachedForceFieldData;
    // ---- end of force fields ------------------------------------------------------------------------------------
};

} // namespace Merix::Core
