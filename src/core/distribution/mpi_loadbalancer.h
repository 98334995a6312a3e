#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core::MPI {

/// The ratio of a node's average load to its slower child's that the balancer tolerates before it moves the
/// node's split: the larger the node's metric, the closer to 1 the ratio must stay.
float mapPerformanceMetricToToleratedImbalance(float metric);

} // namespace Merix::Core::MPI
