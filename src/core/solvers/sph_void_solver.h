#pragma once

#include "core/solvers/static_sph_solver.h"

namespace Merix::Core {

/// Particles of void spaces: they push on fluid particles in the pressure gradient with the void's background
/// pressure, voidForceFactor atmospheres. Its other behaviour is not built yet.
class SphVoidSolver : public StaticSphSolver
{
    Q_OBJECT
    Q_PROPERTY(double voidForceFactor MEMBER m_voidForceFactor)

public:
    /// The object-mask bit by which the pressure loops recognise void particles.
    static constexpr std::uint32_t kVoidObjectMask = 0x200;

    explicit SphVoidSolver(PluginFactory* factory)
        : StaticSphSolver(factory)
    {
        m_objectMask |= kVoidObjectMask;
    }

    /// The maximum time step until the solver's own limit arrives.
    double computeRequiredTimestep(double) override { return maxTimestep(); }

    /// Multiplied by 101325 Pa: the void's background pressure.
    double voidForceFactor() const { return m_voidForceFactor; }
    void setVoidForceFactor(double factor) { m_voidForceFactor = factor; }

private:
    double m_voidForceFactor = 1.0;
};

} // namespace Merix::Core
