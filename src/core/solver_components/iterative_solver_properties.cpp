#include "core/solver_components/iterative_solver_properties.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/unit.h"

#include <algorithm>

namespace Merix::Core {

IterativeSolverProperties::IterativeSolverProperties(Object* owner, const QString& prefix, const QString& group)
    : PropertyHolder(owner, prefix)
    , m_group(group)
{ }

IterativeSolverProperties::~IterativeSolverProperties() = default;

void IterativeSolverProperties::addProperties()
{
    const Properties::QuantityInfo countOrTolerance(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    addPrefixedProperty(QStringLiteral("MinIterations"), QStringLiteral("min. iterations"), m_group,
        QStringLiteral("Minimum iterations."), false)
        ->m_QuantityInfo
        = countOrTolerance;
    addPrefixedProperty(QStringLiteral("MaxIterations"), QStringLiteral("max. iterations"), m_group,
        QStringLiteral("Maximum iterations."), false)
        ->m_QuantityInfo
        = countOrTolerance;
    addPrefixedProperty(QStringLiteral("StoppingCriterion"), QStringLiteral("stopping criterion"), m_group,
        QStringLiteral("Stop the iterative solving when the given criterion is below the given accuracy."), false);
    addPrefixedProperty(QStringLiteral("Tolerance"), QStringLiteral("tolerance"), m_group,
        QStringLiteral("Defines the accuracy that should be achieved by the solver before stopping."), false)
        ->m_QuantityInfo
        = countOrTolerance;
}

void IterativeSolverProperties::applyIterationLimits(IterativeSolver<double>& solver) const
{
    solver.m_minIterations = static_cast<std::uint32_t>(std::max<std::int32_t>(m_minIterations, 0));
    solver.m_maxIterations = static_cast<std::uint32_t>(std::max<std::int32_t>(m_maxIterations, 0));
    solver.m_iterations = 0;
    solver.m_error = {};
}

bool IterativeSolverProperties::isConverged(const IterativeSolver<double>::Error& error, double scale) const
{
    switch (m_stoppingCriterion) {
    case AvgResidual:
        return scale * error.avgResidual < m_tolerance;
    case MaxResidual:
        return scale * error.maxResidual < m_tolerance;
    }
    return true;
}

} // namespace Merix::Core
