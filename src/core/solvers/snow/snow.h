#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solver_components/iterative_solver_properties.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/solver_step.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;
class SolverGraph;
class SnowLinearSolverData;
struct SnowNeighborTable;

/// The solver of compressible elasto-plastic snow: an SPH liquid whose particles carry an elastic deformation
/// gradient ("elastic_defgrad") and a plastic volume ratio ("plastic_defgraddet"), pushed by a hardening Cauchy
/// stress. Matrices are column-major 3×3 floats, element (r, c) at r + 3c, also in the particle buffers.
/// The compute methods build operation lists and run nothing themselves; the operators are const and may be called
/// for different particles from every thread of a particle map.
class SnowSolver : public SphLiquidSolver, public SolverGraphBuilder
{
    Q_OBJECT
    Q_PROPERTY(double criticalCompression MEMBER m_criticalCompression)
    Q_PROPERTY(double criticalStretch MEMBER m_criticalStretch)
    Q_PROPERTY(double hardeningCoefficient MEMBER m_hardeningCoefficient)
    Q_PROPERTY(double youngModulus MEMBER m_youngModulus)
    Q_PROPERTY(double poissonsRatio READ poissonsRatio WRITE setPoissonsRatio)
    Q_PROPERTY(bool applyPlasticUpdate MEMBER m_applyPlasticUpdate)
    Q_PROPERTY(SolveType solveType READ solveType WRITE setSolveType)
    Q_PROPERTY(
        bool useKernelCorrectionForVelGrad READ useKernelCorrectionForVelGrad WRITE setUseKernelCorrectionForVelGrad)
    Q_PROPERTY(
        bool useKernelCorrectionForCauchy READ useKernelCorrectionForCauchy WRITE setUseKernelCorrectionForCauchy)
    Q_PROPERTY(bool useSphForPlasticDet MEMBER m_useSphForPlasticDet)
    Q_PROPERTY(FallBackOption fallBackOption MEMBER m_fallBackOption)
    Q_PROPERTY(bool mixVelocityGradient MEMBER m_mixVelocityGradient)
    Q_PROPERTY(bool usePreconditioner MEMBER m_usePreconditioner)
    Q_PROPERTY(bool writeAbtoCSV MEMBER m_writeAbtoCSV)
    Q_PROPERTY(BoundaryModel boundaryModel READ boundaryModel WRITE setBoundaryModel NOTIFY boundaryModelChanged)
    Q_PROPERTY(bool boundaryOnlyVolume MEMBER m_boundaryOnlyVolume)
    Q_PROPERTY(bool clampBoundaryPressure MEMBER m_clampBoundaryPressure)
    Q_PROPERTY(int elasticMinIterations READ elasticMinIterations WRITE setElasticMinIterations)
    Q_PROPERTY(int elasticMaxIterations READ elasticMaxIterations WRITE setElasticMaxIterations)
    Q_PROPERTY(Merix::Core::IterativeSolverProperties::StoppingCriterion elasticStoppingCriterion READ
            elasticStoppingCriterion WRITE setElasticStoppingCriterion)
    Q_PROPERTY(double elasticTolerance READ elasticTolerance WRITE setElasticTolerance)
    Q_PROPERTY(ElasticSolverType elasticSolverType READ elasticSolverType WRITE setElasticSolverType)
    Q_PROPERTY(bool applyCauchy MEMBER m_applyCauchy)

public:
    enum SolveType : std::int32_t { SemiImplicit = 0, Implicit = 1 };
    Q_ENUM(SolveType)
    enum ElasticSolverType : std::int32_t { CG = 0, Bicgstab = 1 };
    Q_ENUM(ElasticSolverType)
    /// How the snow meets solids: by a boundary stress or by impulses.
    enum BoundaryModel : std::int32_t { Stress = 0, Impulse = 1 };
    Q_ENUM(BoundaryModel)
    /// What a diverged elastic solve falls back to.
    enum FallBackOption : std::int32_t { Ignore = 0, Explicit = 1, None = 2 };
    Q_ENUM(FallBackOption)

    /// The object-mask bit of snow solvers; snow operators take fluid neighbours only from solvers with it.
    static constexpr std::uint32_t kSnowObjectMaskBit = 16;

