#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core::PoissonSampling {

/// Bucket count of the small grid that holds the samples accepted so far in one batch's merge.
inline constexpr unsigned kBatchBuckets = 4099;

} // namespace Merix::Core::PoissonSampling
