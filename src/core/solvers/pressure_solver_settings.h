#pragma once

#include "core/particles/particle_provider.h"

#include <QtCore/QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>

namespace Merix::Core {

class ImplicitPressureSolverSettings;
class ParticleWorldState;
class PressureSolverComponent;

/// The progress of one relaxed-Jacobi iteration of one solver. Density errors and residuals are fractions; the
/// avg fields and highDensityFraction are sums weighted with particleWeight. It travels between MPI workers as
/// its raw bytes, so it stays trivially copyable and keeps its field order.
struct PressureSolverIterationStatistic
{
    double avgDensityError = 0.0;
    double maxDensityError = std::numeric_limits<double>::lowest();
    double maxResidual = 0.0;
    double avgResidual = 0.0;
    double avgPressure = 0.0;
    double avgPressureChange = 0.0;
    std::uint32_t iterations = 0;
    double highDensityFraction = 0.0;
    double particleWeight = 1.0;
    double equivalentParticleCount = 1.0;
    double highDensityLimit = 0.01;

    /// Combines the statistic of another thread or worker: sums and maxima; the per-solve fields and the
    /// iteration counter keep this (the first worker's) value.
    PressureSolverIterationStatistic& operator+=(const PressureSolverIterationStatistic& other);
    friend PressureSolverIterationStatistic operator+(
        PressureSolverIterationStatistic left, const PressureSolverIterationStatistic& right)
    {
        left += right;
        return left;
    }
};

static_assert(std::is_trivially_copyable_v<PressureSolverIterationStatistic>,
    "the statistic is exchanged between workers as raw bytes");

/// How many relaxed-Jacobi iterations a solver asks for, and the adaptation of the relaxation factor ω. The
/// adaptation state (the last four fields) changes through const operations: each solve works on its own copy.
class IterativePressureSolverSettings
{
    Q_GADGET

public:
    /// The test that decides whether the iteration goes on; keys are stored by name.
    enum class StoppingCriterion : std::int32_t {
        DensityErrorAvg = 0,
        DensityErrorMax = 1,
        ResidualMax = 2,
        ResidualAvg = 3,
        DensityErrorCombined = 4,
    };
    Q_ENUM(StoppingCriterion)

    /// A mean pressure change within this share of the mean pressure counts as settled, whatever its pascals.
    static constexpr double kSettledPressureChangeShare = 0.01;

    IterativePressureSolverSettings() = default;
    IterativePressureSolverSettings(std::uint32_t minIterations, std::uint32_t maxIterations, double toleratedResidual,
        double highDensityThreshold, StoppingCriterion stoppingCriterion, double maxToleratedHighDensityPercentage,
        double rjOmega, bool enableAdaptiveRjOmega, bool enableImprovedRJ);

    /// True while the thresholds are not met. Comparisons are strict, so equality and NaN count as met; a
    /// solver without particles (equivalentParticleCount 0) never asks for more.
    bool evaluateThresholds(const PressureSolverIterationStatistic& statistic) const;
    /// True while the solver wants another iteration: always below minIterations, never from maxIterations on.
    bool evaluateAbortCriteria(const PressureSolverIterationStatistic& statistic) const;
    /// Starts the adaptation of a solve at rjOmega.
    void prepareRJOmega() const;
    /// Adapts omega after an iteration that did not end the solve; omega stays in [0.2, 0.7].
    void updateRJOmega(const PressureSolverIterationStatistic& statistic) const;

