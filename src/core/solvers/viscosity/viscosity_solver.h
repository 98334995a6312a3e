#pragma once

#include "core/objects/property_holder.h"
#include "core/solvers/krylov/iterative_solver_properties.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

class SphLiquidSolver;

/// The implicit viscosity component of a liquid: its settings, registered on the liquid under the component's
/// name as prefix ("implicitViscosityEnabled", ...). The implicit solve arrives with the viscosity solvers;
/// until then `prepareUpdate` only records that an implementation is wanted.
class ViscositySolver : public PropertyHolder
{
    Q_GADGET

public:
    /// The start vector of the implicit solve; key names are stored in scene files.
    enum SolverInitialization : std::int32_t { Zero = 0, PreviousVelocityChange = 1 };
    Q_ENUM(SolverInitialization)

    ViscositySolver(SphLiquidSolver* owner, const QString& name);
    ~ViscositySolver() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    void enableDisableProperties() override;

    bool enabled() const { return m_enabled; }
    /// Stores the switch and updates which settings are shown.
    void setEnabled(bool on);
    std::int32_t minIterations() const { return m_minIterations; }
    void setMinIterations(std::int32_t value) { m_minIterations = value; }
    std::int32_t maxIterations() const { return m_maxIterations; }
    void setMaxIterations(std::int32_t value) { m_maxIterations = value; }
    IterativeSolverProperties::StoppingCriterion stoppingCriterion() const { return m_stoppingCriterion; }
    void setStoppingCriterion(IterativeSolverProperties::StoppingCriterion value) { m_stoppingCriterion = value; }
    double tolerance() const { return m_tolerance; }
    void setTolerance(double value) { m_tolerance = value; }
    bool afterPressure() const { return m_afterPressure; }
    void setAfterPressure(bool value) { m_afterPressure = value; }
    SolverInitialization solverInitialization() const { return m_solverInitialization; }
    void setSolverInitialization(SolverInitialization value) { m_solverInitialization = value; }

    /// When enabled and without an implementation yet, creates it.
    void prepareUpdate();
    bool hasImplementation() const { return m_hasImplementation; }
    SphLiquidSolver* liquid() const { return m_liquid; }

private:
    SphLiquidSolver* m_liquid;
    bool m_enabled = false;
    std::int32_t m_minIterations = 1;
    std::int32_t m_maxIterations = 100;
    IterativeSolverProperties::StoppingCriterion m_stoppingCriterion = IterativeSolverProperties::MaxResidual;
    double m_tolerance = 0.01;
    bool m_afterPressure = false;
    SolverInitialization m_solverInitialization = PreviousVelocityChange;
    bool m_hasImplementation = false;
};

} // namespace Merix::Core
