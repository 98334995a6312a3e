#pragma once

#include "core/objects/connections.h"
#include "core/solids/area_source_backplane_owner.h"
#include "core/sources/particle_source.h"
#include "core/sources/rain_drop_distribution.h"
#include "core/sources/source_area.h"
#include "core/sources/source_area_properties.h"
#include "core/sources/source_rigid_connection.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/sampling/halton_sampler.h"
#include "core/volumes/seed_point_receiver_interface.h"

#include <QtCore/QMetaObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class SphRigid;
namespace Storage {
struct NonePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

/// m p with the homogeneous divide, in single precision, inline for the per-particle loops (the library's
/// matrix operator is compiled out of line).
inline Math::vec3f transformPointInline(const Math::matrix44f& m, const Math::vec3f& p)
{
    float h[4];
    for (int r = 0; r < 4; ++r)
        h[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + m(r, 3);
    const float inverseW = 1.0f / h[3];
    return Math::vec3f(h[0] * inverseW, h[1] * inverseW, h[2] * inverseW);
}

/// Emits fluid continuously through an area (rectangle, circle, cone, flat jet or seed points) at a flow
/// rate or a speed, or rains drops on it. The area is a separate object that the source replaces whenever
/// the area type or the velocity profile changes; a backplane solid behind the area pushes the fluid out.
class AreaSource : public ParticleSource, public SeedPointReceiverInterface, public AreaSourceBackplaneOwner
{
    Q_OBJECT
    Q_PROPERTY(bool showBackPlane READ showBackPlane WRITE setShowBackPlane)
    Q_PROPERTY(AreaType areaType READ areaType WRITE setAreaType)
    Q_PROPERTY(EmitType emitType READ emitType WRITE setEmitType)
    Q_PROPERTY(VelocityProfile velocityProfile READ velocityProfile WRITE setVelocityProfile)
    Q_PROPERTY(bool finiteVolume READ finiteVolume WRITE setFiniteVolume)
    Q_PROPERTY(double volume READ volume WRITE setVolume)
    Q_PROPERTY(InflowUnit inflowUnit READ inflowUnit WRITE setInflowUnit)
    Q_PROPERTY(RainInflowUnit rainInflowUnit READ rainInflowUnit WRITE setRainInflowUnit)
    Q_PROPERTY(double volumeFlowRate READ volumeFlowRate WRITE setVolumeFlowRate)
    Q_PROPERTY(double volumeFlowrateInMMPerMin MEMBER m_precipitationHeight)
    Q_PROPERTY(double velocityMag READ inflowSpeed WRITE setInflowSpeed)
    Q_PROPERTY(bool correctDiscretizationError MEMBER m_correctDiscretizationError)
    Q_PROPERTY(bool scriptNearbyParticles MEMBER m_scriptNearbyParticles)
    Q_PROPERTY(bool staticSourceArea READ staticSourceArea WRITE setStaticSourceArea)
    Q_PROPERTY(double sprayAngle READ sprayAngle WRITE setSprayAngle)
    Q_PROPERTY(double scriptRadius READ scaleY WRITE setScaleY STORED false)
    Q_PROPERTY(bool sampleSinglePoint READ sampleSinglePoint WRITE setSampleSinglePoint)
    Q_PROPERTY(double coneAngle READ coneAngle WRITE setConeAngle)
    Q_PROPERTY(bool specifyDropDiameters READ specifyDropDiameters WRITE setSpecifyDropDiameters)
    Q_PROPERTY(double minDropDiameter READ minDropDiameter WRITE setMinDropDiameter)
    Q_PROPERTY(double maxDropDiameter READ maxDropDiameter WRITE setMaxDropDiameter)

public:
    // Scoped: both unit enumerations name a key "volumeFlowRate", as the scene files store it.
    enum class InflowUnit : std::int32_t { volumeFlowRate = 0, velocity = 1, averageVelocity = 2 };
    Q_ENUM(InflowUnit)
    enum class RainInflowUnit : std::int32_t { volumeFlowRate = 0, precipitationHeight = 1 };
    Q_ENUM(RainInflowUnit)
    enum AreaType : std::int32_t { Seedpoint = 0, Rectangle = 1, Circle = 2, FlatJet = 3, Cone = 4 };
    Q_ENUM(AreaType)
    enum EmitType : std::int32_t { Continuous = 0, Rain = 1 };
    Q_ENUM(EmitType)
    enum VelocityProfile : std::int32_t { Uniform = 0, PipeFlow = 1, VelocityField = 2 };
    Q_ENUM(VelocityProfile)

    explicit AreaSource(PluginFactory* factory);
    ~AreaSource() override;

    /// The solids on "TriangleMesh" that shape a seed-point area.
    SourceRigidConnection& rigidConnection() { return m_rigidConnection; }
    RainDropDistribution& rainDropDistribution() { return m_rainDropDistribution; }
    /// The current area; null before initialisation.
    SourceArea* sourceArea() const { return m_sourceArea.get(); }
    FlowRateSlot::Input& flowRateInputSlot() { return m_flowRateSlot; }
    SeedPointSlot::Input& seedPointInputSlot() { return m_seedPointSlot; }

    /// Keeps a connected seed point on the emission plane, a quarter spacing inside the source rectangle.
    Math::vec3d correctSeedpointPosition(SeedPoint* point, const Math::vec3d& requested) override;
    /// Routes every connected seed point's position through the receivers' corrections again.
    void correctAllConnectedSeedpointPositions();
    /// An outflow domain is connected to "FlowRate".
    bool flowRateConnected() const { return m_flowRateSlot.size() > 0; }

    bool showBackPlane() const { return m_showBackPlane; }
    /// Shows or hides an existing backplane with the flag.
    void setShowBackPlane(bool show);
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
    /// initialised source refreshes its shown properties and its backplane.
    void setEmitType(EmitType type);
    VelocityProfile velocityProfile() const { return m_velocityProfile; }
    /// Stores the profile, adjusts the allowed enumeration values, rebuilds the area and forgets the speed.
    void setVelocityProfile(VelocityProfile profile);
    bool finiteVolume() const { return m_finiteVolume; }
    void setFiniteVolume(bool finite);
    double volume() const { return m_volume; }
    void setVolume(double volume) { m_volume = volume; }
    InflowUnit inflowUnit() const { return m_inflowUnit; }
    void setInflowUnit(InflowUnit unit);
    RainInflowUnit rainInflowUnit() const { return m_rainInflowUnit; }
    void setRainInflowUnit(RainInflowUnit unit);
    double volumeFlowRate() const { return m_volumeFlowRate; }
    /// Negative and NaN rates are stored as 0.
    void setVolumeFlowRate(double rate);
    double inflowSpeed() const { return m_inflowSpeed; }
    /// Negative and NaN speeds are stored as 0.
    void setInflowSpeed(double speed);
    double precipitationHeight() const { return m_precipitationHeight; }

    bool staticSourceArea() const { return m_planarSeedpointAreaProperties.staticSourceArea; }
    void setStaticSourceArea(bool on) { m_planarSeedpointAreaProperties.staticSourceArea = on; }
    /// The fan angle of the flat jet, in degrees.
    double sprayAngle() const { return m_flatJetAreaProperties.sprayAngle; }
    void setSprayAngle(double angle) { m_flatJetAreaProperties.sprayAngle = angle; }
    bool sampleSinglePoint() const { return m_flatJetAreaProperties.sampleSinglePoint; }
    void setSampleSinglePoint(bool on) { m_flatJetAreaProperties.sampleSinglePoint = on; }
    /// The opening angle of the cone area, in degrees.
    double coneAngle() const { return m_coneAreaProperties.coneAngle; }
    void setConeAngle(double angle) { m_coneAreaProperties.coneAngle = angle; }

    bool specifyDropDiameters() const { return m_rainDropDistribution.specifyDropDiameters(); }
    void setSpecifyDropDiameters(bool specify) { m_rainDropDistribution.setSpecifyDropDiameters(specify); }
    double minDropDiameter() const { return m_rainDropDistribution.minDropDiameter(); }
    void setMinDropDiameter(double diameter) { m_rainDropDistribution.setMinDropDiameter(diameter); }
    double maxDropDiameter() const { return m_rainDropDistribution.maxDropDiameter(); }
    void setMaxDropDiameter(double diameter) { m_rainDropDistribution.setMaxDropDiameter(diameter); }

    /// Layers (or drops) emitted since the last reset; odd layers shift the circle rings and the fan.
    std::uint64_t layerCount() const { return m_layerCount; }
    double emittedVolume() const { return m_emittedVolume; }
    /// The columns of the source's own set that a layer's release and the emission pass write for every new item
    /// ("Position" and "Velocity"), so that growing the set need not fill them first.
    const std::vector<BufferSet::AbstractBuffer*>& layerColumns() const { return m_layerColumns; }
    /// Time of the last emitted layer; negative: none since the clock was reset.
    double lastEmissionTime() const { return m_lastEmissionTime; }
    /// Scene time at the last reset of the emission clock.
    double resetTime() const { return m_resetTime; }
    /// The anchor of the non-uniform profiles' emission grids; negative: none yet.
    double firstEmissionTime() const { return m_firstEmissionTime; }
    /// The emission speed and the volume per second derived in the last synchronisation.
    double internalInflowSpeed() const { return m_internalInflowSpeed; }
    double targetVolumeRate() const { return m_targetVolumeRate; }
    /// Rain mode or an outflow domain on "FlowRate": whole drops at random points instead of layers.
    bool dropEmission() const { return m_emitType == Rain || flowRateConnected(); }

    /// An initialised source rebuilds its area and backplane and refreshes which properties are shown;
    /// before initialisation nothing happens.
    void onAreaImplementationChanged();
    /// Forgets the cached maximum emission speed (-1: not known), so that the next step measures it again.
    void resetMaxSpeed() { m_velocityFieldMaxSpeed = -1.0; }
    double velocityFieldMaxSpeed() const { return m_velocityFieldMaxSpeed; }

    /// The volume per second the layers carry: the flow rate, or the speed times the exact area (with the
    /// discretisation corrected) or the area that carries the flow at the mean speed.
    double volumePerSecond() const;
    /// "Liter/min: " and the volume per second in litres per minute.
    std::string scaleDraggerCaption() const override;
    int asymmetricScaleDimensionsBitmask() override;
    bool setMembersAccordingToUpAxis() override { return true; }
    /// The area corrects the requested scale first.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    using Spatial::setScaleY;
    void setSourceSpacing(double spacing) override;
    void setObjectName(const QString& name) override;

    /// The source-frame position of a world point (rotation and translation only).
    Math::vec3f getLocalPosition(const Math::vec3f& worldPosition) const;
    /// The scripted box around the opening, in the frame kept by syncWithWorldTransform.
    bool particleShouldRemainScriptedDefaultImpl(const Math::vec3f& worldPosition) const;
    bool particleShouldRemainScripted(const Math::vec3f& worldPosition) const override;
    void syncWithWorldTransform() override;

    // Backplane.
    /// The solid on the "Transform" output named after the source, or null.
    SphRigid* findBackplane() const;
    SphRigid* getOrCreateBackPlane();
    void initBackPlane();
    /// Replaces the area by one for the current type and profile and rebuilds the backplane.
    void resetBackPlane();
    void deleteBackPlane();
    SphRigid* backPlane() const { return m_backPlane; }
    /// The area when it is a cached particle area, else null.
    const BackplanePointProvider* backplanePointProvider() const override;

    /// The two floats whose bit patterns are the upper and the lower half of `value`, and back: a double
    /// kept bit for bit in two float statistics.
    static std::pair<float, float> splitDouble(double value);
    static double joinDouble(float upper, float lower);

    // Emission.
    bool active() const override;
    void synchronizeValues(const SceneState& state) override;
    bool sourceEmitsAtTime(const SceneState& state) const override;
    void emitNow(const SceneState& state, const double& dt) override;
    using ParticleSource::cflEmissionTime;
    double cflEmissionTime(const SceneState& state) const override;
    Math::vec3f pointVelocity(const Math::vec3f& worldPosition, const Math::vec3f& velocity) const override;
    void prepareForSimulation() override;
    void reset() override;
    Constants::ReturnType loadFrameData(const SceneState& state) override;

    /// The time between two layers (or drops); 0 when the source cannot emit.
    double computeEmissionIntervalConst() const;
    /// Whether a layer is due at `time`.
    bool emitLayer(const double& time) const;
    /// The speed of the fastest particle of a layer.
    double maxSpeed() const;
    void updateInternalInflowSpeed();
    /// The emission speed at a point of the source frame.
    double mapLocalPosToSpeed(const Math::vec3f& localPosition) const;
    Math::vec3f integratedParticleVelocity(const Math::vec3f& velocity, float t) const;
    void resetLastEmissionTime();
    bool finiteVolumeReached() const;

    /// Stores the anchor of the emission grid and, for non-uniform profiles, writes it to
    /// "firstEmissionTime.mxstate".
    void setAndSaveFirstEmissionTime(double time);
    void loadFirstEmissionTime();
    /// The file that keeps the first emission time.
    QString firstEmissionTimePath() const;
    /// Logs `value` bit for bit into the two hidden float statistics.
    static void setInternalDoubleStatistic(
        double value, StatisticRegisterItemBase* upper, StatisticRegisterItemBase* lower);
    /// The double kept under `name` + "_1" and "_2" at `time`; `fallback` when either half is missing.
    double loadInternalDoubleStatistic(const std::string& name, float time, double fallback) const;
    void registerStatistics() override;

    /// The field's speed through the area at a point of the source frame; 0 without a field.
    double getSpeedFromVelocityField(const Math::vec3f& localPosition) const;
    /// Measures the largest field speed over one layer when it is not known.
    void prepareVelocityFieldIfNecessary();

    void addPropertyGroups() override;
    using ParticleSource::addPropertyGroups;
    void addProperties() override;
    void enableDisableProperties() override;
    void enableDisablePropertyEnums();

    /// The backplane leaves the scene with the source (the scene runs destructors later).
    void finalize() override;

protected:
    void onInitializationCallback() override;

private:
    void updateScriptedAABB(double spacing);
    /// Keeps only the particles of the new layer whose own emission grid advanced; moves them back by the
    /// part of a spacing they overshot.
    void rearrangeLayer(std::size_t firstIndex, double layerTime);
    /// Appends one drop at the area point of Halton sample `m_layerCount`.
    void releaseDrop();
    /// The hidden halves of a double statistic.
    struct DoubleStatistic
    {
        StatisticRegisterItemBase* upper = nullptr;
        StatisticRegisterItemBase* lower = nullptr;
    };

    /// The seed points follow the source when it moves (unless they hang below it).
    void onGlobalTransformChanged();
    void onTensorFieldAdded(TensorFieldInterface* field);
    void onTensorFieldRemoved(TensorFieldInterface* field, bool ownSideDestroyed, bool otherSideDestroyed);

    FlowRateSlot::Input m_flowRateSlot;
    SeedPointSlot::Input m_seedPointSlot;
    QMetaObject::Connection m_velocityFieldMoved;
    SourceRigidConnection m_rigidConnection;
    PlanarSeedpointAreaProperties m_planarSeedpointAreaProperties;
    FlatJetAreaProperties m_flatJetAreaProperties;
    ConeAreaProperties m_coneAreaProperties;
    RainDropDistribution m_rainDropDistribution;
    InflowUnit m_inflowUnit = InflowUnit::velocity;
    RainInflowUnit m_rainInflowUnit = RainInflowUnit::precipitationHeight;
    double m_volumeFlowRate = 0.04;
    double m_inflowSpeed = 1.0;
    double m_precipitationHeight = 25.0;
    std::uint64_t m_layerCount = 0;
    double m_lastEmissionTime = -1.0;
    double m_resetTime = 0.0;
    double m_firstEmissionTime = -1.0;
    Storage::StorageItem<Storage::NonePathValues>* m_firstEmissionTimeFile = nullptr;
    bool m_reloadInternalStatistics = true;
    double m_volume = 2000000.0;
    bool m_finiteVolume = false;
    double m_emittedVolume = 0.0;
    std::unique_ptr<SourceArea> m_sourceArea;
    Math::quatd m_inverseWorldOrientation { 1.0, 0.0, 0.0, 0.0 };
    SphRigid* m_backPlane = nullptr;
    bool m_showBackPlane = false;
    AreaType m_areaType = Seedpoint;
    EmitType m_emitType = Continuous;
    VelocityProfile m_velocityProfile = Uniform;
    VelocityProfile m_profileBeforeVelocityField = Uniform;
    bool m_profileSetByVelocityField = false;
    SaltedHaltonSampler<2, float> m_haltonSampler { 4096 };
    double m_internalInflowSpeed = 0.0;
    double m_targetVolumeRate = 0.0;
    double m_velocityFieldMaxSpeed = -1.0;
    TensorFieldInterface* m_velocityField = nullptr;
    Math::matrix44f m_scriptedTransform;
    Math::vec3f m_scriptedBoxMin { 9999.0f, 9999.0f, 9999.0f };
    Math::vec3f m_scriptedBoxMax { -9999.0f, -9999.0f, -9999.0f };
    bool m_correctDiscretizationError = false;
    bool m_scriptNearbyParticles = false;
    /// The layers of the current emission (first item, layer time) and the items a layer drops; kept to
    /// avoid allocating per step.
    std::vector<std::pair<std::size_t, double>> m_layers;
    std::vector<unsigned int> m_removedLayerItems;
    std::vector<BufferSet::AbstractBuffer*> m_layerColumns;
    StatisticRegisterItemBase* m_emittedVolumeItem = nullptr;
    DoubleStatistic m_emittedVolumeItems;
    DoubleStatistic m_lastEmissionTimeItems;
    DoubleStatistic m_layerCountItems;
};

} // namespace Merix::Core
