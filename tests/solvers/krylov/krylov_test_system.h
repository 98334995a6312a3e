#pragma once

// A dense linear system spread over the particles of several test solvers (phases), solved through the Krylov
// templates with the owners' contract, and solved again densely by Eigen for the reference.

#include "core/buffers/buffer_set.h"
#include "core/solver_components/iterative_solver_properties.h"
#include "core/solvers/krylov/krylov_support.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/vec.h"

#include "solvers/test_particle_solver.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Merix::Test {

/// Nothing more in a phase than the system needs.
struct KrylovPhaseBase
{ };

/// Row i of the matrix acts on every component of every particle: degree of freedom C·(global particle) + component,
/// C being the number of components of T. Phases follow each other in the global particle numbering. A phase is the
/// data object of its Krylov object and derives from `PhaseBase`.
template <class T, template <class, class> class SolverTemplate, class PhaseBase = KrylovPhaseBase>
class DenseKrylovSystem
{
public:
    struct Phase;
    using Solver = SolverTemplate<T, Phase>;
    using Error = Core::IterativeSolver<double>::Error;
    static constexpr int kComponents = Core::Krylov::Value<T>::kComponents;

    /// One coupled solver: its particles, solution column, particle filter, settings and Krylov object.
    struct Phase : PhaseBase
    {
        DenseKrylovSystem* system = nullptr;
        std::size_t offset = 0;
        std::unique_ptr<TestParticleSolver> ownedOwner;
        Core::ParticleSolver* owner = nullptr;
        Core::BufferSet::TypedBufferRef<T> x;
        std::vector<char> valid;
        std::unique_ptr<Core::IterativeSolverProperties> settings;
        std::unique_ptr<Solver> solver;
    };

    /// Phases of test solvers of the given particle counts, all particles unscripted and in the system, x = 0; the
    /// Krylov objects are named "test".
    DenseKrylovSystem(const std::vector<std::size_t>& counts, Eigen::MatrixXd a, Eigen::VectorXd b)
        : DenseKrylovSystem(makeOwners(counts), {}, counts, std::move(a), std::move(b))
    { }
    /// Phases on the given solvers, which get the given particle counts.
    DenseKrylovSystem(const std::vector<Core::ParticleSolver*>& owners, const std::vector<std::size_t>& counts,
        Eigen::MatrixXd a, Eigen::VectorXd b)
        : DenseKrylovSystem({}, owners, counts, std::move(a), std::move(b))
    { }

    Phase& phase(std::size_t k) { return *m_phases[k]; }
    std::size_t numPhases() const { return m_phases.size(); }
    std::vector<Solver*> solvers() const
    {
        std::vector<Solver*> all;
        for (const auto& phase : m_phases)
            all.push_back(phase->solver.get());
        return all;
    }
    void setJacobiPreconditioner(bool on) { m_jacobi = on; }

    static float component(const T& value, int c)
    {
        if constexpr (kComponents == 1)
            return c == 0 ? value : 0.0f;
        else
            return value[c];
    }
    static T filled(float v)
    {
        if constexpr (kComponents == 1)
            return v;
        else
            return T::filled(v);
    }
    static void setComponent(T& value, int c, float v)
    {
        if constexpr (kComponents == 1)
            value = v;
        else
            value[c] = v;
    }

    /// Row i of phase d applied to the vector that get(phase, j) yields, in double, rounded per component.
    template <class Get>
    T product(const Phase& d, std::size_t i, const Get& get) const
    {
        T result {};
        for (int c = 0; c < kComponents; ++c) {
            const Eigen::Index row = static_cast<Eigen::Index>(kComponents * (d.offset + i) + c);
            double sum = 0.0;
            for (const auto& other : m_phases)
                for (std::size_t j = 0; j < other->valid.size(); ++j) {
                    const T v = get(*other, j);
                    for (int c2 = 0; c2 < kComponents; ++c2)
                        sum += m_a(row, static_cast<Eigen::Index>(kComponents * (other->offset + j) + c2))
                            * component(v, c2);
                }
            setComponent(result, c, static_cast<float>(sum));
        }
        return result;
    }

    // The callbacks of a solve.
    auto initialResidual() const
    {
        return [](Phase* d, std::size_t i) {
            const T ax = d->system->product(*d, i, [](const Phase& p, std::size_t j) { return p.x[j]; });
            T r {};
            for (int c = 0; c < kComponents; ++c)
                setComponent(r, c,
                    static_cast<float>(d->system->m_b(static_cast<Eigen::Index>(kComponents * (d->offset + i) + c))
                        - component(ax, c)));
            return r;
        };
    }
    static auto isValid()
    {
        return [](const Phase* d, std::size_t i) { return d->valid[i] != 0; };
    }
    auto precondition() const
    {
        return [](const Phase* d, std::size_t i, const T& r) {
            if (!d->system->m_jacobi)
                return r;
            T z {};
            for (int c = 0; c < kComponents; ++c) {
                const auto dof = static_cast<Eigen::Index>(kComponents * (d->offset + i) + c);
                setComponent(z, c, static_cast<float>(component(r, c) / d->system->m_a(dof, dof)));
            }
            return z;
        };
    }
    static auto applyA()
    {
        return [](Phase* d, std::size_t i, const auto& selector) {
            return d->system->product(
                *d, i, [&selector](const Phase& p, std::size_t j) { return selector(p.solver.get())[j]; });
        };
    }
    static auto solution()
    {
        return [](Phase* d) -> Core::BufferSet::TypedBufferRef<T>& { return d->x; };
    }
    static auto converged()
    {
        return [](const Phase* d, const Error& error) { return d->settings->isConverged(error); };
    }

