#include "core/statistics/statistic_type.h"

namespace Merix::Core {

std::string reductionAbbreviation(ReductionType type)
{
    switch (type) {
    case ReductionTypeNamespace::Minimum:
        return "Min";
    case ReductionTypeNamespace::Maximum:
        return "Max";
    case ReductionTypeNamespace::Sum:
        return "Tot";
    case ReductionTypeNamespace::Average:
        return "Avg";
    case ReductionTypeNamespace::Cumulative:
        return "Cum";
    case ReductionTypeNamespace::None:
        break;
    }
    return {};
}

} // namespace Merix::Core
