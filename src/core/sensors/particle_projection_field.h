#pragma once

#include "core/sensors/data_field_wrapper.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

class ParticleSolver;
class StatisticRegisterItemBase;

/// A planar field filled by projecting the particles of one connected solver onto the plane: each particle over
/// the plane's footprint, on the side its normal points to, spreads a weight over the cells near it, by a 2D cubic
/// spline or by the area its square footprint shares with each cell. The derived classes say what a weighted
/// contribution adds to a cell and what a cell's final value is.
class ParticleProjectionField : public DataFieldWrapper<float>
{
    Q_OBJECT
    Q_PROPERTY(SamplingType samplingType READ samplingType WRITE setSamplingType)
    Q_PROPERTY(double threshold READ threshold WRITE setThreshold)

public:
    enum SamplingType : std::int32_t { KernelBased = 0, Geometric = 1 };
    Q_ENUM(SamplingType)

    /// sigma = 10 / (7 pi) of the 2D cubic spline, as float.
    static constexpr float kKernelSigma = 0.45472839f;

    explicit ParticleProjectionField(PluginFactory* factory = nullptr);
    ~ParticleProjectionField() override;

    /// Projects the solver's particles and finalises the cells; nothing without a solver or an initialised scene.
    void update(const SceneState* state, double dt) override;
    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using DataFieldWrapper<float>::addPropertyGroups;
    /// Shows threshold exactly for kernel-based sampling.
    void enableDisableProperties() override;

    SamplingType samplingType() const { return m_samplingType; }
    void setSamplingType(SamplingType type);
    double threshold() const { return m_threshold; }
    void setThreshold(double threshold);

    /// The connected solver's particle spacing (twice its particle radius); requires a solver.
    double particleSpacing() const;
    ParticleSolver* solver() const { return m_solver; }

    // Per particle and cell; `q` is the particle in plane coordinates (the square |x|, |z| <= 0.5 at y = 0).
    virtual bool considerParticle(const Math::vec3f& q) const;
    virtual double particleWeight(const Math::vec<2, int>& cell, const Math::vec3f& q) const;
    virtual int numberOfNeighborCellsToBeChecked() const;
    double particleWeightKernelBased(const Math::vec<2, int>& cell, const Math::vec3f& q) const;
    double particleWeightGeometric(const Math::vec<2, int>& cell, const Math::vec3f& q) const;
    /// The 2D cubic spline of support two spacings at `d` spacings, times (cell size / spacing)^2.
    double kernelVal(double d) const;

protected:
    /// Prepares the derived class's per-cell data for one update, before any particle is scattered.
    virtual void initializeField() = 0;
    /// Adds one particle's contribution to cell (i, j); called concurrently, also for one cell.
    virtual void accumulateValue(int i, int j, unsigned particleIndex, const Math::vec3f& q, float weight) = 0;
    /// The final value of a valid cell; called concurrently for different cells.
    virtual float finalizeValue(int i, int j) = 0;
    /// Logs the derived statistics after an update with at least one valid cell.
    virtual void updateStatistics(float meanValue) = 0;

    /// Logs `value` into `item` prepared for average reduction; nothing without an item.
    static void logStatistic(StatisticRegisterItemBase* item, float value);

    ParticleSolver* m_solver = nullptr;
    double m_kernelScale = 1.0;

private:
    void onParticlesConnectionChanged();

    SamplingType m_samplingType = Geometric;
    double m_threshold = 0.4;
    StatisticRegisterItemBase* m_updateTimingItem = nullptr;
};

} // namespace Merix::Core