    /// Tags of the trial velocity v + Δt·a of the operators.
    struct VelocityComputer
    {
        /// a = "Acceleration".
        struct Known
        { };
        /// a = "Acceleration" + "initial guess".
        struct LastSolution
        { };
        /// a = "Acceleration" + 0.5·"initial guess".
        struct DampedLastSolution
        { };
        /// a = "initial guess".
        struct InitialGuess
        { };
        /// v = "Velocity" (no extrapolation).
        struct Current
        { };
    };
    /// Tags of what an impulse collision pass stores.
    struct CollisionResult
    {
        struct Acceleration
        { };
        struct Velocity
        { };
        /// The Stress model's non-penetration: the velocity pass at a nearer contact, without restitution or marks.
        struct StressLayer : Velocity
        { };
    };
    /// The candidates of the greedy initial guess.
    enum class InitialGuess : std::int32_t { Known = 0, DampedLastSolution = 1, LastSolution = 2 };

    using matrix33f = Math::matrix<3, 3, float>;

    struct SingularValueDecomposition
    {
        matrix33f matrixU;
        Math::vec3f singularValues;
        matrix33f matrixV;
    };
    struct TransformationParts
    {
        matrix33f rotation;
        matrix33f shear;
    };
    struct PolarParts
    {
        matrix33f rotation;
        matrix33f stretch;
    };
    struct ElastoPlasticDefGrads
    {
        float plasticDefGradDet = 1.0f;
        matrix33f elasticDefGrad;
    };
    /// Extrema of det F_E, J_p and det K over the particles of a step; the neutral element holds every minimum at
    /// the largest float and every maximum at its negative. NaN values never replace a stored one.
    struct MinMaxDeterminants
    {
        static constexpr float kLargest = std::numeric_limits<float>::max();
        float minElastic = kLargest;
        float maxElastic = -kLargest;
        float minPlastic = kLargest;
        float maxPlastic = -kLargest;
        float minCorrection = kLargest;
        float maxCorrection = -kLargest;

        void accumulate(float elasticDet, float plasticDet, float correctionDet);
        void reduce(const MinMaxDeterminants& other);
        /// Logs the six values into the solver's determinant statistics.
        void setStatistics(SnowSolver* solver) const;
    };

    static inline const QString m_NrOfFallbacksPerformedStatStr = QStringLiteral("nr. of fall backs performed");

    // Object (snow.cpp).
    explicit SnowSolver(PluginFactory* factory = nullptr);
    ~SnowSolver() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using SphLiquidSolver::addPropertyGroups;
    /// The liquid's rule, then the eight boundary-pressure settings shown exactly while the model is Stress.
    void enableDisableProperties() override;
    bool supportsRefinement() const override { return false; }
    bool densityBasedTransparency() const override { return true; }
    /// The liquid's rule, then "Position" to at most 0.001 × spacing.
    void setBufferCompressionError(BufferSet& set) override;
    /// The particle solver's buffers, then "cauchy_stress", "boundarygradsum" and the impulse buffers.
    void addSimulationBuffers() override;
    /// Snow's own stuck-prevention pair: threshold 0.9, maximum density 1.8.
    void setPredefinedStuckValues() override;

    double poissonsRatio() const { return m_poissonsRatio; }
    /// Refuses ν ≤ −1 and ν ≥ 0.5 (a Lamé coefficient would be infinite) with a warning and keeps the value.
    void setPoissonsRatio(double ratio);
    SolveType solveType() const { return m_solveType; }
    void setSolveType(SolveType type);
    bool useKernelCorrectionForVelGrad() const { return m_useKernelCorrectionForVelGrad; }
    void setUseKernelCorrectionForVelGrad(bool on);
    bool useKernelCorrectionForCauchy() const { return m_useKernelCorrectionForCauchy; }
    void setUseKernelCorrectionForCauchy(bool on);
    ElasticSolverType elasticSolverType() const { return m_elasticSolverType; }
    /// A new type deletes both peer solvers and is shared with the coupled snow phases.
    void setElasticSolverType(ElasticSolverType type);
    BoundaryModel boundaryModel() const { return m_boundaryModel; }
    /// Stores the model (also when unchanged), re-evaluates visibility and the impulse buffers, then emits
    /// boundaryModelChanged.
    void setBoundaryModel(BoundaryModel model);
    /// Enables "collided_velocities" and "collided" under Impulse, empties and disables them under Stress.
    void addImpulseSimulationBuffers();
    /// A solid's "restitutiveCoefficient" counts under the impulse boundary model.
    bool usesBoundaryRestitution() const override;
    /// The base's connection, and boundaryModelChanged to the solid's enableDisableRestitutiveCoefficient.
    void connectBoundarySolid(SphRigid& solid) override;
    void disconnectBoundarySolid(SphRigid& solid) override;

