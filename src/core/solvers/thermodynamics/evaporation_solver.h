#pragma once

#include "core/objects/property_holder.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class Air;
class SphLiquidSolver;

/// The evaporation component of a liquid: its settings, registered on the liquid by name, and the rules that
/// need no evaporation physics (no air left switches it off). Mass transfer arrives with evaporation itself.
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

    explicit EvaporationSolver(SphLiquidSolver* owner);
    ~EvaporationSolver() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    /// Shows the dependent settings only while evaporation is on.
    void enableDisableProperties() override;

    bool performEvaporation() const { return m_performEvaporation; }
    /// Stores the switch and updates which dependent settings are shown.
    void setPerformEvaporation(bool on);
    bool anisothermal() const { return m_anisothermal; }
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
    /// Evaporation is on while the liquid's own heat transport is not computed.
    bool onlyEvaporationRequired() const;
    /// The evaporation of one step of `timestep` seconds; false when it integrated the particles itself, so that
    /// the ordinary integration leaves them alone. Until mass transfer exists nothing evaporates: true.
    bool updateEvaporation(double timestep) const
    {
        static_cast<void>(timestep);
        return true;
    }
    /// No limit until mass transfer exists (the largest double).
    double computeRequiredTimestepForEvaporation() const;
    /// One record per air object on the liquid's "Air" input, in connection order; clears the report that no
    /// particles are left.
    void prepareForSimulation();
    void updateBufferCompressionError() { }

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
            * (equilibriumVaporPressure(temperature) - record.m_waterVaporPressure);
        if (factor < 0.0) {
            record.markCondensating();
            return 0.0;
        }
        return factor;
    }
    /// After a pass over the active records: a critical message for each that is condensating, and one when a
    /// temperature lay outside the range of the vapour-pressure formula.
    void postprocessEvaporationFactors();
    const std::vector<EvaporationFactorHelper*>& activeFactorHelpers() const { return m_activeFactorHelpers; }
    const std::vector<std::unique_ptr<EvaporationFactorHelper>>& factorHelpers() const { return m_factorHelpers; }
    /// Whether the liquid has no per-particle temperatures (its thermal "temperature" column is absent or off).
    bool isIsothermalFluid() const;
    /// Equilibrium vapour pressure of water (Pa) at `temperature` (°C) by the Magnus formula; 0 outside
    /// [-45, 60] °C, which is reported by the next postprocessEvaporationFactors().
    double equilibriumVaporPressure(double temperature) const
    {
        if (!(temperature >= -45.0 && temperature <= 60.0)) {
            m_temperatureOutOfRange.store(true, std::memory_order_relaxed);
            return 0.0;
        }
        return 611.2 * std::exp(17.62 * temperature / (243.12 + temperature));
    }
    /// The liquid's evaporation found no particles left to evaporate (and said so); cleared by the preparation.
    bool noParticlesReported() const { return m_noParticlesReported; }
    void setNoParticlesReported(bool reported) { m_noParticlesReported = reported; }

    /// Fills the record's factors for its air object from the air's temperature, humidity, wind speed and
    /// pressure and the liquid's own temperature: water vapour pressure = EVP(air) × humidity / 100, mass
    /// transfer = (evapPrefactor + evapPrefactorWindspeed × wind) × 0.622 / pressure, step factor = mass transfer
    /// × hours × (EVP(liquid) − water vapour pressure).
    void computeEvaporationFactor(EvaporationFactorHelper& record, const Air& air) const;

private:
    SphLiquidSolver* m_liquid;
    bool m_performEvaporation = false;
    bool m_anisothermal = false;
    double m_evapPrefactor = 1.0;
    double m_evapPrefactorWindspeed = 0.0;
    double m_maxEvapThicknessPerTimestep = 0.1;
    double m_equilibrationDuration = 0.0;
    ComputationMethod m_evpCompMethod = Magnus;
    EquilibrationPhase m_equilibrationPhase = None;
    std::vector<std::unique_ptr<EvaporationFactorHelper>> m_factorHelpers;
    std::vector<EvaporationFactorHelper*> m_activeFactorHelpers;
    /// Whether the liquid was isothermal when the active records were built.
    bool m_isothermal = true;
    bool m_noParticlesReported = false;
    mutable std::atomic<bool> m_temperatureOutOfRange { false };
};

} // namespace Merix::Core
