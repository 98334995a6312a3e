#include "account.h"

#include "output.h"

#include <algorithm>
#include <string>

namespace MpiRun {

using Merix::OpenMpi::WorkerOutcome;

namespace {

/// "worker 2", "workers 0 and 2", "workers 0, 2 and 3": the workers the account heard nothing from.
std::string silentWorkers(const std::vector<WorkerOutcome>& outcomes)
{
    std::vector<std::size_t> silent;
    for (std::size_t rank = 0; rank < outcomes.size(); ++rank)
        if (outcomes[rank].m_kind == WorkerOutcome::Kind::Silent)
            silent.push_back(rank);
    std::string text = silent.size() == 1 ? "worker" : "workers";
    for (std::size_t k = 0; k < silent.size(); ++k) {
        text += k == 0 ? " " : (k + 1 == silent.size() ? " and " : ", ");
        text += std::to_string(silent[k]);
    }
    return text;
}

} // namespace

bool anySilent(const std::vector<WorkerOutcome>& outcomes)
{
    return std::any_of(outcomes.begin(), outcomes.end(),
        [](const WorkerOutcome& outcome) { return outcome.m_kind == WorkerOutcome::Kind::Silent; });
}

bool reportOutcomes(Output& output, const std::vector<WorkerOutcome>& outcomes, double timeout)
{
    const auto workers = outcomes.size();
    // A worker that went silent explains the others' time-outs: those only waited for it.
    const bool silent = anySilent(outcomes);
    int failed = 0;
    bool succeeded = true;
    for (std::size_t rank = 0; rank < workers; ++rank) {
        const WorkerOutcome& outcome = outcomes[rank];
        switch (outcome.m_kind) {
        case WorkerOutcome::Kind::Succeeded:
            continue;
        case WorkerOutcome::Kind::Failed:
            output.tell("merix_mpi_run: worker %zu of %zu failed: %s\n", rank, workers, outcome.m_reason.c_str());
            ++failed;
            break;
        case WorkerOutcome::Kind::Stopped:
            // A worker whose wait ran out of time tells the others as a failure; with a silent worker it only
            // waited for that one, which the account names.
            if (silent && outcome.m_cause < workers
                && outcomes[outcome.m_cause].m_kind == WorkerOutcome::Kind::TimedOut)
                output.tell("merix_mpi_run: worker %zu of %zu stopped because worker %u stopped waiting for the "
                            "others: %s stopped answering.\n",
                    rank, workers, outcome.m_cause, silentWorkers(outcomes).c_str());
            else
                output.tell("merix_mpi_run: worker %zu of %zu stopped because worker %u failed.\n", rank, workers,
                    outcome.m_cause);
            break;
        case WorkerOutcome::Kind::TimedOut:
            output.tell("merix_mpi_run: worker %zu of %zu stopped waiting for the others: %s\n", rank, workers,
                outcome.m_reason.c_str());
            if (!silent)
                ++failed;
            break;
        case WorkerOutcome::Kind::Silent:
            output.tell(
                "merix_mpi_run: worker %zu of %zu stopped answering: no word from it within the time-out of %.0f s.\n",
                rank, workers, timeout);
            ++failed;
            break;
        }
        succeeded = false;
    }
    if (failed > 0)
        output.tell("merix_mpi_run: the run failed on %d of %zu worker(s).\n", failed, workers);
    return succeeded;
}

} // namespace MpiRun
