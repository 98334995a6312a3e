#pragma once

#include "core/objects/component.h"

namespace Merix::Core {

class SphSolver;

/// The position-correction data of one SPH solver, attached to it as a component. The correction pass itself
/// arrives with the pressure solve; until then the component only records its solver.
class PositionCorrectionComponent : public Component
{
public:
    explicit PositionCorrectionComponent(SphSolver* solver)
        : m_solver(solver)
    { }
    ~PositionCorrectionComponent() override;

    SphSolver* solver() const { return m_solver; }

private:
    SphSolver* m_solver;
};

} // namespace Merix::Core
