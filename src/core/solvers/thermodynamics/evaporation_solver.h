#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/property_holder.h"
#include "core/utility/math/vec.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class Air;
class SphLiquidSolver;
class StatisticRegisterItemBase;

/// The evaporation of a liquid into the air objects on its "Air" input: its settings (registered on the liquid by
/// name), the vapour pressure of water (Magnus formula or the saturation table), the evaporation factors per air
/// object and step, the time-step limit, the mass taken from the free-surface particles (removing those used up
/// and sharing their deficit with their neighbours), equilibration phases, the liquid's wetting of solid films and
/// the statistics of the evaporated volume.
class EvaporationSolver : public PropertyHolder
{
    Q_GADGET

public:
    /// When the air is brought into equilibrium; key names are stored in scene files.
    enum EquilibrationPhase : std::int32_t { None = 0, DeletedParticles = 1, FrameWise = 2 };
    Q_ENUM(EquilibrationPhase)
    /// How the saturation vapour pressure is computed; key names are stored in scene files.
    enum ComputationMethod : std::int32_t { Magnus = 0, Webbook = 1 };
    Q_ENUM(ComputationMethod)

    /// The evaporation of the liquid into one connected air object over one step.
    struct EvaporationFactorHelper
    {
        explicit EvaporationFactorHelper(Air* air)
            : m_air(air)
        { }

        Air* m_air;
        /// The step length in hours.
        double m_timeFactor = 0.0;
        /// Evaporation coefficient × 0.622 / air pressure.
        double m_massTransferFactor = 0.0;
        /// Partial water vapour pressure of the air (Pa).
        double m_waterVaporPressure = 0.0;
        /// Evaporated mass per unit area over the step at the liquid's own temperature.
        double m_stepFactor = 0.0;
        /// Once set, the air and the liquid exchange no mass for the rest of the run. Threads of one pass may
        /// set it at once; it only ever goes from off to on, so relaxed order suffices.
        std::atomic<bool> m_condensating { false };

        bool condensating() const { return m_condensating.load(std::memory_order_relaxed); }
        void markCondensating() { m_condensating.store(true, std::memory_order_relaxed); }
    };

    /// The largest double: no time-step limit.
    static constexpr double kNoLimit = 1.7976931348623157e308;

    /// Adds the disabled columns "evaporation_mass", "evaporation_mass_remainder", "evaporation_mass_distr" and
    /// "evaporation_mass_surface_only" to the liquid and registers the statistics. A particle holds its
    /// "evaporation_mass" less its "evaporation_mass_remainder".
    explicit EvaporationSolver(SphLiquidSolver* owner);
    ~EvaporationSolver() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    /// Shows the dependent settings only while evaporation is on (the duration only with a phase).
    void enableDisableProperties() override;
    void registerStatistics();

    bool performEvaporation() const { return m_performEvaporation; }
    /// Switching on an initialised liquid without air logs and throws std::runtime_error; a change sizes or
    /// releases the redistribution columns.
    void setPerformEvaporation(bool on);
    /// The liquid's thermal flag that keeps "temperature" while thermodynamics is off.
    bool anisothermal() const;
    void setAnisothermal(bool on);
    EquilibrationPhase equilibrationPhase() const { return m_equilibrationPhase; }
    void setEquilibrationPhase(EquilibrationPhase phase);
    double evapPrefactor() const { return m_evapPrefactor; }
    void setEvapPrefactor(double value) { m_evapPrefactor = value; }
    double evapPrefactorWindspeed() const { return m_evapPrefactorWindspeed; }
    void setEvapPrefactorWindspeed(double value) { m_evapPrefactorWindspeed = value; }
    double maxEvapThicknessPerTimestep() const { return m_maxEvapThicknessPerTimestep; }
    void setMaxEvapThicknessPerTimestep(double value) { m_maxEvapThicknessPerTimestep = value; }
    double equilibrationDuration() const { return m_equilibrationDuration; }
    void setEquilibrationDuration(double value) { m_equilibrationDuration = value; }
    ComputationMethod evpCompMethod() const { return m_evpCompMethod; }
    void setEvpCompMethod(ComputationMethod value) { m_evpCompMethod = value; }

