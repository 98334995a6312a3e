#pragma once

#include "core/utility/host_build_check.h"

#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class Statistic;
class StatisticRegisterItemBase;

/// Writes a status line with chosen statistics into the log every n-th frame of a run. Called from
/// the one thread that runs the simulation loop; not locked.
class ProgressLogging
{
public:
    /// A value of 0 or less is refused with a warning and gives 1 (every frame).
    void setLogEveryNthFrame(int n);
    /// The start frame itself is never logged. Names that no registered item carries as its quantity
    /// name are warned about and left out; entries add to those of earlier calls.
    void init(int startFrame, const std::vector<const StatisticRegisterItemBase*>& registered,
        const std::vector<std::string>& names);
    /// Logs "Status: Frame=<frame>" and the chosen statistics at info level when `frame` is at least
    /// logEveryNthFrame past the last logged frame.
    void updateFrame(int frame, const std::vector<Statistic>& statistics);
    /// Takes the value texts of the chosen statistics from `statistics` (by display name); missing ones
    /// become empty.
    void filterStatisticsToLog(const std::vector<Statistic>& statistics);

    int lastLoggedFrame = -1;
    int logEveryNthFrame = 1;
    /// (name, value text) in the order of the requests.
    std::vector<std::pair<std::string, std::string>> statisticsToLog;
};

} // namespace Merix::Core