    std::uint32_t minIterations = 1;
    std::uint32_t maxIterations = 100;
    double toleratedResidual = 0.1;
    double highDensityThreshold = 5.0;
    /// When set, iterating also goes on while the mean pressure change of an iteration exceeds both
    /// maxToleratedPressureChange (Pa) and kSettledPressureChangeShare of the mean pressure.
    bool checkPressureChange = false;
    double maxToleratedPressureChange = 10.0;
    StoppingCriterion stoppingCriterion = StoppingCriterion::DensityErrorCombined;
    double maxToleratedHighDensityPercentage = 0.01;
    double rjOmega = 0.5;
    bool enableAdaptiveRjOmega = true;
    bool enableImprovedRJ = false;
    mutable double omega = 0.5;
    mutable double omegaStep = 0.05;
    mutable double bestAvgDensityErrorPercentage = -1.0;
    mutable double bestMaxDensityErrorPercentage = -1.0;
};

/// The right-hand side of a particle's pressure equation: settings, component, particle index,
/// particleRestDensity, inverseTimeStep, currentError, predictedChange. Called concurrently for many particles.
using PressureSourceTerm = std::function<double(
    const ImplicitPressureSolverSettings&, PressureSolverComponent*, std::size_t, double, double, double, double)>;

/// s = currentError.
struct OnlyCurrentErrorSourceTerm
{
    double operator()(const ImplicitPressureSolverSettings& settings, PressureSolverComponent* component,
        std::size_t index, double particleRestDensity, double inverseTimeStep, double currentError,
        double predictedChange) const;
};

/// s = currentError + predictedChange.
struct PredictedErrorSourceTerm
{
    double operator()(const ImplicitPressureSolverSettings& settings, PressureSolverComponent* component,
        std::size_t index, double particleRestDensity, double inverseTimeStep, double currentError,
        double predictedChange) const;
};

/// s = max(currentError, 0) + predictedChange: an expansion already present (a positive current error) lowers the
/// pressure the divergence asks for; a compression already present does not raise it.
struct DivergencePredictedErrorHybridSourceTerm
{
    double operator()(const ImplicitPressureSolverSettings& settings, PressureSolverComponent* component,
        std::size_t index, double particleRestDensity, double inverseTimeStep, double currentError,
        double predictedChange) const;
};

/// The pressure-system options of one solver in the coupled implicit pressure solve.
class ImplicitPressureSolverSettings
{
    Q_GADGET

public:
    /// Names of the source-term choices that the liquid settings offer; the solve only calls sourceTerm.
    enum class SourceTerm : std::int32_t {
        OnlyDivergence = 0,
        CurrentDensity = 1,
        PredictedDensity = 2,
        PredictedDensityWithoutCurrentError = 3,
    };
    Q_ENUM(SourceTerm)

    PressureSourceTerm sourceTerm = PredictedErrorSourceTerm {};
    bool enableEquationOfState = false;
    double bulkModulus = 2.2e9;
    double forceCoefficient = 1.2;
    IterativePressureSolverSettings iterativeSettings;
    bool clampMinimumPressure = true;
    double minimumPressureClampValue = 0.0;
    bool clampHighPressure = false;
    double maximumPressure = 1e10;
    double pressureInitialValue = 0.5;
    bool useLastErrorForInitialPressure = true;
    bool scaleInitialPressureByPredictedChange = false;
    bool enableKernelCorrection = false;
    /// Without enableKernelCorrection: the rows of the particles next to a solid whose samples are one layer over its
    /// own surface with nothing behind it (the primitive shapes but a Box, whose walls have a virtual layer behind
    /// them, and the meshes) still take the corrected gradients, and every other row the plain ones. Next to such a
    /// solid's convex edges and curved faces the plain gradient of the samples and the liquid beside them counts
    /// part of the missing volume twice.
    bool correctNextToFreeSolids = false;
    bool clampNegativeDensityError = true;
    bool gcSymmetric = true;
    bool enableVoidPressureGradient = false;
    /// The shortest time (s) over which the solve takes back the density error it starts from. In a step shorter
    /// than this the source term receives that error as a rate over this time (currentError and inverseTimeStep
    /// alike): corrected within the step, the error would leave a velocity that grows as the step shrinks. 0: within
    /// every step, as the position corrections need, which move the particles without leaving them a velocity.
    double densityErrorTimescale = 0.0;
    std::function<void(const PressureSolverIterationStatistic&)> statisticsCallback;
    std::function<void(ParticleWorldState&, ImplicitPressureSolverSettings&)> prepareCallback;
    ParticleProvider::FilterMask neighborFilterMask { 0xFFFFFFFFu, 0u };
};

} // namespace Merix::Core
