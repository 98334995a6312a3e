#pragma once

#include "core/sensors/sensor.h"
#include "core/utility/obb.h"

namespace Merix::Core {

class ParticleProvider;
class StatisticRegisterItemBase;

/// How much of an oriented box is occupied by particles (the non-void volume) and the remaining fraction (the
/// porosity). The box is the sensor's own transform: centre, orientation, and the scale as edge lengths. Any
/// placed particle set can be connected; the boundary particles of solids count with their volume scale, and
/// the scaled results are further corrected by "correctionValue". The results are statistics only.
class PorositySensor : public ParticleSensor
{
    Q_OBJECT
    Q_PROPERTY(double correctionValue READ correctionValue WRITE setCorrectionValue)

public:
    explicit PorositySensor(PluginFactory* factory);
    ~PorositySensor() override;

    Q_INVOKABLE double correctionValue() const { return m_correctionValue; }
    /// Stores the value and sets the lazy-update flag.
    Q_INVOKABLE void setCorrectionValue(double value);
    const OBB& box() const { return m_box; }

    /// Measures at the state's time (the scene's when `state` is null); nothing without an initialised scene.
    /// A connected particle set without a vec3f column "Position" ends the update with std::invalid_argument and
    /// no statistic logged.
    void update(const SceneState* state, double dt) override;
    void addProperties() override;
    void registerStatistics() override;
    bool gathersStatsInPostprocessing() const override;

private:
    void updateBox();
    void providerConnected(ParticleProvider* provider);
    void providerDisconnected(ParticleProvider* provider);

    OBB m_box;
    double m_correctionValue = 0.7;
    StatisticRegisterItemBase* m_porosityStatistic = nullptr;
    StatisticRegisterItemBase* m_scaledPorosityStatistic = nullptr;
    StatisticRegisterItemBase* m_computeVolumeTiming = nullptr;
    StatisticRegisterItemBase* m_nonVoidVolumeStatistic = nullptr;
    StatisticRegisterItemBase* m_scaledNonVoidVolumeStatistic = nullptr;
    StatisticRegisterItemBase* m_boxVolumeStatistic = nullptr;
};

} // namespace Merix::Core
