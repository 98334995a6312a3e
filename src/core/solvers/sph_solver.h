#pragma once

#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_engine.h"
#include "core/utility/math/sph_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Merix::Core {

class CompositeSynchronizedSolverStep;
class PositionCorrectionComponent;
class PressureSolverComponent;
class ThermoBaseSolver;

/// Abstract base of every particle solver that computes SPH densities (liquids, snow, solid volumes, voids): rest
/// density and particle mass, the per-particle "Density", "restDensity" and "Pressure" columns, the boundary,
/// deletion and closed-domain settings, three kernel families with own, boundary and pairwise kernels, the shared
/// "Preprocess" step and the solver's own neighbour query. Kernels and pairwise lists are written on the
/// simulation thread between parallel phases and only read inside them.
class SphSolver : public ParticleSolver
{
    Q_OBJECT
    // The pressure-system assembly reads the particle columns of every coupled solver directly.
    friend class PressureSolverComponent;
    // The density pass reads and writes the particle columns and the own query's chunking directly.
    friend class SphDensityUpdate;
    Q_PROPERTY(bool noBoundaryGap READ noBoundaryGap WRITE setNoBoundaryGap)
    Q_PROPERTY(double restDensity READ restDensity WRITE setRestDensity NOTIFY restDensityChanged)
    Q_PROPERTY(double forceCoefficient MEMBER m_forceCoefficient)
    Q_PROPERTY(double samplingCorrection MEMBER m_samplingCorrection)
    Q_PROPERTY(double densityCorrection MEMBER m_densityCorrection)
    Q_PROPERTY(bool stuckPrevention READ stuckPrevention WRITE setStuckPrevention)
    Q_PROPERTY(double stuckThreshold MEMBER m_stuckThreshold)
    Q_PROPERTY(double maxDensityThreshold MEMBER m_maxDensityThreshold)
    Q_PROPERTY(double minDensityClampValue MEMBER m_minDensityClampValue)
    Q_PROPERTY(double minFluidMaxDensityCoefficient MEMBER m_minFluidMaxDensityCoefficient)
    Q_PROPERTY(double densityScaleMax MEMBER m_densityScaleMax)
    Q_PROPERTY(bool optimizeForClosedDomain READ optimizeForClosedDomain WRITE setOptimizeForClosedDomain)
    Q_PROPERTY(double targetFillRatio MEMBER m_targetFillRatio)
    Q_PROPERTY(bool enableDensityCorrectionForClosedDomain READ enableDensityCorrectionForClosedDomain WRITE
            setEnableDensityCorrectionForClosedDomain)
    Q_PROPERTY(double holeDetectionThreshold MEMBER m_holeDetectionThreshold)
    Q_PROPERTY(DensityKernelType densityKernelType MEMBER m_densityKernelType)
    Q_PROPERTY(double levelInterfaceGradientScale MEMBER m_levelInterfaceGradientScale)
    Q_PROPERTY(double gcCorrectionFactorGap MEMBER m_gcCorrectionFactorGap)
    Q_PROPERTY(double gcCorrectionFactorNoGap MEMBER m_gcCorrectionFactorNoGap)

public:
    /// The kernel family of the density and pressure computations; keys are stored in scene files.
    enum class DensityKernelType : std::int32_t { CubicSpline = 0, WendlandC6 = 1, WendlandC6_24 = 2 };
    Q_ENUM(DensityKernelType)

    using CubicSplineKernelSet = Kernel::KernelSet<Kernel::CubicSplineKernel>;
    using WendlandC6KernelSet = Kernel::KernelSet<Kernel::WendlandC6Kernel>;
    using WendlandC6_24KernelSet = Kernel::KernelSet<Kernel::WendlandC6_24Kernel>;

    /// Chunk size of the own query object.
    static constexpr std::uint64_t kOwnQueryChunkSize = 512;
    /// Added to the rigid spacing when the stored-neighbour class is chosen.
    static constexpr double kNeighborClassEpsilon = 2.220446049250313e-15;

    explicit SphSolver(PluginFactory* factory = nullptr);
    ~SphSolver() override;

    // Settings.
    void addProperties() override;
    void addPropertyGroups() override;
    using ParticleSolver::addPropertyGroups;
    void enableDisableProperties() override;

