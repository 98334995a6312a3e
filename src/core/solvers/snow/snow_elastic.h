#pragma once

// The snow's implicit elastic solve: the peer solver that owns a Krylov solver over the snow's particles and the
// "cauchy_accel" column, the phases of one solve over all snow solvers of a step (preconditioner, initial guess,
// stress guess, right-hand side, Krylov iterations, statistics, the Cauchy acceleration and the boundary
// pressure), the matrix-free operator (a stress pass, then the per-particle product) and the graph step.
//
// The system, per particle i of the elastic system: ρ0·x_i − dt·f_i(σ(x)) = ρ0·(a_i − g_i) + f_i(σ_guess), where
// σ(y) is the stress of the strain increment that the velocity gradient of y makes over dt, σ_guess the stress
// predicted from the initial guess g and f the stress divergence.

#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/krylov/multiphase_bicgstab_solver.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/krylov/system_export.h"
#include "core/solvers/snow/snow.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Merix::Core {

/// The velocity source of the operator's stress pass: the vector `Selector` names in each snow solver's peer of
/// type `Peer`, taken as the acceleration itself (no velocity added).
template <class Peer, class Selector>
struct PeerTrialVector
{ };

namespace SnowOperators {

template <class Peer, class Selector>
struct Trial<PeerTrialVector<Peer, Selector>>
{
    /// The trial vector of the solver of `c`; null when that solver has no peer of the type.
    static const vec3f* vector(const SnowColumns& c)
    {
        const Peer* peer = Peer::peerOf(*c.solver);
        return peer ? Selector {}(peer->linearSolver()).data() : nullptr;
    }
    static bool available(const SnowColumns& c) { return vector(c) != nullptr; }
    static vec3f at(const SnowColumns& c, std::size_t i, float) { return vector(c)[i]; }
    static vec3s lanes(const SnowColumns& c, const std::uint32_t (&j)[4], simd_float4)
    {
        return PressureLanes::gatherVec(vector(c), j);
    }
};

} // namespace SnowOperators

/// A snow solver's elastic peer over `LinearSolver`: owns the solver named "snow" and the column "cauchy_accel",
/// whose handle the snow solver holds while the peer exists.
template <class LinearSolver>
class ElasticPeerSolver : public SnowLinearSolverData
{
public:
    using Queues = std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>;
    static constexpr bool kIsCg = std::is_same_v<LinearSolver, MultiphaseCgSolver<Math::vec3f, SnowLinearSolverData>>;

    explicit ElasticPeerSolver(SnowSolver* snow)
        : SnowLinearSolverData(snow)
    {
        m_linearSolver = std::make_unique<LinearSolver>(snow, this, "snow", ParallelUtils::ScheduleHints::dynamic(64));
        snow->particleColumns().addUniqueBuffer<Math::vec3f>(
            "cauchy_accel", false, &m_solution, Math::vec3f(0.0f, 0.0f, 0.0f));
        snow->m_cauchyAccel = &m_solution;
    }
    ~ElasticPeerSolver() override
    {
        if (m_solution.buffer())
            m_snowSolver->particleColumns().releaseBuffer(m_solution.buffer());
        if (m_snowSolver->m_cauchyAccel == &m_solution)
            m_snowSolver->m_cauchyAccel = nullptr;
        m_linearSolver.reset();
    }

    /// The peer slot of this solver type in `snow`.
    static std::unique_ptr<SnowLinearSolverData>& slot(SnowSolver& snow)
    {
        if constexpr (kIsCg)
            return snow.m_cgPeer;
        else
            return snow.m_bicgstabPeer;
    }
    /// The peer of this type of `snow`; null when it has none.
    static const ElasticPeerSolver* peerOf(const SnowSolver& snow)
    {
        return static_cast<const ElasticPeerSolver*>(kIsCg ? snow.m_cgPeer.get() : snow.m_bicgstabPeer.get());
    }

    LinearSolver* linearSolver() const { return m_linearSolver.get(); }

    /// Whether any snow solver of the last solve exports its system.
    static inline bool anyWriteAbtoCSV = false;

