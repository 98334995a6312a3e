#pragma once

#include "core/scene/factory_catalogue.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/solver_step.h"

#include <cstdint>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;
class SolverGraph;

/// The weakly compressible liquid: its pressure follows from a state equation of its density, and its particles
/// are accelerated by the pressure forces; it never takes part in the implicit pressure solve. The settings are
/// plain: written values are stored unchecked. The graph set-up runs on the simulation thread; the queued work
/// runs merged with the other liquids' of the same step.
class EosSphSolver : public SphLiquidSolver, public SolverGraphBuilder
{
    Q_OBJECT
    Q_PROPERTY(double kappa MEMBER m_kappa)
    Q_PROPERTY(double gamma MEMBER m_gamma)
    Q_PROPERTY(EosPressure pressureTerm MEMBER m_pressureTerm)

public:
    /// The density the state equation is evaluated with.
    enum class EosPressure : std::int32_t { CurrentDensity = 1, PredictedDensity = 2 };
    Q_ENUM(EosPressure)

    /// Object-mask bit of the liquids that are fluid neighbours of the density step (shared with the main liquid).
    static constexpr std::uint32_t kLiquidObjectMaskBit = 0x08;
    /// The object-mask bits of the neighbours that count as fluid: liquids and snow.
    static constexpr std::uint32_t kFluidObjectMaskBits = 0x18;

    /// A liquid of `factory` with the start values κ 6400, γ 1 and the current density.
    explicit EosSphSolver(PluginFactory* factory = nullptr);
    ~EosSphSolver() override;

    double kappa() const { return m_kappa; }
    void setKappa(double kappa) { m_kappa = kappa; }
    double gamma() const { return m_gamma; }
    void setGamma(double gamma) { m_gamma = gamma; }
    EosPressure pressureTerm() const { return m_pressureTerm; }
    void setPressureTerm(EosPressure term) { m_pressureTerm = term; }

    // Settings (eos_sph_solver.cpp).
    /// The liquid's settings, then "kappa", "gamma" and "pressureTerm" in group "Solver"; hides "onCFLViolation"
    /// and "cflViolationNumber" from the property editor (they stay saved, scriptable and in force).
    void addProperties() override;
    /// The liquid's groups, then "Solver" under "Physics", shown expanded.
    void addPropertyGroups() override;
    using SphLiquidSolver::addPropertyGroups;

    // Solver graphs (eos_sph_solver.cpp).
    /// "Preprocess", "Solvers: Compute Densities", "EosPressureUpdate", "EosAccelerationUpdate" and, for
    /// potential-force cohesion in quality mode, "Solvers: Compute Quality Cohesions", each after the one before.
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override;
    /// "ComputeFluidForcesOnRigidsStep" (one for all liquids), "Solvers: Integrate Velocities" (optionally after
    /// "Set Integration Timestep"), "Solvers: Integrate Positions" and, below three dimensions, "Clamp To
    /// Dimension". A step of another type under the first name fails before anything is added ("A solver step
    /// with the name ComputeFluidForcesOnRigidsStep already exists, but has the wrong type!", critical message and
    /// std::runtime_error).
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;

    // Pressures (eos_sph_pressure.cpp). Each builds and returns a list without computing anything; the list
    // captures κ/γ and the time step when it is built.
    /// computePressureBasic for CurrentDensity, computePressurePredicted for PredictedDensity, no list for any
    /// other stored value ("Pressure" then keeps its values).
    std::unique_ptr<ParallelUtils::AbstractQueue> computePressure(ParticleWorldState& state);
    /// "Pressure" = max(p(ρ), 0) of every particle's current "Density"; a NaN pressure is stored as 0.
    std::unique_ptr<ParallelUtils::AbstractQueue> computePressureBasic(ParticleWorldState& state);
    /// The same of the density predicted one time step ahead by the continuity equation over the stored own,
    /// other-liquid and boundary neighbours (cubic spline of this liquid, this liquid's mass).
    std::unique_ptr<ParallelUtils::AbstractQueue> computePressurePredicted(ParticleWorldState& state);
    /// (coefficient · ρ0) · ((ρ/ρ0)^γ − 1): the ratio and the product in single precision, the power and the final
    /// product in double. Clamps nothing.
    float computeParticlePressure(float coefficient, float density, float restDensity) const;

    // Forces (eos_sph_forces.cpp).
    /// Builds the list that writes every particle's "Acceleration": the pressure acceleration over its stored own,
    /// other-liquid and boundary neighbours plus its viscosity-and-cohesion and force-field accelerations; its
    /// fold records the largest magnitude as the maximum acceleration. While building it prepares the force
    /// fields, adds the "Acceleration" column when missing and sets the maximum acceleration to 0.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeForces(ParticleWorldState& state);

private:
    double m_kappa = 6400.0;
    double m_gamma = 1.0;
    EosPressure m_pressureTerm = EosPressure::CurrentDensity;
};

/// Creates the equation-of-state liquid by the type name "EOS-SPH solver"; its answers are its catalogue row.
class EosSphFactory final : public CatalogueFactory<PluginFactory>
{
public:
    EosSphFactory();
    /// A new liquid bound to this factory, owned by the caller; never null (a failing construction throws).
    Object* createInstance() override;
};

} // namespace Merix::Core