    bool noBoundaryGap() const { return m_noBoundaryGap; }
    /// A value equal to the current one changes nothing. Otherwise stores it, synchronises the phases and
    /// announces the new rigid spacing once the scene is initialised, then rebuilds the boundary kernels.
    void setNoBoundaryGap(bool value);
    double restDensity() const { return m_restDensity; }
    /// Stores and emits restDensityChanged, also for an equal value.
    void setRestDensity(double value);
    bool stuckPrevention() const { return m_stuckPrevention; }
    virtual void setStuckPrevention(bool value) { m_stuckPrevention = value; }
    bool optimizeForClosedDomain() const { return m_optimizeForClosedDomain; }
    /// Stores and refreshes the shown properties.
    void setOptimizeForClosedDomain(bool value);
    bool enableDensityCorrectionForClosedDomain() const { return m_enableDensityCorrectionForClosedDomain; }
    void setEnableDensityCorrectionForClosedDomain(bool value);
    double forceCoefficient() const { return m_forceCoefficient; }
    double samplingCorrection() const { return m_samplingCorrection; }
    double densityCorrection() const { return m_densityCorrection; }
    double stuckThreshold() const { return m_stuckThreshold; }
    double maxDensityThreshold() const { return m_maxDensityThreshold; }
    double minDensityClampValue() const { return m_minDensityClampValue; }
    double minFluidMaxDensityCoefficient() const { return m_minFluidMaxDensityCoefficient; }
    double densityScaleMax() const { return m_densityScaleMax; }
    double targetFillRatio() const { return m_targetFillRatio; }
    double holeDetectionThreshold() const { return m_holeDetectionThreshold; }
    /// The stored value; scripts can store any integer, so readers switch over it and treat unknown values as
    /// "no kernel".
    DensityKernelType densityKernelType() const { return m_densityKernelType; }
    double levelInterfaceGradientScale() const { return m_levelInterfaceGradientScale; }
    double gcCorrectionFactorGap() const { return m_gcCorrectionFactorGap; }
    double gcCorrectionFactorNoGap() const { return m_gcCorrectionFactorNoGap; }
    /// Spacing × 0.5 with noBoundaryGap, else the spacing: the spacing of the boundary particles it couples with.
    double rigidSpacing() const { return m_noBoundaryGap ? 0.5 * spacing() : spacing(); }
    bool isSphSpacingSource() const override { return true; }
    bool sourceNoBoundaryGap() const override { return noBoundaryGap(); }
    double sourceRigidSpacing() const override { return rigidSpacing(); }
    /// rigidSpacingChanged to the solid's notifyFluidSpacingChanged.
    void connectBoundarySolid(SphRigid& solid) override;
    void disconnectBoundarySolid(SphRigid& solid) override;
    /// rigidSpacingChanged to the world's setRigidSpacing, once.
    void connectRigidBodyWorld(ParticleRigidBodyWorld& world) override;
    virtual bool hasDistanceCorrection() const { return false; }

    // Rest density and mass.
    double mass() const { return m_mass; }
    /// particleVolume() × restDensity.
    virtual void setMass();
    /// The "restDensity" item of particle i while per-particle rest densities are in use, else the property.
    double getParticleRestDensity(std::size_t i) const
    {
        return m_usePerParticleRestDensity ? static_cast<double>(m_restDensities[i]) : m_restDensity;
    }
    bool usePerParticleRestDensity() const { return m_usePerParticleRestDensity; }
    /// On: enables "restDensity" sized to the particles (new items 0) unless it is enabled already. Off with
    /// `releaseMemory`: disables it and drops its items; without, the items stay.
    void setUsePerParticleRestDensity(bool use, bool releaseMemory);
    /// Final: the range hook below stores the same without a call per particle, so a per-particle override
    /// further down would be skipped.
    void setCustomDataInAddedParticle(std::size_t i) final;
    void setCustomDataInAddedParticleRange(std::size_t begin, std::size_t stop) override;