    // Callbacks of the Krylov solvers.
    static bool isMember(const SnowLinearSolverData* d, std::size_t i)
    {
        return d->m_snowSolver->isParticlePartOfElasticSystem(i);
    }
    static Math::vec3f precondition(const SnowLinearSolverData* d, std::size_t i, const Math::vec3f& r)
    {
        SnowSolver& snow = *d->m_snowSolver;
        if (!snow.usePreconditioner())
            return r;
        const Math::vec3f m = snow.invDiagA()[i];
        return Math::vec3f(r[0] * m[0], r[1] * m[1], r[2] * m[2]);
    }
    /// b_i = float(ρ0·(a_i − g_i)) + f_i of the stored stress guess.
    static Math::vec3f rightHandSide(const SnowLinearSolverData* d, std::size_t i)
    {
        SnowSolver& snow = *d->m_snowSolver;
        const double rho = snow.restDensity();
        const Math::vec3f a = snow.accelerations()[i];
        const Math::vec3f g = snow.initialGuess()[i];
        const Math::vec3f f = snow.computeCauchyForceDensity(i);
        Math::vec3f b;
        for (int c = 0; c < 3; ++c)
            b[c] = static_cast<float>(static_cast<double>(a[c] - g[c]) * rho) + f[c];
        return b;
    }
    /// (A·y)_i = float(y_i·ρ0) − float(f_i·dt), f the divergence of the stress of the preceding stress pass.
    template <class Selector>
    static Math::vec3f computeElasticAp(const SnowLinearSolverData* d, std::size_t i, const Selector& selector, double dt)
    {
        const auto* peer = static_cast<const ElasticPeerSolver*>(d);
        const SnowSolver& snow = *d->m_snowSolver;
        const double rho = snow.restDensity();
        const Math::vec3f y = selector(peer->linearSolver())[i];
        const Math::vec3f f = snow.computeCauchyForceDensity(i);
        Math::vec3f out;
        for (int c = 0; c < 3; ++c)
            out[c] = static_cast<float>(static_cast<double>(y[c]) * rho)
                - static_cast<float>(static_cast<double>(f[c]) * dt);
        return out;
    }
    /// Records the first iteration's errors, then tests the error scaled by dt/ρ0 against the tolerance.
    static bool converged(const SnowLinearSolverData* d, const IterativeSolver<double>::Error& error, double dt)
    {
        SnowSolver& snow = *d->m_snowSolver;
        if (static_cast<const ElasticPeerSolver*>(d)->linearSolver()->m_iterations == 1) {
            snow.m_firstIterationAverageError = error.avgResidual;
            snow.m_firstIterationMaximumError = error.maxResidual;
        }
        const double scale = dt / snow.restDensity();
        const double tolerance = snow.elasticTolerance();
        switch (snow.elasticStoppingCriterion()) {
        case IterativeSolverProperties::AvgResidual:
            return tolerance > scale * error.avgResidual;
        case IterativeSolverProperties::MaxResidual:
            return tolerance > scale * error.maxResidual;
        }
        return true;
    }

    /// The stress pass of the operator: "cauchy_stress" of every snow solver of `peers` for the trial vector that
    /// `selector` names, run before returning; `queues` is emptied first and keeps the lists until next emptied.
    template <class Selector>
    static void cacheTrialStress(Queues& queues, const std::vector<ElasticPeerSolver*>& peers,
        ParticleWorldState& state, double dt, const Selector&)
    {
        using Source = PeerTrialVector<ElasticPeerSolver, Selector>;
        queues.clear();
        for (ElasticPeerSolver* peer : peers) {
            SnowSolver* snow = peer->m_snowSolver;
            auto list = std::make_unique<ParallelUtils::OpList<>>(Krylov::simulationThreads(*snow));
            const std::string& trial = Krylov::columnName(Selector {}(peer->linearSolver()));
            const std::uint8_t* flags = snow->particleStates();
            snow->mapSimulationParticles(
                state, { snow->cauchyStress().buffer()->name() }, { ParticleSolver::fluidNeighborDependency(trial, 1) },
                list,
                [snow, flags, dt](std::size_t i) {
                    if (SnowSolver::isPassive(flags[i]))
                        return;
                    const SnowSolver::matrix33f l
                        = snow->computeVelocityGradient(i, true, Source {}, static_cast<float>(dt));
                    const SnowSolver::matrix33f f = snow->elasticDefGrad()[i];
                    const SnowSolver::matrix33f strain
                        = snow->computeDeltaStrain(snow->computeDeltaElasticDeformationGradient(dt, l, f));
                    snow->cauchyStress()[i] = snow->computeCauchyStress(strain, snow->plasticDefGradDet()[i]);
                },
                ParallelUtils::ScheduleHints::dynamic(64));
            queues.push_back(std::move(list));
        }
        ParallelUtils::mergedExecution(queues);
    }

