#pragma once

#include "core/statistics/statistic.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

namespace MPI {
class World;
}

/// The statistics of one history row in MPI runs: every worker process sends its reducible statistics to
/// the master, which folds each of them with its own by the statistic's reduction type. Per worker and row
/// one message of three parts, sent to rank 0: the entry count and the payload length (4-byte little-endian
/// numbers) and, when the length is not 0, the payload: per entry the meta info in the stream form of the
/// history file's version, then the value as an 8-byte float. The transfers run on the MPI thread while the
/// calling thread waits.
namespace StatisticsExchange {

/// The largest payload a worker sends and the master accepts: far beyond any row of statistics, and small
/// enough that a damaged length cannot make the master allocate gigabytes.
constexpr std::uint32_t kMaxPayloadBytes = std::uint32_t(1) << 24;

/// The fewest bytes one entry of the payload takes.
std::uint64_t minimalEntryBytes();

/// Worker process: sends the reducible statistics of `statistics` to the master and waits until they are
/// sent. A payload beyond kMaxPayloadBytes is not sent (critical message); an empty message goes instead.
void sendToMaster(MPI::World& world, const std::vector<Statistic>& statistics);

/// Master process: receives the message of every other worker and appends to `row` the statistics that only
/// workers sent (unreduced, as the last of them sent it), then every reducible statistic of `statistics`
/// with its value reduced over all processes. A message whose length or count it cannot hold is left out
/// with a critical message; a value its reducer refuses is left out with a warning.
void mergeFromWorkers(MPI::World& world, const std::vector<Statistic>& statistics, std::vector<Statistic>& row);

} // namespace StatisticsExchange

} // namespace Merix::Core
