#pragma once

#include "core/parallel/op_list.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/sensor_plane_property_mapper.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

    // Per particle and cell; `q` is the particle in plane coordinates (the square |x|, |z| <= 0.5 at y = 0). The
    // weights read the solver's radius and spacing as the current update took them.
    virtual bool considerParticle(const Math::vec3f& q) const
    {
        return std::abs(static_cast<double>(q[0])) <= HALF_SIZE && std::abs(static_cast<double>(q[2])) <= HALF_SIZE
            && q[1] >= 0.0f;
    }
    virtual double particleWeight(const Math::vec<2, int>& cell, const Math::vec3f& q) const
    {
        switch (m_samplingType) {
        case KernelBased:
            return particleWeightKernelBased(cell, q);
        case Geometric:
            return particleWeightGeometric(cell, q);
        }
        return 0.0;
    }
    virtual int numberOfNeighborCellsToBeChecked() const;
    double particleWeightKernelBased(const Math::vec<2, int>& cell, const Math::vec3f& q) const
    {
        const double s = m_particleSpacing;
        const double cx = (cell[0] + 0.5) * static_cast<double>(m_invCellsX) - 0.5;
        const double cz = (cell[1] + 0.5) * static_cast<double>(m_invCellsZ) - 0.5;
        const auto ex = static_cast<float>(q[0] - cx);
        const auto ez = static_cast<float>(q[2] - cz);
        const auto gx = static_cast<float>(ex / s * scale()[0]);
        const auto gz = static_cast<float>(ez / s * scale()[2]);
        return kernelVal(std::sqrt(gx * gx + gz * gz));
    }
    /// The share of the particle's square of side 2r (r its radius) that lies in the cell.
    double particleWeightGeometric(const Math::vec<2, int>& cell, const Math::vec3f& q) const
    {
        const double rx = m_particleRadius / scale()[0];
        const double rz = m_particleRadius / scale()[2];
        const double ox = cellOverlap(cell[0], m_invCellsX, q[0], rx);
        const double oz = cellOverlap(cell[1], m_invCellsZ, q[2], rz);
        return std::max(ox, 0.0) * std::max(oz, 0.0) / ((2.0 * rx) * (2.0 * rz));
    }
    /// The length that the particle's square, centred at `centre` with half-side `half` (plane coordinates),
    /// shares with column (or row) `k` of width `inverseCells` along one axis; not positive when they do not meet.
    static double cellOverlap(int k, float inverseCells, float centre, double half)
    {
        const double low = static_cast<double>(static_cast<float>(k) * inverseCells) - 0.5;
        const double high = low + inverseCells;
        return std::min(centre + half, high) - std::max(centre - half, low);
    }
    /// The 2D cubic spline of support two spacings at `d` spacings, times (cell size / spacing)^2.
    double kernelVal(double d) const
    {
        const float a = static_cast<float>(d) * 0.5f;
        float b = 0.0f;
        if (a < 0.5f)
            b = (a * a * a - a * a) * 6.0f + 1.0f;
        else if (a < 1.0f)
            b = 2.0f * (1.0f - a) * (1.0f - a) * (1.0f - a);
        return static_cast<double>(b * kKernelSigma) * m_kernelScale;
    }

protected:
    /// Prepares the derived class's per-cell data for one update, before any particle is scattered.
    virtual void initializeField() = 0;
    /// Adds one particle's contribution to cell (i, j); called concurrently, also for one cell.
    virtual void accumulateValue(int i, int j, unsigned particleIndex, const Math::vec3f& q, float weight) = 0;
    /// The final value of a valid cell; called concurrently for different cells.
    virtual float finalizeValue(int i, int j) = 0;
    /// Logs the derived statistics after an update with at least one valid cell.
    virtual void updateStatistics(float meanValue) = 0;

    /// What the scatter of one update reads.
    struct ScatterSetup
    {
        Math::matrix44f toPlane;
        int reach = 0;
        const Math::vec3f* positions = nullptr;
        std::size_t count = 0;
        /// Weights above it make a cell valid.
        double limit = 0.0;
    };
    /// Appends the scatter of the particles to `list`; here with the per-particle operations called virtually.
    virtual void scatter(ParallelUtils::OpList<>& list, const ScatterSetup& setup);
    /// The scatter with the per-particle operations of `Derived` (a class that makes this class its friend)
    /// called directly, for derived classes that override `scatter` with it.
    template <class Derived>
    static void scatterAs(Derived& self, ParallelUtils::OpList<>& list, const ScatterSetup& setup);

    /// The derived classes' three statistics of `name` (minimum, maximum, average) in `unit`.
    void registerRangeStatistics(const std::string& name, const Units::Unit& unit)
    {
        m_rangeStatistics.registerOn(this, name, unit, false, false);
    }
    /// Logs the value range of the update and `meanValue` into them.
    void logRangeStatistics(float meanValue) const;
    /// The placed-object hooks of the height and velocity fields.
    bool setMembersAccordingToUpAxis() override { return true; }
    int asymmetricScaleDimensionsBitmask() override { return 5; }

    ParticleSolver* m_solver = nullptr;
    double m_kernelScale = 1.0;
    /// The solver's particle radius and spacing, taken at the start of each update.
    double m_particleRadius = 0.0;
    double m_particleSpacing = 0.0;