    /// The Jacobi preconditioner's list: "inv_diag_A" of every particle from the system's diagonal at the step's
    /// time step; empty (the column keeps its values) without `usePreconditioner`.
    std::unique_ptr<ParallelUtils::AbstractQueue> computePreconditioner(ParticleWorldState& state)
    {
        auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
        SnowSolver* snow = m_snowSolver;
        if (!snow->usePreconditioner())
            return list;
        if (snow->getNumParticles() > 0)
            snow->updateSnowNeighborTable();
        Math::vec3f* inverse = snow->invDiagA().data();
        const auto dt = static_cast<float>(state.m_timestep);
        // The neighbours' F_E, J_p and K as well as their positions: the per-step caches change J_p and K after the
        // last exchange, and a border particle would otherwise read its remote neighbours' values of the step before
        // (of the first step: none at all).
        snow->mapSimulationParticles(
            state, { snow->invDiagA().buffer()->name() },
            { ParticleSolver::fluidNeighborDependency("Position", 1),
                ParticleSolver::fluidNeighborDependency(snow->elasticDefGrad().buffer()->name(), 1),
                ParticleSolver::fluidNeighborDependency(snow->plasticDefGradDet().buffer()->name(), 1),
                ParticleSolver::fluidNeighborDependency(snow->kernelCorrection().buffer()->name(), 1) },
            list, [snow, inverse, dt](std::size_t i) { inverse[i] = snow->computeInverseDiagonal(i, dt); },
            ParallelUtils::ScheduleHints::dynamic(64));
        return list;
    }

