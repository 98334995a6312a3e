#pragma once

#include <string>

namespace Merix::Core {

// The statistics issue turns this into the Qt enumeration with the reduction rules of each type.
namespace ReductionTypeNamespace {
enum ReductionType {
    None = 0,
    Minimum = 1,
    Maximum = 2,
    Sum = 3,
    Average = 4,
    Cumulative = 5,
};
} // namespace ReductionTypeNamespace

using ReductionType = ReductionTypeNamespace::ReductionType;

/// The prefix of a reduced statistic's display name: "Min", "Max", "Tot", "Avg", "Cum"; empty for None.
std::string reductionAbbreviation(ReductionType type);

} // namespace Merix::Core