    double criticalCompression() const { return m_criticalCompression; }
    double criticalStretch() const { return m_criticalStretch; }
    double hardeningCoefficient() const { return m_hardeningCoefficient; }
    double youngModulus() const { return m_youngModulus; }
    bool applyPlasticUpdate() const { return m_applyPlasticUpdate; }
    bool useSphForPlasticDet() const { return m_useSphForPlasticDet; }
    bool mixVelocityGradient() const { return m_mixVelocityGradient; }
    bool boundaryOnlyVolume() const { return m_boundaryOnlyVolume; }
    bool clampBoundaryPressure() const { return m_clampBoundaryPressure; }
    FallBackOption fallBackOption() const { return m_fallBackOption; }
    bool applyCauchy() const { return m_applyCauchy; }
    /// Whether every elastic solve writes its A and b to CSV files in the cache data folder.
    bool writeAbtoCSV() const { return m_writeAbtoCSV; }
    void setWriteAbtoCSV(bool on) { m_writeAbtoCSV = on; }
    /// Whether the elastic solve's preconditioner multiplies by "inv_diag_A".
    bool usePreconditioner() const { return m_usePreconditioner; }
    void setUsePreconditioner(bool on) { m_usePreconditioner = on; }
    const IterativeSolverProperties& elasticSolverSettings() const { return m_elasticSettings; }
    int elasticMinIterations() const { return m_elasticSettings.minIterations(); }
    void setElasticMinIterations(int value) { m_elasticSettings.setMinIterations(value); }
    int elasticMaxIterations() const { return m_elasticSettings.maxIterations(); }
    void setElasticMaxIterations(int value) { m_elasticSettings.setMaxIterations(value); }
    IterativeSolverProperties::StoppingCriterion elasticStoppingCriterion() const
    {
        return m_elasticSettings.stoppingCriterion();
    }
    void setElasticStoppingCriterion(IterativeSolverProperties::StoppingCriterion value)
    {
        m_elasticSettings.setStoppingCriterion(value);
    }
    double elasticTolerance() const { return m_elasticSettings.tolerance(); }
    void setElasticTolerance(double value) { m_elasticSettings.setTolerance(value); }

    // Constitutive model (snow_constitutive.cpp). Pure float arithmetic; only the Lamé coefficients and the
    // hardening factor are formed in double.
    matrix33f computeSymmetricPart(const matrix33f& m) const;
    matrix33f computeSkewSymmetricPart(const matrix33f& m) const;
    /// (tr M · 0.33333334)·I.
    matrix33f computeVolumetricPart(const matrix33f& m) const;
    TransformationParts additiveTransformationDecomposition(const matrix33f& m) const;
    /// sym(F) − I.
    matrix33f computeStrain(const matrix33f& f) const;
    matrix33f computeDeltaStrain(const matrix33f& m) const;
    /// (a·tr ε)·I + 2b·ε with a, b the hardened Lamé coefficients λ·h, μ·h, h = exp(ξ(1 − Jp)).
    matrix33f computeCauchyStress(const matrix33f& strain, float plasticDet) const;
    /// −tr σ / 3; with clampBoundaryPressure anything not above 0 gives 0.
    float extractBoundaryPressure(const matrix33f& stress) const;
    /// Jacobi SVD: σ0 ≥ σ1 ≥ σ2 ≥ 0; U and V are orthogonal but may be reflections.
    SingularValueDecomposition singularValueDecomposition(const matrix33f& f) const;
    /// R = U·Vᵀ and S = V·diag(σ)·Vᵀ of the stored (possibly clamped) singular values.
    PolarParts polarDecomposition(const SingularValueDecomposition& svd) const;
    /// (float(dt)·L)·F.
    matrix33f computeDeltaElasticDeformationGradient(double dt, const matrix33f& l, const matrix33f& f) const;