private:
    void onParticlesConnectionChanged();

    SensorPlaneStatisticItems m_rangeStatistics;

    SamplingType m_samplingType = Geometric;
    double m_threshold = 0.4;
    StatisticRegisterItemBase* m_updateTimingItem = nullptr;
};

template <class Derived>
void ParticleProjectionField::scatterAs(Derived& self, ParallelUtils::OpList<>& list, const ScatterSetup& setup)
{
    FieldEntry* entries = self.m_field->data().data();
    const int cellsX = self.m_cellsX;
    const int cellsZ = self.m_cellsZ;
    // A placement without perspective divides by exactly 1: the same point without the division.
    const Math::matrix44f& m = setup.toPlane;
    const bool affine = m(3, 0) == 0.0f && m(3, 1) == 0.0f && m(3, 2) == 0.0f && m(3, 3) == 1.0f;
    // The geometric weight of a class that keeps the common one is the product of one overlap per row and one per
    // column: a row or column the particle's square misses is passed over at once, and the half-sides are
    // formed once.
    constexpr bool kCommonWeight
        = !std::is_same_v<Derived,
              ParticleProjectionField> && std::is_same_v<decltype(&Derived::particleWeight), decltype(&ParticleProjectionField::particleWeight)>;
    const bool geometric = kCommonWeight && self.samplingType() == Geometric;
    const double rx = self.m_particleRadius / self.scale()[0];
    const double rz = self.m_particleRadius / self.scale()[2];
    const float inverseX = self.m_invCellsX;
    const float inverseZ = self.m_invCellsZ;
    list.map(setup.count,
        [&self, setup, entries, cellsX, cellsZ, affine, geometric, rx, rz, inverseX, inverseZ](std::size_t p) {
            constexpr bool kVirtual = std::is_same_v<Derived, ParticleProjectionField>;
            const Math::vec3f& x = setup.positions[p];
            const Math::matrix44f& toPlane = setup.toPlane;
            const Math::vec3f q = affine
                ? Math::vec3f(toPlane(0, 0) * x[0] + toPlane(0, 1) * x[1] + toPlane(0, 2) * x[2] + toPlane(0, 3),
                    toPlane(1, 0) * x[0] + toPlane(1, 1) * x[1] + toPlane(1, 2) * x[2] + toPlane(1, 3),
                    toPlane(2, 0) * x[0] + toPlane(2, 1) * x[1] + toPlane(2, 2) * x[2] + toPlane(2, 3))
                : toPlane * x;
            const bool considered = kVirtual ? self.considerParticle(q) : self.Derived::considerParticle(q);
            if (!considered)
                return;
            const int reach = setup.reach;
            const auto i0 = static_cast<int>((static_cast<double>(q[0]) + 0.5) * cellsX);
            const auto j0 = static_cast<int>((static_cast<double>(q[2]) + 0.5) * cellsZ);
            const auto add = [&](int i, int j, FieldEntry& entry, double w) {
                std::atomic_ref<float>(entry.weight).fetch_add(static_cast<float>(w), std::memory_order_relaxed);
                if constexpr (kVirtual)
                    self.accumulateValue(i, j, static_cast<unsigned>(p), q, static_cast<float>(w));
                else
                    self.Derived::accumulateValue(i, j, static_cast<unsigned>(p), q, static_cast<float>(w));
                if (w > setup.limit)
                    std::atomic_ref<bool>(entry.valid).store(true, std::memory_order_relaxed);
            };
            if (geometric) {
                const double area = (2.0 * rx) * (2.0 * rz);
                for (int j = std::max(j0 - reach, 0); j <= std::min(j0 + reach, cellsZ - 1); ++j) {
                    const double oz = cellOverlap(j, inverseZ, q[2], rz);
                    if (!(oz > 0.0))
                        continue;
                    for (int i = std::max(i0 - reach, 0); i <= std::min(i0 + reach, cellsX - 1); ++i) {
                        const double ox = cellOverlap(i, inverseX, q[0], rx);
                        if (!(ox > 0.0))
                            continue;
                        FieldEntry& entry = entries[static_cast<std::size_t>(j) * static_cast<std::size_t>(cellsX) + i];
                        if (!entry.active)
                            continue;
                        const double w = std::max(ox, 0.0) * std::max(oz, 0.0) / area;
                        if (w > 0.0)
                            add(i, j, entry, w);
                    }
                }
                return;
            }
            for (int j = std::max(j0 - reach, 0); j <= std::min(j0 + reach, cellsZ - 1); ++j)
                for (int i = std::max(i0 - reach, 0); i <= std::min(i0 + reach, cellsX - 1); ++i) {
                    FieldEntry& entry = entries[static_cast<std::size_t>(j) * static_cast<std::size_t>(cellsX) + i];
                    if (!entry.active)
                        continue;
                    const Math::vec<2, int> cell(i, j);
                    const double w = kVirtual ? self.particleWeight(cell, q) : self.Derived::particleWeight(cell, q);
                    if (!(w > 0.0))
                        continue;
                    add(i, j, entry, w);
                }
        });
}

} // namespace Merix::Core