    // Kernels.
    /// Rebuilds the own kernels of all families at the spacing, then the boundary kernels, then emits
    /// radiusChangedSignal(2 × spacing). A dimension outside 1..3 fails before the failing family is touched.
    void initializeSphKernelCoefficients();
    /// Rebuilds the boundary kernels of all families at the rigid spacing.
    void initializeRigidKernelCoefficients();
    /// updatePairwiseKernels() of every SPH solver of the manager (this one included); nothing without a manager.
    virtual void updateAllPairwiseKernels();
    /// Rebuilds the pairwise lists from the manager's other SPH solvers; nothing without a manager. Solvers with
    /// and without an MPI worker object get no kernels for each other.
    virtual void updatePairwiseKernels();
    /// Appends one kernel per family at `pairSpacing` for `other`.
    virtual void addPairwiseKernel(SphSolver* other, double pairSpacing);
    /// max(0.64 H + 0.36 L, 0.82 H) for the coarser spacing H and the finer L.
    static double pairSpacing(double a, double b) { return Kernel::pairSpacing(a, b); }
    /// The support factor of the density kernel family: 2.4 for WendlandC6_24, else 2.
    double densitySupportFactor() const;
    /// Spacing × the density family's support factor: the neighbour radius reaches the whole kernel support.
    double supportRadius() const override;
    float neighborQueryRadiusPairwise(ParticleColliderInterface* other) const override;
    const CubicSplineKernelSet& cubicSplineKernels() const { return m_cubicSplineKernels; }
    const WendlandC6KernelSet& wendlandC6Kernels() const { return m_wendlandC6Kernels; }
    const WendlandC6_24KernelSet& wendlandC6_24Kernels() const { return m_wendlandC6_24Kernels; }
    /// f(kernel set) for the density kernel family; nothing for a stored value outside the enumeration (a script
    /// can write one), and then false.
    template <class F>
    bool withDensityKernels(F&& f) const
    {
        switch (m_densityKernelType) {
        case DensityKernelType::CubicSpline:
            f(m_cubicSplineKernels);
            return true;
        case DensityKernelType::WendlandC6:
            f(m_wendlandC6Kernels);
            return true;
        case DensityKernelType::WendlandC6_24:
            f(m_wendlandC6_24Kernels);
            return true;
        }
        return false;
    }
    /// The kernel and gradient scale a solver uses towards the particles of one neighbour solver.
    template <class K>
    struct GenericSolverInteractionInfo
    {
        /// Null when a pairwise kernel is needed but the list holds none for the neighbour.
        const K* m_kernel = nullptr;
        float m_gradientScale = 1.0f;
    };
    /// Own kernel and scale 1 unless the mixed-spacing flag is on and the spacings differ; then the pairwise
    /// kernel of `set` for the neighbour and levelInterfaceGradientScale × particleVolume(N) / h_p^d.
    template <class K>
    GenericSolverInteractionInfo<K> interactionInfo(const Kernel::KernelSet<K>& set, const SphSolver& neighbor) const
    {
        if (!mixedSpacing() || neighbor.spacing() == spacing())
            return { &set.own(), 1.0f };
        const K* pairwise = set.pairwise().get(neighbor.uniqueID());
        if (!pairwise)
            return { nullptr, 0.0f };
        const double volumeRatio
            = neighbor.particleVolume() / std::pow(pairwise->spacing(), static_cast<double>(pairwise->dimension()));
        return { pairwise, static_cast<float>(volumeRatio) * static_cast<float>(m_levelInterfaceGradientScale) };
    }
    /// The four-lane loop over the boundary neighbours `list` of one particle in `sampling`. A sampling at
    /// another spacing than the rigid spacing counts its volume scales times (s_sampling / s_rigid)².
    template <class F>
    void processRigidNeighborsVectorized(
        const RigidParticleSubsampling* sampling, const NeighborList& list, F& body) const;

    // Solver graph and neighbour queries.
    /// Adds this solver's preprocessing to the shared step "Preprocess" (created when missing) and returns it.
    CompositeSynchronizedSolverStep* createPreprocessStep(SolverGraph& graph);
    /// Rebuilds the own query object when it is marked dirty. "Collider not available! Own query object can not
    /// be created." without a BVH collider; the object then stays dirty.
    void setupOwnQueryObject();
    const SPHEngine::QueryObject& ownQueryObject() const { return m_ownQuery; }
    bool ownQueryObjectDirty() const { return m_ownQueryObjectDirty; }
    void onRebuildSceneBVHCallback() override { m_ownQueryObjectDirty = true; }
    /// The base's mask plus one class bit: 0x40, 0x80 or 0x100 by the ratio of the rigid spacing to the
    /// smallest rigid spacing of the SPH solvers on the "ParticleSpacing" input.
    void updateStoredNeighborMask() override;
    /// On a worker object: its default MPI particle object takes the kernel support radius as its query radius, so
    /// that the particles of the other workers within reach of this worker's box arrive as its halo.
    void updateMpiQueryRadii() override;