    // Operators (snow_operators.cpp). They need the neighbour table of updateSnowNeighborTable() and, for the
    // corrected forms, the caches of computePlasticDetAndCacheHelpers of the same step.
    /// The snow solvers among the collider's fluids and their columns, taken once per built list.
    void updateSnowNeighborTable();
    /// The velocity gradient of particle i for trial velocities of `Source`; with `useBoundaryGradSum` the boundary
    /// term is −v_i ⊗ "boundarygradsum"[i].
    template <class Source>
    matrix33f computeVelocityGradient(std::size_t i, bool useBoundaryGradSum, Source, float dt) const;
    /// L_i from the fluid sum A and the boundary sum B: kernel correction, boundary-only volume, mixing.
    matrix33f correctVelocityGradient(std::size_t i, const matrix33f& a, const matrix33f& b) const;
    /// F_E + (dt·L_i)·F_E, boundary velocities taken from the solids.
    template <class Source>
    matrix33f computePredElasticDefGrad(std::size_t i, double dt, Source source) const;
    /// The divergence of the stored "cauchy_stress" plus the boundary pressure term, clamped to the simulated
    /// dimensions.
    Math::vec3f computeCauchyForceDensity(std::size_t i) const;
    /// The inverse of the elastic system's diagonal at particle i for the step dt, per component: (1, 1, 1) for a
    /// passive particle, 1 where the diagonal is below 1e-6 in magnitude. Boundary terms only under Stress and for
    /// members of the system.
    Math::vec3f computeInverseDiagonal(std::size_t i, float dt) const;
    /// Not passive ("Flags" 1 or bits 0x02, 0x40) and, while "collided" is enabled, not collided.
    bool isParticlePartOfElasticSystem(std::size_t i) const;
    static bool isPassive(std::uint8_t flags) { return flags == 1 || (flags & 0x42) != 0; }
    /// The kernel-correction, boundary-gradient and density-based plastic-determinant caches of every particle.
    std::unique_ptr<ParallelUtils::AbstractQueue> computePlasticDetAndCacheHelpers(ParticleWorldState& state);
    /// The new J_p and F_E of particle i after advancing F_E with the current velocities and projecting onto the
    /// plastic limits.
    ElastoPlasticDefGrads computeElastoPlasticDefGrads(std::size_t i, double dt) const;

    // Explicit work and contact (snow_explicit.cpp).
    /// "Acceleration" = force fields + viscosity and cohesion (0 for passive particles); the largest magnitude
    /// goes to the maximum acceleration.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeExplicitAccelerations(ParticleWorldState& state);
    Math::vec3f computeRigidPressureForce(
        unsigned int particle, float rigidWeight, const Math::vec3f& r, float rLength) const override;
    bool hasOwnRigidPressureForce() const override { return true; }
    Math::vec3f collisionDeltaV(double t, const Math::vec3f& a, CollisionResult::Acceleration) const;
    Math::vec3f collisionDeltaV(double t, const Math::vec3f& a, CollisionResult::Velocity) const;
    double collisionTimestepToGap(double a, double b, double c, CollisionResult::Acceleration) const;
    double collisionTimestepToGap(double a, double b, double c, CollisionResult::Velocity) const;
    void collisionStore(double dt, std::uint64_t particle, const Math::vec3f& v, CollisionResult::Acceleration);
    void collisionStore(double dt, std::uint64_t particle, const Math::vec3f& v, CollisionResult::Velocity);
    static std::string collisionBufferId(CollisionResult::Acceleration) { return "Acceleration"; }
    static std::string collisionBufferId(CollisionResult::Velocity) { return "Velocity"; }
    /// The impulse collision pass against the solids' boundary particles, one particle at a time (not run).
    template <class Tag>
    std::unique_ptr<ParallelUtils::AbstractQueue> collisionRun(ParticleWorldState& state);
    /// The impulse collision of particle i over a step dt: the contact time within the step, the reflection of
    /// its velocity relative to the boundary with the solids' restitution and the push back to contact distance;
    /// a collided particle is marked and its acceleration or velocity (by `Tag`) carries it over the step.
    template <class Tag>
    void collideWithSolids(std::size_t i, double dt, Tag tag);
    /// The boundary's non-penetration under the Stress model, after the velocities are integrated: the impulse
    /// pass's velocity projection, without restitution and marks, for the particles that would come nearer than
    /// kStressContactShare of its contact distance to a solid's boundary particles within the step.
    std::unique_ptr<ParallelUtils::AbstractQueue> stressNonPenetration(ParticleWorldState& state);
    /// Under Stress the boundary pressure stops a snow stiff enough for it nearer than the impulse pass's contact
    /// distance (half a spacing): dropped 0.1-0.3 m onto a floor, the default snow comes to 0.26-0.32 spacings of the
    /// floor's boundary particles, one of 20 kPa to 0.17-0.19. The non-penetration acts only at an eighth of a
    /// spacing (a quarter of that distance) and leaves those as they were.
    static constexpr double kStressContactShare = 0.25;

