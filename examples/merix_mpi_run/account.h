// The account of a run's end: which workers failed, stopped or did not answer, as the worker that gives it says.
#pragma once

#include "mpi/open_mpi_world.h"

#include <vector>

namespace MpiRun {

class Output;

/// Whether the worker that gives the account heard nothing from some worker: one that hung, which only an abort
/// of the job ends.
bool anySilent(const std::vector<Merix::OpenMpi::WorkerOutcome>& outcomes);

/// The account of the run (worker 0's, or worker 1's when worker 0 stopped answering): each worker that failed on its
/// own with its cause, each that stopped for another's failure or ran out of time waiting, each that did not answer.
/// Returns whether every worker succeeded.
bool reportOutcomes(Output& output, const std::vector<Merix::OpenMpi::WorkerOutcome>& outcomes, double timeout);

} // namespace MpiRun
