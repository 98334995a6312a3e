#pragma once

#include "core/statistics/statistic_meta_info.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Merix::Core {

/// Maps statistic names written by older versions (lower-case names, reductions built into the name, old
/// timing names) to the current name and reduction type, so that an old history continues the series that
/// objects register today.
class LegacyStatisticNameMapper
{
public:
    /// Old name (byte-wise order, case-sensitive) → current name and reduction type. Built once, never changed.
    using Mapping = std::map<std::string, std::pair<std::string, ReductionType>>;
    static const Mapping& mappingPre50();

    /// Renames `identifier` in place and may replace its reduction type. `objectKind` is the plug-in name of
    /// the factory of the object that owns the statistic; without one nothing is mapped.
    static void apply(
        StatisticMetaInfo::Identifier* identifier, int version, const std::optional<std::string>& objectKind);
    /// Identifiers of this stream version or older get the rules by object kind and the table.
    static int preMappingStatisticVersion();
};

} // namespace Merix::Core
