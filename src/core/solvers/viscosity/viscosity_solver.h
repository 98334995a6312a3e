#pragma once

#include "core/solver_components/iterative_solver_properties.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class ParticleWorldState;
class SphLiquidSolver;

/// The implicit viscosity of a liquid: its settings, registered on the liquid under the prefix
/// ("implicitViscosityEnabled", ...), and, while it is switched on and the liquid's step was built, the liquid's
/// share of the coupled implicit system (`Implementation`, implicit_viscosity.h). The two static entry points are
/// the steps' work: the coupled solve of all listed liquids, and snow's closed-form boundary-only solve.
class ViscositySolver : public IterativeSolverProperties
{
    Q_GADGET

public:
    /// The start vector of the implicit solve; key names are stored in scene files.
    enum SolverInitialization : std::int32_t { Zero = 0, PreviousVelocityChange = 1 };
    Q_ENUM(SolverInitialization)

    class Implementation;

    ViscositySolver(SphLiquidSolver* liquid, const QString& prefix);
    ~ViscositySolver() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    using IterativeSolverProperties::addPropertyGroups;
    void enableDisableProperties() override;

    bool enabled() const { return m_enabled; }
    /// A new value is stored and the shown settings follow; switching off drops the implementation and its
    /// columns. The current value changes nothing.
    void setEnabled(bool on);
    bool afterPressure() const { return m_afterPressure; }
    void setAfterPressure(bool value) { m_afterPressure = value; }
    SolverInitialization solverInitialization() const { return m_solverInitialization; }
    void setSolverInitialization(SolverInitialization value) { m_solverInitialization = value; }

    /// For a liquid that builds no implicit viscosity step of its own (the weakly compressible liquid): while the
    /// switch is on, its explicit viscous forces are off and nothing replaces them. Warns once per run.
    void warnIfNotSolved();
    /// A new run warns again.
    void resetRunWarnings() { m_notSolvedWarned = false; }

    /// When enabled and without an implementation yet, creates it (its columns join the liquid's particles).
    void prepareUpdate();
    bool hasImplementation() const { return m_implementation != nullptr; }
    Implementation* implementation() const { return m_implementation.get(); }
    SphLiquidSolver* liquid() const { return m_liquid; }

    /// The coupled implicit solve of every enabled solver of the list, in list order. An enabled solver without
    /// implementation is refused (critical message and std::runtime_error) before anything is solved.
    static void update(ParticleWorldState& state, const std::vector<ViscositySolver*>& solvers);
    /// Per particle and component v' = (v* + Δt·h) / (1 − Δt·l), h and l the boundary viscous acceleration's
    /// constant part and coefficient, added to "Acceleration" as (v' − v*) / Δt.
    static void solveOnlyBoundaryViscosity(ParticleWorldState& state, const std::vector<SphLiquidSolver*>& liquids);

private:
    bool m_enabled = false;
    bool m_afterPressure = true;
    SolverInitialization m_solverInitialization = PreviousVelocityChange;
    bool m_notSolvedWarned = false;
    SphLiquidSolver* m_liquid;
    std::unique_ptr<Implementation> m_implementation;
};

} // namespace Merix::Core