    // Initial guess and energy (snow_initial_guess.cpp).
    Math::vec3f accelerationFactory(std::size_t i, VelocityComputer::Known) const;
    Math::vec3f accelerationFactory(std::size_t i, VelocityComputer::DampedLastSolution) const;
    Math::vec3f accelerationFactory(std::size_t i, VelocityComputer::LastSolution) const;
    Math::vec3f initialGuessFactory(std::size_t i, std::int32_t kind) const;
    double computeForceFieldEnergy(std::size_t i, double dt, const Math::vec3f& v) const;
    double computeCollisionEnergy(std::size_t i, const Math::vec3f& x) const;
    template <class Source>
    double computeTotalEnergy(std::size_t i, double dt, Source source) const;
    /// Writes the candidate of least energy of every particle of the elastic system into "cauchy_accel".
    std::unique_ptr<ParallelUtils::AbstractQueue> computeGreedyGuess(ParticleWorldState& state);
    /// "cauchy_stress" of the stress that trial velocities of `Source` produce over the step (0 for passive ones).
    template <class Source>
    std::unique_ptr<ParallelUtils::AbstractQueue> cacheStressGuess(ParticleWorldState& state);

    // Step sequence (snow_steps.cpp).
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override;
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;
    /// Advances F_E (and J_p without useSphForPlasticDet) of every non-passive particle and logs the extrema.
    std::unique_ptr<ParallelUtils::AbstractQueue> integrateDeformationGradients(ParticleWorldState& state);
    /// "Velocity" = "collided_velocities" of the collided particles, which are unmarked.
    std::unique_ptr<ParallelUtils::AbstractQueue> restoreCollidedVelocities(ParticleWorldState& state);

    // Elastic solve (snow_elastic_solve.cpp).
    /// The items of the elastic solve's statistics, in registration order after the six determinant extrema.
    enum ElasticStatistic : int {
        kIterations = 6,
        kVelocityErrorAverage,
        kVelocityErrorMaximum,
        kFirstIterationAverageError,
        kFirstIterationMaximumError,
        kPreconditionerTime,
        kInitialGuessTime,
        kSolveTime,
        kRhsTime,
        kFallbacks
    };
    /// The owner of the elastic solve's statistics: this solver, or the scene solver a worker object of a
    /// distributed run was made from.
    SnowSolver& elasticStatisticsOwner();
    /// Logs `value` into the item of the statistics owner.
    void logElasticStatistic(ElasticStatistic item, double value);
    /// Whether the previous elastic solve, as the statistics owner recorded "Iterations" at the scene's time,
    /// needed fewer than 1.5 iterations; false when nothing (or NaN) was recorded.
    bool previousElasticSolveWasShort();
    /// The "nr. of fall backs performed" the statistics owner's history holds at the scene's time: 0 without a
    /// scene, without that sequence, outside its recorded times and for an undefined or NaN value.
    float recordedFallbacks();
    /// "Acceleration" = c + g and "initial guess" = (c − a) + g of every simulation particle, c the solved
    /// "cauchy_accel".
    std::unique_ptr<ParallelUtils::AbstractQueue> applyCauchyAcceleration(
        ParticleWorldState& state, const BufferSet::TypedBufferRef<Math::vec3f>& cauchyAccel);
    /// "Pressure" from the stress at the end of the step predicted with the known accelerations, for particles with
    /// neighbours in other objects or boundary neighbours; 0 for all others.
    std::unique_ptr<ParallelUtils::AbstractQueue> updateBoundaryPressures(ParticleWorldState& state, double dt);
    /// The average and maximum residuals of the first iteration of the current elastic solve.
    double m_firstIterationAverageError = 0.0;
    double m_firstIterationMaximumError = 0.0;