    /// The start value of every particle's solve in "initial guess". The policy of each snow solver: damped (the
    /// known acceleration plus half the last solution) when its previous solve needed fewer than 1.5 iterations,
    /// else greedy (the candidate of least energy after one step); all workers run the greedy one only if every
    /// worker wants it. Particles outside the system start from their known acceleration.
    static void initialGuessChooser(ParticleWorldState& state, const std::vector<ElasticPeerSolver*>& peers)
    {
        for (ElasticPeerSolver* peer : peers) {
            SnowSolver& snow = *peer->m_snowSolver;
            snow.m_runGreedyGuess = !snow.previousElasticSolveWasShort();
        }
        MPI::World& world = *MPI::World::Instance();
        if (world.implementation().supportsDistributedComputation() && !peers.empty()) {
            // One AND over the workers of all flags at once, 64 solvers to a word, and one wait: every worker
            // issues the same collectives whatever its own flags are.
            std::vector<std::uint64_t> mine((peers.size() + 63) / 64, 0);
            for (std::size_t k = 0; k < peers.size(); ++k)
                if (peers[k]->m_snowSolver->m_runGreedyGuess)
                    mine[k / 64] |= std::uint64_t { 1 } << (k % 64);
            std::vector<std::uint64_t> all(mine.size(), 0);
            for (std::size_t w = 0; w < mine.size(); ++w)
                world.queueReduceGlobally(
                    mine[w], all[w], [](std::uint64_t a, std::uint64_t b) -> std::uint64_t { return a & b; });
            world.waitForMessages("Synchronize run initial guess.");
            for (std::size_t k = 0; k < peers.size(); ++k)
                peers[k]->m_snowSolver->m_runGreedyGuess = ((all[k / 64] >> (k % 64)) & 1u) != 0;
        }

        Queues queues;
        for (ElasticPeerSolver* peer : peers)
            if (peer->m_snowSolver->m_runGreedyGuess)
                queues.push_back(peer->m_snowSolver->computeGreedyGuess(state));
        ParallelUtils::mergedExecution(queues);
        queues.clear();

        for (ElasticPeerSolver* peer : peers) {
            SnowSolver* snow = peer->m_snowSolver;
            auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
            Math::vec3f* guesses = snow->initialGuess().data();
            const Math::vec3f* accelerations = snow->accelerations().data();
            const Math::vec3f* greedy = peer->m_solution.data();
            const bool runGreedy = snow->m_runGreedyGuess;
            snow->mapSimulationParticles(
                state, { snow->initialGuess().buffer()->name() }, {}, list,
                [snow, guesses, accelerations, greedy, runGreedy](std::size_t i) {
                    const Math::vec3f a = accelerations[i];
                    if (!snow->isParticlePartOfElasticSystem(i)) {
                        guesses[i] = a;
                        return;
                    }
                    if (runGreedy) {
                        guesses[i] = greedy[i];
                        return;
                    }
                    guesses[i] = snow->accelerationFactory(i, SnowSolver::VelocityComputer::DampedLastSolution {});
                },
                ParallelUtils::ScheduleHints {});
            queues.push_back(std::move(list));
        }
        ParallelUtils::mergedExecution(queues);
    }

    /// "cauchy_accel" = 0 at every particle.
    std::unique_ptr<ParallelUtils::AbstractQueue> prepareBuffers(ParticleWorldState& state)
    {
        auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
        Math::vec3f* x = m_solution.data();
        m_snowSolver->mapSimulationParticles(
            state, { m_solution.buffer()->name() }, {}, list,
            [x](std::size_t i) { x[i] = Math::vec3f(0.0f, 0.0f, 0.0f); }, ParallelUtils::ScheduleHints {});
        return list;
    }

    /// The first linear solver's limits from its snow solver, the first-iteration errors cleared, b and the start
    /// vectors of every linear solver, and the time of it all as "Compute RHS for All Solvers".
    static void prepareSystem(ParticleWorldState& state, const std::vector<ElasticPeerSolver*>& peers)
    {
        if (peers.empty())
            return;
        const auto start = std::chrono::system_clock::now();
        SnowSolver& first = *peers.front()->m_snowSolver;
        LinearSolver* lead = peers.front()->linearSolver();
        lead->m_minIterations = static_cast<std::uint32_t>(first.elasticMinIterations());
        lead->m_maxIterations = static_cast<std::uint32_t>(first.elasticMaxIterations());
        std::vector<LinearSolver*> solvers;
        for (ElasticPeerSolver* peer : peers) {
            peer->m_snowSolver->m_firstIterationAverageError = 0.0;
            peer->m_snowSolver->m_firstIterationMaximumError = 0.0;
            solvers.push_back(peer->linearSolver());
        }
        const std::vector<NeighborDataDependency> dependencies {
            ParticleSolver::fluidNeighborDependency(first.cauchyStress().buffer()->name(), 1),
            ParticleSolver::fluidNeighborDependency(first.kernelCorrection().buffer()->name(), 1)
        };
        if (anyWriteAbtoCSV)
            AComputer<LinearSolver, Math::vec3f, SnowLinearSolverData>::prepare(
                state, dependencies, solvers, rightHandSide, isMember);
        LinearSolver::prepare(state, dependencies, solvers, rightHandSide, isMember, precondition);
        const double elapsed = PreciseTimer::getTimeSince(start);
        for (ElasticPeerSolver* peer : peers)
            peer->m_snowSolver->logElasticStatistic(SnowSolver::kRhsTime, elapsed);
    }

