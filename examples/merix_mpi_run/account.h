// The account of a run's end: which workers failed, stopped or did not answer, as the worker that gives it says.
#pragma once

#include "mpi/open_mpi_world.h"

#include <vector>

namespace MpiRun {

class Output;

/// Whether the worker that gives the account heard nothing from some worker: one that hung, which only an abort
/// of the job ends.
bool anySilent(const std::vector<Merix::OpenMpi::WorkerOutcome>& outcomes);

/// Whether the account names a worker that ends the job: one it heard nothing from, or, after a complete run
/// (`complete`), one that was late (a wait of another worker ran out of time on it), which is named as after its run
/// as a worker that does not come to the end is.
bool namesWorkerThatEndsTheJob(const std::vector<Merix::OpenMpi::WorkerOutcome>& outcomes, bool complete);

/// The account of the run (worker 0's, or worker 1's when worker 0 stopped answering): each worker that failed on its
/// own with its cause, each that stopped for another's failure or ran out of time waiting, each that answered too
/// late or not at all. `complete`: the worker giving the account ran every step and wrote every frame (its "Done"
/// line is out), so whatever went wrong later happened after the run had ended, and is told so. Returns whether
/// every worker succeeded.
bool reportOutcomes(
    Output& output, const std::vector<Merix::OpenMpi::WorkerOutcome>& outcomes, double timeout, bool complete);

} // namespace MpiRun