    /// With evaporation on and no air connected to the liquid any more: a critical message and evaporation off.
    void updatePerformEvaporation();
    /// Evaporation is on and no equilibration phase runs: the liquid stands still and only evaporates.
    bool onlyEvaporationRequired() const { return m_performEvaporation && !m_inEquilibrationPhase; }
    /// Evaporation is on, or a solid of the liquid's collider holds a wetting film.
    bool needsBuffers() const;
    bool hasIntegratedFilm() const;
    /// The step of `timestep` seconds; false when the liquid must not move in it (an evaporation step).
    bool updateEvaporation(double timestep);
    /// The step limit from the largest factor at the surface: maxEvapThicknessPerTimestep × m / (6 s² r), at least
    /// the liquid's maximum step; kNoLimit without a positive factor.
    double computeRequiredTimestepForEvaporation();
    /// One record per air object on the liquid's "Air" input, in connection order; the columns follow the need;
    /// clears the report that no particles are left.
    void prepareForSimulation();
    /// "evaporation_mass" and its remainder are written without loss.
    void updateBufferCompressionError();
    /// The evaporation step: takes mass from the surface particles inside active air objects, removes those used
    /// up, shares their deficit with their neighbours and adds the evaporated mass to the air.
    void integrateEvaporation(double timestep);
    /// Moves mass from the liquid's particles into the wetting films of the solids next to them.
    void integrateFilm(double timestep);
    /// The columns follow the need (`release` drops "evaporation_mass"); "isOnSurface" and "surfaceArea" follow.
    void updateBuffers(bool release);

    // The factors of one step, shared with the solids' film evaporation.
    /// Rebuilds the active records for a step of `timestep` seconds: every record whose air is active
    /// (refreshing its transform) and that is not condensating, with its factors for the step. An isothermal
    /// liquid whose factor comes out negative marks the record condensating (it stays listed for this step).
    void preprocessEvaporationFactors(double timestep);
    /// The evaporated mass per unit area of active record `index` at liquid temperature `temperature` (°C):
    /// for an isothermal liquid the step factor (0 once condensating), else computed from the temperature, and
    /// 0 with the record marked condensating where that is negative. Safe from several threads at once.
    double evaporationFactor(int index, double temperature) const
    {
        EvaporationFactorHelper& record = *m_activeFactorHelpers[static_cast<std::size_t>(index)];
        if (m_isothermal)
            return record.condensating() ? 0.0 : record.m_stepFactor;
        const double factor = record.m_massTransferFactor * record.m_timeFactor
            * (getEquilibriumVaporPressure(temperature) - record.m_waterVaporPressure);
        if (factor < 0.0) {
            record.markCondensating();
            return 0.0;
        }
        return factor;
    }
    /// After a pass over the active records: a critical message for each that is condensating, and one when a
    /// temperature lay outside the range of the vapour-pressure method.
    void postprocessEvaporationFactors();
    const std::vector<EvaporationFactorHelper*>& activeFactorHelpers() const { return m_activeFactorHelpers; }
    const std::vector<std::unique_ptr<EvaporationFactorHelper>>& factorHelpers() const { return m_factorHelpers; }
    /// Whether the liquid has no per-particle temperatures (its thermal "temperature" column is absent or off).
    bool isIsothermalFluid() const;