    /// Whether the solve of `peer` diverged: its first-iteration errors (scaled by dt/ρ0) are not finite, its final
    /// error of the stopping criterion is above both them and the tolerance, or that error is not finite (a NaN
    /// would fail no comparison and carry NaN accelerations into the positions). Never with `None`.
    static bool failed(const ElasticPeerSolver& peer, double dt)
    {
        const SnowSolver& snow = *peer.m_snowSolver;
        if (snow.fallBackOption() == SnowSolver::None)
            return false;
        const double k = dt / snow.restDensity();
        const double average = k * snow.m_firstIterationAverageError;
        const double maximum = k * snow.m_firstIterationMaximumError;
        if (!std::isfinite(average) || !std::isfinite(maximum))
            return true;
        const IterativeSolver<double>::Error& error = peer.linearSolver()->m_error;
        const double tolerance = snow.elasticTolerance();
        switch (snow.elasticStoppingCriterion()) {
        case IterativeSolverProperties::AvgResidual: {
            const double e = k * error.avgResidual;
            return !std::isfinite(e) || (e > average && e > tolerance);
        }
        case IterativeSolverProperties::MaxResidual: {
            const double e = k * error.maxResidual;
            return !std::isfinite(e) || (e > maximum && e > tolerance);
        }
        }
        return false;
    }

    /// The divergence check after a solve: each failed solver's "cauchy_accel" becomes zero (`Ignore`) or the
    /// explicit acceleration of freshly cached stresses of the known velocities (`Explicit`), its "initial guess"
    /// zero, over all its particles; "nr. of fall backs performed" is logged for every solver.
    static void checkForFallback(ParticleWorldState& state, const std::vector<ElasticPeerSolver*>& peers)
    {
        const double dt = state.m_timestep;
        std::vector<ElasticPeerSolver*> failures;
        for (ElasticPeerSolver* peer : peers)
            if (failed(*peer, dt))
                failures.push_back(peer);
        const auto fellBack = [&failures](const ElasticPeerSolver* peer) {
            return std::find(failures.begin(), failures.end(), peer) != failures.end();
        };

        Queues queues;
        for (ElasticPeerSolver* peer : failures)
            if (peer->m_snowSolver->fallBackOption() == SnowSolver::Explicit)
                queues.push_back(
                    peer->m_snowSolver->template cacheStressGuess<SnowSolver::VelocityComputer::Known>(state));
        ParallelUtils::mergedExecution(queues);
        queues.clear();

        for (ElasticPeerSolver* peer : peers) {
            const bool fell = fellBack(peer);
            peer->updateFallbackStats(fell);
            if (fell)
                queues.push_back(peer->fallBack(state));
        }
        ParallelUtils::mergedExecution(queues);
    }

    /// Logs the count of fall-backs the history holds at the scene's time, plus one when this solver fell back.
    void updateFallbackStats(bool fellBack) const
    {
        const float previous = m_snowSolver->recordedFallbacks();
        m_snowSolver->logElasticStatistic(SnowSolver::kFallbacks, fellBack ? previous + 1.0f : previous);
    }

    /// "Iterations", "Velocity Error" (average and maximum) and the first-iteration errors, the errors as velocities
    /// (times dt/ρ0).
    void updateGeneralSolverStats(double dt)
    {
        SnowSolver& snow = *m_snowSolver;
        const double f = dt / snow.restDensity();
        snow.logElasticStatistic(SnowSolver::kIterations, static_cast<double>(m_linearSolver->m_iterations));
        snow.logElasticStatistic(SnowSolver::kVelocityErrorAverage, m_linearSolver->m_error.avgResidual * f);
        snow.logElasticStatistic(SnowSolver::kVelocityErrorMaximum, f * m_linearSolver->m_error.maxResidual);
        snow.logElasticStatistic(SnowSolver::kFirstIterationAverageError, f * snow.m_firstIterationAverageError);
        snow.logElasticStatistic(SnowSolver::kFirstIterationMaximumError, f * snow.m_firstIterationMaximumError);
    }

