#pragma once

#include <QtCore/QObject>

#include <cstdint>

namespace Merix::Core {

/// The settings every iterative linear solve shares. Only the stopping criterion exists until the Krylov
/// solvers arrive.
class IterativeSolverProperties
{
    Q_GADGET

public:
    /// Which residual norm ends the iteration; key names are stored in scene files.
    enum StoppingCriterion : std::int32_t { AvgResidual = 0, MaxResidual = 1 };
    Q_ENUM(StoppingCriterion)
};

} // namespace Merix::Core
