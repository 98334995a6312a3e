#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// Whether a computation is asked to give bit-identical results from run to run; off until set.
class DeterminismUtils
{
public:
    bool m_Deterministic = false;
};

} // namespace Merix::Core
