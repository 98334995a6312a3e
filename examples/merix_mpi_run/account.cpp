#include "account.h"

#include "output.h"

#include <algorithm>
#include <string>

namespace MpiRun {

using Merix::OpenMpi::WorkerOutcome;

namespace {

/// "worker 2", "workers 0 and 2", "workers 0, 2 and 3": the workers whose outcome is of `kind`; empty for none.
std::string workersOf(const std::vector<WorkerOutcome>& outcomes, WorkerOutcome::Kind kind)
{
    std::vector<std::size_t> listed;
    for (std::size_t rank = 0; rank < outcomes.size(); ++rank)
        if (outcomes[rank].m_kind == kind)
            listed.push_back(rank);
    if (listed.empty())
        return {};
    std::string text = listed.size() == 1 ? "worker" : "workers";
    for (std::size_t k = 0; k < listed.size(); ++k) {
        text += k == 0 ? " " : (k + 1 == listed.size() ? " and " : ", ");
        text += std::to_string(listed[k]);
    }
    return text;
}

/// What the workers that waited for the others waited for: "worker 2 stopped answering", "worker 1 did not answer
/// within the time-out", or both.
std::string missingWorkers(const std::vector<WorkerOutcome>& outcomes)
{
    const std::string silent = workersOf(outcomes, WorkerOutcome::Kind::Silent);
    const std::string late = workersOf(outcomes, WorkerOutcome::Kind::Late);
    std::string text;
    if (!silent.empty())
        text = silent + " stopped answering";
    if (!late.empty())
        text += (text.empty() ? "" : " and ") + late + " did not answer within the time-out";
    return text;
}

bool anyOf(const std::vector<WorkerOutcome>& outcomes, WorkerOutcome::Kind kind)
{
    return std::any_of(
        outcomes.begin(), outcomes.end(), [kind](const WorkerOutcome& outcome) { return outcome.m_kind == kind; });
}

/// Whether a worker was late: it found that the others gave up on it, or it stalled while another's wait ran out.
bool anyLate(const std::vector<WorkerOutcome>& outcomes)
{
    return anyOf(outcomes, WorkerOutcome::Kind::Late)
        || (anyOf(outcomes, WorkerOutcome::Kind::Stalled) && anyOf(outcomes, WorkerOutcome::Kind::TimedOut));
}

/// The line of a worker that did not come to the end of a complete run, as its relay says it of one stopped there.
void tellStoppedAfterRun(Output& output, std::size_t rank, std::size_t workers, double timeout)
{
    output.tell("merix_mpi_run: worker %zu of %zu stopped answering after its run had ended: it did not end within the "
                "time-out of %.0f s, and the job ends.\n",
        rank, workers, timeout);
}

} // namespace

bool anySilent(const std::vector<WorkerOutcome>& outcomes)
{
    return anyOf(outcomes, WorkerOutcome::Kind::Silent);
}

bool namesWorkerThatEndsTheJob(const std::vector<WorkerOutcome>& outcomes, bool complete)
{
    return anySilent(outcomes) || (complete && anyLate(outcomes));
}

bool reportOutcomes(Output& output, const std::vector<WorkerOutcome>& outcomes, double timeout, bool complete)
{
    const auto workers = outcomes.size();
    // A worker that went silent or answered too late explains the others' time-outs: those only waited for it.
    const bool missing = anySilent(outcomes) || anyLate(outcomes);
    // A worker that stalled is late only where a wait ran out of time; otherwise (the whole job stopped and continued)
    // it succeeded.
    const bool stalledLate = anyOf(outcomes, WorkerOutcome::Kind::TimedOut);
    int failed = 0;
    bool succeeded = true;
    for (std::size_t rank = 0; rank < workers; ++rank) {
        const WorkerOutcome& outcome = outcomes[rank];
        const WorkerOutcome::Kind causeKind
            = outcome.m_cause < workers ? outcomes[outcome.m_cause].m_kind : WorkerOutcome::Kind::Failed;
        switch (outcome.m_kind) {
        case WorkerOutcome::Kind::Succeeded:
            continue;
        case WorkerOutcome::Kind::Failed:
            output.tell("merix_mpi_run: worker %zu of %zu failed%s: %s\n", rank, workers,
                complete ? " after its run had ended" : "", outcome.m_reason.c_str());
            ++failed;
            break;
        case WorkerOutcome::Kind::Stopped:
            // After a complete run a worker that stopped for another's wait on a missing worker adds nothing: the
            // missing one's line tells the whole of it.
            if (complete && missing && causeKind == WorkerOutcome::Kind::TimedOut)
                continue;
            // A worker whose wait ran out of time tells the others as a failure; with a silent or late worker it
            // only waited for that one, which the account names.
            if (causeKind == WorkerOutcome::Kind::Late)
                output.tell("merix_mpi_run: worker %zu of %zu stopped because worker %u did not answer within the "
                            "time-out.\n",
                    rank, workers, outcome.m_cause);
            else if (missing && causeKind == WorkerOutcome::Kind::TimedOut)
                output.tell(
                    "merix_mpi_run: worker %zu of %zu stopped because worker %u stopped waiting for the others: %s.\n",
                    rank, workers, outcome.m_cause, missingWorkers(outcomes).c_str());
            else
                output.tell("merix_mpi_run: worker %zu of %zu stopped because worker %u failed.\n", rank, workers,
                    outcome.m_cause);
            break;
        case WorkerOutcome::Kind::TimedOut:
            // After a complete run (every frame and the record written) a wait that ran out of time on a missing
            // worker waited for one that stopped after the run, as the missing one's line says: a line of its own
            // would tell a second story of the same stop.
            if (complete && missing)
                continue;
            // The wait's own text names an inner step of the engine; the library's log keeps it.
            if (missing)
                output.tell("merix_mpi_run: worker %zu of %zu stopped waiting for the others: %s.\n", rank, workers,
                    missingWorkers(outcomes).c_str());
            else
                output.tell("merix_mpi_run: worker %zu of %zu stopped waiting for the others: no answer came within "
                            "the time-out of %.0f s.\n",
                    rank, workers, timeout);
            if (!missing)
                ++failed;
            break;
        case WorkerOutcome::Kind::Silent:
            // After a complete run, as the relay of a worker stopped in Open MPI's end says it.
            if (complete)
                tellStoppedAfterRun(output, rank, workers, timeout);
            else
                output.tell("merix_mpi_run: worker %zu of %zu stopped answering: no word from it within the time-out "
                            "of %.0f s.\n",
                    rank, workers, timeout);
            ++failed;
            break;
        case WorkerOutcome::Kind::Stalled:
            if (!stalledLate)
                continue;
            [[fallthrough]];
        case WorkerOutcome::Kind::Late:
            // After a complete run, as a worker that did not come to its end: the job ends for it.
            if (complete) {
                tellStoppedAfterRun(output, rank, workers, timeout);
                ++failed;
                break;
            }
            output.tell("merix_mpi_run: worker %zu of %zu did not answer within the time-out of %.0f s (it was paused "
                        "or too slow), and the others stopped waiting for it.\n",
                rank, workers, timeout);
            ++failed;
            break;
        }
        succeeded = false;
    }
    // Every frame of a complete run is written: what went wrong after it is no failure of the run.
    if (failed > 0 && !complete)
        output.tell("merix_mpi_run: the run failed on %d of %zu worker(s).\n", failed, workers);
    return succeeded;
}

} // namespace MpiRun
