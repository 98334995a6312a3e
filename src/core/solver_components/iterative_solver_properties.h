#pragma once

#include "core/objects/property_holder.h"
#include "core/solver_components/iterative_solver.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

/// The four settings every implicit linear solve shares (minimum and maximum iterations, stopping criterion,
/// tolerance), published on the owning object as prefix + "MinIterations", "MaxIterations",
/// "StoppingCriterion" and "Tolerance". The owner's class declares those Qt properties on the accessors below;
/// reading or writing them touches the member only.
class IterativeSolverProperties : public PropertyHolder
{
    Q_GADGET

public:
    /// Which residual measure ends the iteration; key names are stored in scene files.
    enum StoppingCriterion : std::int32_t { AvgResidual = 0, MaxResidual = 1 };
    Q_ENUM(StoppingCriterion)

    IterativeSolverProperties(Object* owner, const QString& prefix, const QString& group);
    ~IterativeSolverProperties() override;

    /// Registers the four settings under the group, not keyable, with the owner's current values as defaults.
    void addProperties() override;

    const QString& group() const { return m_group; }
    std::int32_t minIterations() const { return m_minIterations; }
    void setMinIterations(std::int32_t value) { m_minIterations = value; }
    std::int32_t maxIterations() const { return m_maxIterations; }
    void setMaxIterations(std::int32_t value) { m_maxIterations = value; }
    StoppingCriterion stoppingCriterion() const { return m_stoppingCriterion; }
    void setStoppingCriterion(StoppingCriterion value) { m_stoppingCriterion = value; }
    double tolerance() const { return m_tolerance; }
    void setTolerance(double value) { m_tolerance = value; }

    /// The first step of every solve, for one Krylov solver of the system: copies the iteration limits (a
    /// negative limit becomes 0, not a wrapped count of about four billion) and clears the iteration count and
    /// the error.
    void applyIterationLimits(IterativeSolver<double>& solver) const;
    /// The owners' convergence test on the reduced error, the measure multiplied by `scale` first: the chosen
    /// measure must lie strictly below the tolerance (so a NaN never converges); an unknown criterion counts as
    /// converged. Reads criterion and tolerance at each call, so edits take effect at the next test.
    bool isConverged(const IterativeSolver<double>::Error& error, double scale = 1.0) const;

protected:
    QString m_group;
    StoppingCriterion m_stoppingCriterion = MaxResidual;
    double m_tolerance = 0.01;
    std::int32_t m_minIterations = 1;
    std::int32_t m_maxIterations = 1000;
};

} // namespace Merix::Core