    /// Equilibrium vapour pressure of water (Pa) at `temperature` (°C) by the chosen method; 0 outside its range
    /// (and for a non-finite temperature), which is reported by the next postprocessEvaporationFactors().
    double getEquilibriumVaporPressure(double temperature) const
    {
        if (m_evpCompMethod != Webbook)
            return computeEVPFromMagnusFormula(temperature);
        // A truncation of NaN or of a temperature beyond the int range is undefined: such values are out of range.
        if (!(temperature > -1.0 && temperature < 375.0)) {
            m_temperatureOutOfRange.store(true, std::memory_order_relaxed);
            return 0.0;
        }
        return computeEVPFromWebbook(static_cast<int>(temperature));
    }
    /// 10⁶ × the saturation table's entry for `degrees` °C (0 to 374); 0 and the range flag otherwise.
    double computeEVPFromWebbook(int degrees) const;
    /// 611.2 × exp(17.62 T / (243.12 + T)) for T in [-45, 60] °C; 0 and the range flag otherwise (NaN too).
    double computeEVPFromMagnusFormula(double temperature) const
    {
        if (!(temperature >= -45.0 && temperature <= 60.0)) {
            m_temperatureOutOfRange.store(true, std::memory_order_relaxed);
            return 0.0;
        }
        return 611.2 * std::exp(17.62 * temperature / (243.12 + temperature));
    }
    /// Partial water-vapour pressure (Pa) of air at `temperature` (°C) and `relativeHumidity` (percent).
    double computeWaterVaporPressure(double temperature, double relativeHumidity) const
    {
        // The fraction first, so that saturated air at the liquid's temperature gives exactly the liquid's pressure.
        return getEquilibriumVaporPressure(temperature) * (relativeHumidity / 100.0);
    }
    /// evapPrefactor + evapPrefactorWindspeed × `windSpeed`.
    double computeEvaporationCoefficient(double windSpeed) const
    {
        return m_evapPrefactor + m_evapPrefactorWindspeed * windSpeed;
    }
    static bool isCondensating(double factor) { return factor < 0.0; }
    bool temperatureOutOfRange() const { return m_temperatureOutOfRange.load(std::memory_order_relaxed); }
    /// The liquid's evaporation found no particles left to evaporate (and said so); cleared by the preparation.
    bool noParticlesReported() const { return m_noParticlesReported; }
    void setNoParticlesReported(bool reported) { m_noParticlesReported = reported; }
    bool inEquilibrationPhase() const { return m_inEquilibrationPhase; }
    int removalThreshold() const { return m_removalThreshold; }
    int removedParticleCount() const { return m_removedParticleCount; }

    /// Fills the record's factors for its air object from the air's temperature, current humidity, wind speed and
    /// pressure and the liquid's own temperature: water vapour pressure = EVP(air) × humidity / 100, mass
    /// transfer = (evapPrefactor + evapPrefactorWindspeed × wind) × 0.622 / pressure, step factor = mass transfer
    /// × hours × (EVP(liquid) − water vapour pressure).
    void computeEvaporationFactor(EvaporationFactorHelper& record, const Air& air) const;

private:
    enum Statistic : std::size_t {
        kEvaporatedVolume,
        kEvaporatedVolumeSum,
        kEvaporationTime,
        kExposedSurfaceArea,
        kEvaporationUpdate,
        kStatisticCount
    };

    /// The liquid's scene time, 0 outside a scene.
    double sceneTime() const;
    /// The liquid's frame number, -1 outside a scene.
    int currentFrame() const;
    /// The first pass of the evaporation step; returns the numbers of evaporating and of removed particles.
    std::pair<std::int64_t, std::int64_t> evaporateSurface(std::vector<double>& sums);
    /// One redistribution pass; returns the number of particles it removed.
    std::int64_t redistributeDeficits(std::vector<double>& sums);
    /// The index in the step's air sums of the first active record whose air holds `position`, or -1.
    int recordIndexAt(const Math::vec3f& position) const;
    /// The liquid's kernel weight at `distance` (single precision).
    float kernelWeight(float distance) const;
    /// Refreshes the liquid's neighbour lists at the current scene time.
    void updateNeighbors();

    SphLiquidSolver* m_liquid;
    bool m_performEvaporation = false;
    double m_evapPrefactor = 11.0;
    double m_evapPrefactorWindspeed = 19.0;
    double m_maxEvapThicknessPerTimestep = 1.0;
    double m_equilibrationDuration = 1.0;
    ComputationMethod m_evpCompMethod = Webbook;
    EquilibrationPhase m_equilibrationPhase = None;
    std::vector<std::unique_ptr<EvaporationFactorHelper>> m_factorHelpers;
    std::vector<EvaporationFactorHelper*> m_activeFactorHelpers;
    /// Whether the liquid was isothermal when the active records were built.
    bool m_isothermal = true;
    bool m_inEquilibrationPhase = false;
    double m_equilibrationTime = 0.0;
    int m_removalThreshold = 0;
    int m_removedParticleCount = 0;
    int m_referenceFrame = -1;
    bool m_noParticlesReported = false;
    mutable std::atomic<bool> m_temperatureOutOfRange { false };
    BufferSet::TypedBufferRef<float> m_masses;
    /// Per particle, the mass evaporated that "evaporation_mass" does not show yet (below its last place).
    BufferSet::TypedBufferRef<float> m_remainders;
    BufferSet::TypedBufferRef<float> m_distributions;
    BufferSet::TypedBufferRef<bool> m_surfaceOnly;
    StatisticRegisterItemBase* m_statistics[kStatisticCount] = {};
};

} // namespace Merix::Core