    // Buffers.
    BufferSet::TypedBufferRef<Math::vec3f>& accelerations() { return m_accelerations; }
    BufferSet::TypedBufferRef<matrix33f>& elasticDefGrad() { return m_elasticDefGrad; }
    BufferSet::TypedBufferRef<float>& plasticDefGradDet() { return m_plasticDefGradDet; }
    BufferSet::TypedBufferRef<matrix33f>& kernelCorrection() { return m_kernelCorrection; }
    BufferSet::TypedBufferRef<Math::vec3f>& initialGuess() { return m_initialGuess; }
    BufferSet::TypedBufferRef<matrix33f>& cauchyStress() { return m_cauchyStress; }
    BufferSet::TypedBufferRef<Math::vec3f>& boundaryGradSum() { return m_boundaryGradSum; }
    BufferSet::TypedBufferRef<bool>& collided() { return m_collided; }
    BufferSet::TypedBufferRef<Math::vec3f>& collidedVelocities() { return m_collidedVelocities; }
    BufferSet::TypedBufferRef<Math::vec3f>& invDiagA() { return m_invDiagA; }

    /// The elastic peer solvers of the two types; null until an elastic solve creates them.
    std::unique_ptr<SnowLinearSolverData> m_cgPeer;
    std::unique_ptr<SnowLinearSolverData> m_bicgstabPeer;
    /// The "cauchy_accel" handle of the current peer solver, set and cleared by it.
    BufferSet::TypedBufferRef<Math::vec3f>* m_cauchyAccel = nullptr;
    double m_collisionEnergyWeight = 10.0;
    bool m_runGreedyGuess = true;

Q_SIGNALS:
    void boundaryModelChanged();

private:
    double m_criticalCompression = 0.025;
    double m_criticalStretch = 0.0075;
    double m_hardeningCoefficient = 10.0;
    double m_youngModulus = 140000.0;
    double m_poissonsRatio = 0.2;
    bool m_useKernelCorrectionForVelGrad = true;
    bool m_useKernelCorrectionForCauchy = true;
    bool m_applyCauchy = true;
    bool m_applyPlasticUpdate = true;
    bool m_mixVelocityGradient = true;
    SolveType m_solveType = SemiImplicit;
    BoundaryModel m_boundaryModel = Stress;
    FallBackOption m_fallBackOption = Explicit;
    bool m_useSphForPlasticDet = true;
    bool m_boundaryOnlyVolume = true;
    bool m_clampBoundaryPressure = false;
    bool m_writeAbtoCSV = false;
    bool m_usePreconditioner = true;
    ElasticSolverType m_elasticSolverType = Bicgstab;
    IterativeSolverProperties m_elasticSettings;

    BufferSet::TypedBufferRef<matrix33f> m_elasticDefGrad;
    BufferSet::TypedBufferRef<Math::vec3f> m_initialGuess;
    BufferSet::TypedBufferRef<float> m_plasticDefGradDet;
    BufferSet::TypedBufferRef<matrix33f> m_kernelCorrection;
    BufferSet::TypedBufferRef<bool> m_collided;
    BufferSet::TypedBufferRef<Math::vec3f> m_collidedVelocities;
    BufferSet::TypedBufferRef<matrix33f> m_cauchyStress;
    BufferSet::TypedBufferRef<Math::vec3f> m_boundaryGradSum;
    BufferSet::TypedBufferRef<Math::vec3f> m_invDiagA;

public:
    /// The table of updateSnowNeighborTable; null before the first update.
    const SnowNeighborTable* neighborTable() const { return m_neighborTable.get(); }

private:
    std::shared_ptr<const SnowNeighborTable> m_neighborTable;
    std::array<StatisticRegisterItemBase*, 16> m_snowStatistics {};
};

/// The data object of a snow solver's linear systems, handed to the Krylov solvers' callbacks: the snow solver and
/// the handle of the solution column.
class SnowLinearSolverData
{
public:
    explicit SnowLinearSolverData(SnowSolver* snowSolver = nullptr)
        : m_snowSolver(snowSolver)
    { }
    virtual ~SnowLinearSolverData() = default;
    SnowLinearSolverData(const SnowLinearSolverData&) = delete;
    SnowLinearSolverData& operator=(const SnowLinearSolverData&) = delete;

    SnowSolver* m_snowSolver;
    BufferSet::TypedBufferRef<Math::vec3f> m_solution;
};

} // namespace Merix::Core