    /// One elastic solve over the listed solvers; creates the missing peers first. In a distributed run only the
    /// worker objects are solved.
    static void solve(ParticleWorldState& state, const std::vector<SnowSolver*>& solvers, double dt)
    {
        const bool distributed = MPI::World::Instance()->implementation().supportsDistributedComputation();
        std::vector<ElasticPeerSolver*> peers;
        for (SnowSolver* snow : solvers) {
            std::unique_ptr<SnowLinearSolverData>& peer = slot(*snow);
            if (!peer)
                peer = std::make_unique<ElasticPeerSolver>(snow);
            if (!distributed || snow->isMpiWorkerObject())
                peers.push_back(static_cast<ElasticPeerSolver*>(peer.get()));
        }
        if (peers.empty())
            return;
        std::vector<LinearSolver*> linear;
        for (ElasticPeerSolver* peer : peers) {
            LinearSolver* l = peer->linearSolver();
            l->m_iterations = 0;
            l->m_error = {};
            linear.push_back(l);
        }

        Queues queues;
        auto start = std::chrono::system_clock::now();
        for (ElasticPeerSolver* peer : peers)
            queues.push_back(peer->computePreconditioner(state));
        ParallelUtils::mergedExecution(queues);
        const double preconditionerTime = PreciseTimer::getTimeSince(start);
        anyWriteAbtoCSV = false;
        for (ElasticPeerSolver* peer : peers) {
            peer->m_snowSolver->logElasticStatistic(SnowSolver::kPreconditionerTime, preconditionerTime);
            anyWriteAbtoCSV = anyWriteAbtoCSV || peer->m_snowSolver->writeAbtoCSV();
        }

        const std::vector<NeighborDataDependency> dependencies { ParticleSolver::fluidNeighborDependency(
            peers.front()->m_snowSolver->cauchyStress().buffer()->name(), 1) };
        const auto applyA = [&dt](const SnowLinearSolverData* d, std::size_t i, const auto& selector) {
            return computeElasticAp(d, i, selector, dt);
        };
        const auto solution = [](SnowLinearSolverData* d) -> BufferSet::TypedBufferRef<Math::vec3f>& {
            return d->m_solution;
        };
        const auto isConverged = [&dt](const SnowLinearSolverData* d, const IterativeSolver<double>::Error& error) {
            return converged(d, error, dt);
        };
        const auto stressPass = [&queues, &peers, &state, &dt](
                                    const auto& selector) { cacheTrialStress(queues, peers, state, dt, selector); };
        const auto membership = [](const SnowLinearSolverData* d, std::size_t i) { return isMember(d, i); };
        const auto preconditioning = [](const SnowLinearSolverData* d, std::size_t i, const Math::vec3f& r) {
            return precondition(d, i, r);
        };
        if (anyWriteAbtoCSV)
            AComputer<LinearSolver, Math::vec3f, SnowLinearSolverData>::solve(state, dependencies, linear, applyA,
                solution, isConverged, membership, stressPass, preconditioning);

        start = std::chrono::system_clock::now();
        initialGuessChooser(state, peers);
        const double guessTime = PreciseTimer::getTimeSince(start);
        for (ElasticPeerSolver* peer : peers)
            peer->m_snowSolver->logElasticStatistic(SnowSolver::kInitialGuessTime, guessTime);

        queues.clear();
        for (ElasticPeerSolver* peer : peers)
            queues.push_back(peer->prepareBuffers(state));
        ParallelUtils::mergedExecution(queues);
        queues.clear();
        for (ElasticPeerSolver* peer : peers)
            queues.push_back(
                peer->m_snowSolver->template cacheStressGuess<SnowSolver::VelocityComputer::InitialGuess>(state));
        ParallelUtils::mergedExecution(queues);
        reportSolversWithoutPeers(peers);

        prepareSystem(state, peers);

        start = std::chrono::system_clock::now();
        if (linear.front()->m_maxIterations > linear.front()->m_iterations)
            while (LinearSolver::solverIteration(state, dependencies, linear, applyA, solution, isConverged,
                membership, stressPass, preconditioning)) { }
        const double solveTime = PreciseTimer::getTimeSince(start);
        for (ElasticPeerSolver* peer : peers)
            peer->m_snowSolver->logElasticStatistic(SnowSolver::kSolveTime, solveTime);

        checkForFallback(state, peers);

        queues.clear();
        for (ElasticPeerSolver* peer : peers) {
            peer->updateGeneralSolverStats(dt);
            if (peer->m_snowSolver->applyCauchy())
                queues.push_back(peer->m_snowSolver->applyCauchyAcceleration(state, peer->m_solution));
        }
        ParallelUtils::mergedExecution(queues);
        queues.clear();
        for (ElasticPeerSolver* peer : peers)
            queues.push_back(peer->m_snowSolver->updateBoundaryPressures(state, dt));
        ParallelUtils::mergedExecution(queues);
    }

private:
    /// The fall-back loop of this solver's option over all its particles.
    std::unique_ptr<ParallelUtils::AbstractQueue> fallBack(ParticleWorldState& state)
    {
        auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
        SnowSolver* snow = m_snowSolver;
        Math::vec3f* solution = m_solution.data();
        Math::vec3f* guesses = snow->initialGuess().data();
        const std::vector<std::string> written { m_solution.buffer()->name(), snow->initialGuess().buffer()->name() };
        const Math::vec3f zero(0.0f, 0.0f, 0.0f);
        if (snow->fallBackOption() == SnowSolver::Ignore) {
            snow->mapSimulationParticles(
                state, written, {}, list,
                [solution, guesses, zero](std::size_t i) {
                    solution[i] = zero;
                    guesses[i] = zero;
                },
                ParallelUtils::ScheduleHints {});
            return list;
        }
        const auto c = static_cast<float>(1.0 / snow->restDensity());
        snow->mapSimulationParticles(
            state, written,
            { ParticleSolver::fluidNeighborDependency(snow->cauchyStress().buffer()->name(), 1),
                ParticleSolver::fluidNeighborDependency(snow->kernelCorrection().buffer()->name(), 1) },
            list,
            [snow, solution, guesses, zero, c](std::size_t i) {
                const Math::vec3f f = snow->computeCauchyForceDensity(i);
                solution[i] = Math::vec3f(-(f[0] * c), -(f[1] * c), -(f[2] * c));
                guesses[i] = zero;
            },
            ParallelUtils::ScheduleHints::dynamic(64));
        return list;
    }