    // Components and heat.
    /// The first position-correction component of the solver, created and appended when there is none.
    PositionCorrectionComponent* ensureHasPositionCorrectionComponent();
    /// The first pressure-solver component of the solver, created and appended when there is none; it is also
    /// remembered as the solver's pressure component.
    PressureSolverComponent* ensureHasPressureComponent();
    PressureSolverComponent* pressureComponent() const { return m_pressureComponent; }
    bool thermodynamicsActive() const override;
    bool thermallyInteracting(const ParticleSolver* other) const override;
    bool thermallyInteracting(const SphRigid* rigid) const override;
    /// No heat exchange here; the liquid layer decides for liquids.
    bool thermallyInteractsWithOtherObjects() const override { return false; }

    // Lifecycle.
    void onInitializationCallback() override;
    void loadFrameDataCallback() override;
    void prepareForSimulation() override;
    void spacingChangedCallback() override;
    void dimensionChangedCallback() override;
    virtual void rigidSpacingChangedCallback();
    /// Sets the pending thinning request when the solver is optimised for a closed domain.
    void notifyOneTimeSourceEmission() override;
    bool pendingThinningRequest() const { return m_pendingThinningRequest; }
    void clearPendingThinningRequest() { m_pendingThinningRequest = false; }

Q_SIGNALS:
    void restDensityChanged(double restDensity);
    void rigidSpacingChanged(double rigidSpacing);

protected:
    bool m_noBoundaryGap = true;
    double m_restDensity = 998.2071;
    double m_forceCoefficient = 1.2;
    double m_samplingCorrection = 1.0;
    double m_densityCorrection = 1.0;
    bool m_stuckPrevention = true;
    // The liquid layer sets its own; these keep every other descendant's saved values defined.
    double m_stuckThreshold = 0.9;
    double m_maxDensityThreshold = 1.6;
    double m_minDensityClampValue = 0.85;
    double m_minFluidMaxDensityCoefficient = 0.98;
    double m_densityScaleMax = 0.01;
    bool m_optimizeForClosedDomain = false;
    double m_targetFillRatio = 0.9975;
    bool m_enableDensityCorrectionForClosedDomain = false;
    double m_holeDetectionThreshold = 0.4;
    DensityKernelType m_densityKernelType = DensityKernelType::CubicSpline;
    double m_levelInterfaceGradientScale = 1.04;
    double m_gcCorrectionFactorGap = 0.74;
    double m_gcCorrectionFactorNoGap = 1.32;

    double m_mass = 0.0;
    bool m_usePerParticleRestDensity = false;
    bool m_ownQueryObjectDirty = true;
    bool m_pendingThinningRequest = false;
    PositionCorrectionComponent* m_positionCorrectionComponent = nullptr;
    PressureSolverComponent* m_pressureComponent = nullptr;
    std::unique_ptr<ThermoBaseSolver> m_thermoSolver;

    CubicSplineKernelSet m_cubicSplineKernels { Kernel::Smoothing::CubicSpline::kSupportFactor };
    WendlandC6KernelSet m_wendlandC6Kernels { Kernel::Smoothing::WendlandC6_2h::kSupportFactor };
    WendlandC6_24KernelSet m_wendlandC6_24Kernels { Kernel::Smoothing::WendlandC6_24h::kSupportFactor };
    SPHEngine::QueryObject m_ownQuery;

    BufferSet::TypedBufferRef<float> m_densities;
    BufferSet::TypedBufferRef<float> m_restDensities;
    BufferSet::TypedBufferRef<float> m_pressures;
};

template <class F>
void SphSolver::processRigidNeighborsVectorized(
    const RigidParticleSubsampling* sampling, const NeighborList& list, F& body) const
{
    const double samplingSpacing = sampling->sampling()->getSpacing();
    const double ownRigidSpacing = rigidSpacing();
    if (samplingSpacing == ownRigidSpacing) {
        sampling->processRigidNeighborsVectorized(list, body);
        return;
    }
    const float s = static_cast<float>(samplingSpacing);
    const float r = static_cast<float>(ownRigidSpacing);
    sampling->processRigidNeighborsVectorized(list, body, (s * s) / (r * r));
}

} // namespace Merix::Core
