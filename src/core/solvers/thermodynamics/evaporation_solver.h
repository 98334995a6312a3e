#pragma once

#include "core/objects/property_holder.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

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
    void prepareForSimulation() { }
    void updateBufferCompressionError() { }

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
};

} // namespace Merix::Core