    /// One critical message per solve for each neighbouring snow solver without a peer of this type: its
    /// particles add nothing to the velocity gradients of the solve.
    static void reportSolversWithoutPeers(const std::vector<ElasticPeerSolver*>& peers)
    {
        std::vector<const SnowSolver*> reported;
        for (ElasticPeerSolver* peer : peers) {
            const SnowNeighborTable* table = peer->m_snowSolver->neighborTable();
            if (!table)
                continue;
            for (const SnowColumns& columns : table->peers) {
                const SnowSolver* other = columns.solver;
                if (!other || peerOf(*other) || std::find(reported.begin(), reported.end(), other) != reported.end())
                    continue;
                reported.push_back(other);
                logCritical(other->objectName().toStdString()
                    + ": a neighbouring snow solver outside the elastic solve of "
                    + peer->m_snowSolver->objectName().toStdString() + "; its particles add nothing to it.");
            }
        }
    }

    std::unique_ptr<LinearSolver> m_linearSolver;
};

using SnowCgPeer = ElasticPeerSolver<MultiphaseCgSolver<Math::vec3f, SnowLinearSolverData>>;
using SnowBicgstabPeer = ElasticPeerSolver<MultiphaseBicgstabSolver<Math::vec3f, SnowLinearSolverData>>;

/// "SnowSolver: Solve Elastic Deformations": one elastic solve over all listed snow solvers.
template <class Peer>
class ElasticSnowSolverStep : public CompositeGenericStep<SnowSolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override { Peer::solve(state, m_instances, state.m_timestep); }
};

} // namespace Merix::Core