    /// The owners' contract: limits from each phase's settings, one prepare, then iterations while the first
    /// object is below its maximum and the last call asked for more. Returns the answers of the iterations.
    std::vector<bool> solve(Core::ParticleWorldState& state, const std::vector<Core::NeighborDataDependency>& deps = {})
    {
        for (const auto& phase : m_phases)
            phase->settings->applyIterationLimits(*phase->solver);
        const std::vector<Solver*> all = solvers();
        Solver::prepare(state, deps, all, initialResidual(), isValid(), precondition());
        std::vector<bool> answers;
        bool again = all.front()->m_iterations < all.front()->m_maxIterations;
        while (again && answers.size() < 10000) {
            again = iterate(state, deps);
            answers.push_back(again);
        }
        return answers;
    }
    bool iterate(Core::ParticleWorldState& state, const std::vector<Core::NeighborDataDependency>& deps = {})
    {
        return Solver::solverIteration(state, deps, solvers(), applyA(), solution(), converged(), isValid(),
            Core::NoProductPreparation {}, precondition());
    }

    /// The solution columns of all phases as one vector of degrees of freedom.
    Eigen::VectorXd solutionVector() const
    {
        Eigen::VectorXd all(m_b.size());
        for (const auto& phase : m_phases)
            for (std::size_t j = 0; j < phase->valid.size(); ++j)
                for (int c = 0; c < kComponents; ++c)
                    all(static_cast<Eigen::Index>(kComponents * (phase->offset + j) + c)) = component(phase->x[j], c);
        return all;
    }

    /// The dense solution with the particles outside the system held at their present x.
    Eigen::VectorXd referenceSolution() const
    {
        const Eigen::VectorXd x0 = solutionVector();
        std::vector<Eigen::Index> inside;
        for (const auto& phase : m_phases)
            for (std::size_t j = 0; j < phase->valid.size(); ++j)
                if (phase->valid[j])
                    for (int c = 0; c < kComponents; ++c)
                        inside.push_back(static_cast<Eigen::Index>(kComponents * (phase->offset + j) + c));
        const auto n = static_cast<Eigen::Index>(inside.size());
        Eigen::MatrixXd a(n, n);
        Eigen::VectorXd rhs(n);
        for (Eigen::Index r = 0; r < n; ++r) {
            rhs(r) = m_b(inside[r]);
            for (Eigen::Index col = 0; col < x0.size(); ++col)
                if (std::find(inside.begin(), inside.end(), col) == inside.end())
                    rhs(r) -= m_a(inside[r], col) * x0(col);
            for (Eigen::Index c = 0; c < n; ++c)
                a(r, c) = m_a(inside[r], inside[c]);
        }
        const Eigen::VectorXd solved = a.partialPivLu().solve(rhs);
        Eigen::VectorXd result = x0;
        for (Eigen::Index r = 0; r < n; ++r)
            result(inside[r]) = solved(r);
        return result;
    }

    Eigen::MatrixXd m_a;
    Eigen::VectorXd m_b;

private:
    static std::vector<std::unique_ptr<TestParticleSolver>> makeOwners(const std::vector<std::size_t>& counts)
    {
        std::vector<std::unique_ptr<TestParticleSolver>> owners;
        for (std::size_t k = 0; k < counts.size(); ++k)
            owners.push_back(std::make_unique<TestParticleSolver>());
        return owners;
    }

    DenseKrylovSystem(std::vector<std::unique_ptr<TestParticleSolver>> ownedOwners,
        const std::vector<Core::ParticleSolver*>& owners, const std::vector<std::size_t>& counts, Eigen::MatrixXd a,
        Eigen::VectorXd b)
        : m_a(std::move(a))
        , m_b(std::move(b))
    {
        std::size_t offset = 0;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            auto phase = std::make_unique<Phase>();
            phase->system = this;
            phase->offset = offset;
            if (ownedOwners.empty()) {
                phase->owner = owners[k];
            } else {
                phase->ownedOwner = std::move(ownedOwners[k]);
                phase->owner = phase->ownedOwner.get();
            }
            Core::ParticleSolver& owner = *phase->owner;
            owner.particleColumns().template addUniqueBuffer<T>("x", false, &phase->x, T());
            owner.resizeParticlesVector(counts[k], false);
            owner.setNumUnscriptedParticles(counts[k]);
            phase->valid.assign(counts[k], 1);
            phase->settings = std::make_unique<Core::IterativeSolverProperties>(
                &owner, QStringLiteral("test"), QStringLiteral("Test"));
            phase->solver
                = std::make_unique<Solver>(&owner, phase.get(), "test", ParallelUtils::ScheduleHints::dynamic(64));
            offset += counts[k];
            m_phases.push_back(std::move(phase));
        }
    }

    std::vector<std::unique_ptr<Phase>> m_phases;
    bool m_jacobi = false;
};

/// A symmetric positive definite matrix of size n with entries of a fixed pseudo-random sequence.
inline Eigen::MatrixXd krylovSpdMatrix(Eigen::Index n, unsigned seed)
{
    std::srand(seed);
    const Eigen::MatrixXd q = Eigen::MatrixXd::Random(n, n);
    return q.transpose() * q + static_cast<double>(n) * Eigen::MatrixXd::Identity(n, n);
}

/// A non-symmetric, diagonally dominant matrix of size n.
inline Eigen::MatrixXd krylovNonSymmetricMatrix(Eigen::Index n, unsigned seed)
{
    std::srand(seed);
    return Eigen::MatrixXd::Random(n, n) + 2.0 * static_cast<double>(n) * Eigen::MatrixXd::Identity(n, n);
}

} // namespace Merix::Test
