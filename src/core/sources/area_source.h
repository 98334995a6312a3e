#pragma once

#include "core/sources/particle_source.h"
#include "core/sources/rain_drop_distribution.h"
#include "core/sources/volume_component.h"

#include <cstdint>

namespace Merix::Core {

/// Emits fluid continuously from an area; its volume component takes the solids' meshes. The shape of the
/// area ("areaType") and the kind of emission ("emitType") select how it emits; the emission itself is not
/// built yet.
class AreaSource : public ParticleSource
{
    Q_OBJECT
    Q_PROPERTY(AreaType areaType READ areaType WRITE setAreaType)
    Q_PROPERTY(EmitType emitType READ emitType WRITE setEmitType)
    Q_PROPERTY(VelocityProfile velocityProfile READ velocityProfile WRITE setVelocityProfile)
    Q_PROPERTY(double coneAngle MEMBER m_coneAngle)
    Q_PROPERTY(bool specifyDropDiameters READ specifyDropDiameters WRITE setSpecifyDropDiameters)
    Q_PROPERTY(double minDropDiameter READ minDropDiameter WRITE setMinDropDiameter)
    Q_PROPERTY(double maxDropDiameter READ maxDropDiameter WRITE setMaxDropDiameter)

public:
    enum AreaType : std::int32_t { Seedpoint = 0, Rectangle = 1, Circle = 2, FlatJet = 3, Cone = 4 };
    Q_ENUM(AreaType)
    enum EmitType : std::int32_t { Continuous = 0, Rain = 1 };
    Q_ENUM(EmitType)
    enum VelocityProfile : std::int32_t { Uniform = 0, PipeFlow = 1, VelocityField = 2 };
    Q_ENUM(VelocityProfile)

    explicit AreaSource(PluginFactory* factory);
    ~AreaSource() override;

    VolumeComponent& volumeComponent() { return m_volume; }
    RainDropDistribution& rainDropDistribution() { return m_rainDropDistribution; }

    /// Circle whenever the velocity profile is PipeFlow, otherwise the stored area type.
    AreaType areaType() const { return m_velocityProfile == PipeFlow ? Circle : m_areaType; }
    /// The area type as stored, whatever the velocity profile.
    AreaType storedAreaType() const { return m_areaType; }
    /// Stores the area type without any further effect (no notification); callers refresh the source with
    /// onAreaImplementationChanged.
    void storeAreaType(AreaType type) { m_areaType = type; }
    /// Stores the area type, then onAreaImplementationChanged and resetMaxSpeed.
    void setAreaType(AreaType type);
    EmitType emitType() const { return m_emitType; }
    /// Stores the kind and re-applies the current scale so that the area can correct it for the new kind; an
    /// initialised source refreshes its shown properties.
    void setEmitType(EmitType type);
    VelocityProfile velocityProfile() const { return m_velocityProfile; }
    /// Stores the profile, then onAreaImplementationChanged and resetMaxSpeed.
    void setVelocityProfile(VelocityProfile profile);
    /// The opening angle of the cone area, in degrees.
    double coneAngle() const { return m_coneAngle; }

    /// Brings the source's dependent state in line with its area: an initialised source refreshes which
    /// properties are shown; before initialisation nothing happens.
    void onAreaImplementationChanged();
    /// Forgets the cached maximum emission speed (-1: not known), so that the next step measures it again.
    void resetMaxSpeed() { m_velocityFieldMaxSpeed = -1.0; }
    double velocityFieldMaxSpeed() const { return m_velocityFieldMaxSpeed; }

    bool specifyDropDiameters() const { return m_rainDropDistribution.specifyDropDiameters(); }
    void setSpecifyDropDiameters(bool specify) { m_rainDropDistribution.setSpecifyDropDiameters(specify); }
    double minDropDiameter() const { return m_rainDropDistribution.minDropDiameter(); }
    void setMinDropDiameter(double diameter) { m_rainDropDistribution.setMinDropDiameter(diameter); }
    double maxDropDiameter() const { return m_rainDropDistribution.maxDropDiameter(); }
    void setMaxDropDiameter(double diameter) { m_rainDropDistribution.setMaxDropDiameter(diameter); }

    // The area emission is not built yet: the source never emits.
    void synchronizeValues(const SceneState&) override { }
    bool sourceEmitsAtTime(const SceneState&) const override { return false; }
    void emitNow(const SceneState&, const double&) override { }

protected:
    void addPropertyGroups() override;
    using ParticleSource::addPropertyGroups;
    void addProperties() override;

private:
    VolumeComponent m_volume;
    RainDropDistribution m_rainDropDistribution;
    AreaType m_areaType = Seedpoint;
    EmitType m_emitType = Continuous;
    VelocityProfile m_velocityProfile = Uniform;
    double m_coneAngle = 45.0;
    double m_velocityFieldMaxSpeed = -1.0;
};

} // namespace Merix::Core
