#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core {

/// The state every Krylov solver object carries through one solve: the iteration limits its owner copied in,
/// the iterations begun so far and the residual error of the last iteration, reduced over the MPI workers.
template <class T>
class IterativeSolver
{
public:
    /// The residual error of one solver: its share of the mean absolute residual component over all particles
    /// of the coupled system, and its largest absolute residual component. Also the value type of the error's
    /// MPI reduction, so it stays a plain record of two scalars.
    struct Error
    {
        T avgResidual = 0;
        T maxResidual = 0;
    };

    virtual ~IterativeSolver() = default;

    std::uint32_t m_minIterations = 1;
    std::uint32_t m_maxIterations = 1000;
    std::uint32_t m_iterations = 0;
    Error m_error;
};

} // namespace Merix::Core
