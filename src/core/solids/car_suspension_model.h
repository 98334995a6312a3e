#pragma once

#include "core/objects/physical.h"
#include "core/objects/quantity_based_mapping.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class GeometryProvider;
class IndexedTriMesh;
class LineGeometry;
class StatisticRegisterItemBase;

/// A car suspension model lifting and turning the sprung mass of a car: one spring and damper per axle,
/// linear or keyed over the deflection. The solids of the car body hang below the node in the transform
/// hierarchy; the node moves and pitches itself from the fluid forces on them.
class CarSuspensionModel : public Physical
{
    Q_OBJECT
    Q_PROPERTY(double sprungMass READ sprungMass WRITE setSprungMass)
    Q_PROPERTY(bool nonlinearSprings READ nonlinearSprings WRITE setNonlinearSprings)
    Q_PROPERTY(ReferencePoint referencePoint READ referencePoint WRITE setReferencePoint)
    Q_PROPERTY(MappedUnit mappedUnit READ mappedUnit WRITE setMappedUnit)
    Q_PROPERTY(bool nonlinearDampers READ nonlinearDampers WRITE setNonlinearDampers)
    Q_PROPERTY(double weightDistribution READ weightDistribution WRITE setWeightDistribution)
    Q_PROPERTY(double centerOfMassHeight READ centerOfMassHeight WRITE setCenterOfMassHeight)
    Q_PROPERTY(double frontCompressionMax MEMBER m_frontCompressionMax)
    Q_PROPERTY(double frontExpansionMax MEMBER m_frontExpansionMax)
    Q_PROPERTY(double frontSpringConstant MEMBER m_frontSpringConstant)
    Q_PROPERTY(double frontDamperConstant MEMBER m_frontDamperConstant)
    Q_PROPERTY(double frontSpringNonlinear MEMBER m_frontSpringNonlinear)
    Q_PROPERTY(double frontSpringNonlinearCoefficient MEMBER m_frontSpringNonlinearCoefficient)
    Q_PROPERTY(double frontDamperNonlinear MEMBER m_frontDamperNonlinear)
    Q_PROPERTY(double rearCompressionMax MEMBER m_rearCompressionMax)
    Q_PROPERTY(double rearExpansionMax MEMBER m_rearExpansionMax)
    Q_PROPERTY(double rearSpringConstant MEMBER m_rearSpringConstant)
    Q_PROPERTY(double rearDamperConstant MEMBER m_rearDamperConstant)
    Q_PROPERTY(double rearSpringNonlinear MEMBER m_rearSpringNonlinear)
    Q_PROPERTY(double rearSpringNonlinearCoefficient MEMBER m_rearSpringNonlinearCoefficient)
    Q_PROPERTY(double rearDamperNonlinear MEMBER m_rearDamperNonlinear)

public:
    enum ReferencePoint : std::int32_t { CompressedState = 0, UncompressedState = 1 };
    Q_ENUM(ReferencePoint)
    /// What the nonlinear spring characteristic maps the deflection to.
    enum MappedUnit : std::int32_t { Coefficient = 0, Force = 1 };
    Q_ENUM(MappedUnit)

    /// One axle's spring-damper system; single precision like the step that integrates it.
    struct SuspensionAxle
    {
        Math::vec3f fluidForce { 0.0f, 0.0f, 0.0f };
        std::string axleName;
        float massShare = 0.0f;
        float compressionMax = 0.0f;
        float expansionMax = 0.0f;
        float springValue = 0.0f;
        float damperValue = 0.0f;
        QuantityBasedMapping springTable;
        QuantityBasedMapping damperTable;
        float deflection = 0.0f; ///< positive: the spring expands, the body rises
        float deflectionVelocity = 0.0f; ///< time derivative of `deflection`
    };

    explicit CarSuspensionModel(PluginFactory* factory);
    ~CarSuspensionModel() override;

    /// Advances the suspension by `timestep` seconds; called once per step after the solids have moved.
    void update(double timestep);

    double sprungMass() const { return m_sprungMass; }
    /// Accepts a new positive mass; the geometry is analysed again.
    void setSprungMass(double mass);
    double weightDistribution() const { return m_weightDistribution; }
    /// Accepts a new value strictly between 0 and 1.
    void setWeightDistribution(double distribution);
    double centerOfMassHeight() const { return m_centerOfMassHeight; }
    void setCenterOfMassHeight(double height);
    ReferencePoint referencePoint() const { return m_referencePoint; }
    /// Stores the point, then enableDisableProperties.
    void setReferencePoint(ReferencePoint point);
    MappedUnit mappedUnit() const { return m_mappedUnit; }
    /// Stores the unit; a change re-evaluates the enabled properties.
    void setMappedUnit(MappedUnit unit);
    bool nonlinearSprings() const { return m_nonlinearSprings; }
    void setNonlinearSprings(bool on);
    bool nonlinearDampers() const { return m_nonlinearDampers; }
    void setNonlinearDampers(bool on);

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Physical::addPropertyGroups;
    void enableDisableProperties() override;
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    bool initInstance(Constants::InitMode mode) override;
    void reset() override;
    bool interpolateLocalPoseAt(
        double time, Math::vec3d& position, Math::quatd& orientation, Math::vec3d& third) override;

    /// Copies the property values into the axle records and fills the keyed curves in use.
    void setParameters();
    /// Both sides of an axle act in parallel, so the coefficients are twice the per-wheel values.
    float getSpringCoefficient(float deflection, int axle) const;
    float getDamperCoefficient(float velocity, int axle) const;
    /// The static deflection under the axle load; 0 where the spring gives no finite value for it.
    float getInitialDeflection(float gravityAlongAxis, int axle);
    /// Semi-implicit Euler: the new velocity moves the deflection.
    static void integrate(float& deflection, float& velocity, float acceleration, float dt);
    /// Keeps the deflection within the spring's travel; a stop (or a deflection that is not a number)
    /// ends the motion.
    void clampDeflection(int axle);
    /// One axle's step under the given fluid force, with the gravity along the unrotated (`gLocal`) and the
    /// current (`gUp`) up axis and the current up axis `up`.
    void stepAxle(int axle, float gLocal, float gUp, const Math::vec3f& up, float dt);
    /// The fluid forces on the sprung mass, split at the plane n · x = d into rear (d − x · n > 0) and front.
    void gatherFluidForces(const Math::vec3f& n, float d, Math::vec3d& front, Math::vec3d& rear);
    /// The scene's gravity; zero without a scene.
    Math::vec3d totalExternalAcceleration() const;
    Math::vec3d computeCsmLocalPos(double frontDeflection, double rearDeflection) const;
    Math::quatd computeCsmLocalRot(double frontDeflection, double rearDeflection) const;
    /// Applies the pose of the current deflections once the geometry has been analysed.
    void setTransform();

    /// Hands the solids below the node to it as guided solids and returns those that left as scripted ones;
    /// does real work only after the scene's connections changed, unless `force`.
    void updateConfiguration(bool force);
    /// Analyses the axle and sprung-mass geometry when it changed. An incomplete set-up returns false when
    /// `quiet`, else it is reported and thrown; a zero wheelbase always throws.
    bool computeValidPartitioning(bool quiet);
    /// With the suspension in its neutral configuration, moves the transform group ancestor `group` to
    /// `position`.
    void repositionParentTransform(Spatial* group, const Math::vec3f& position);

    /// Sets the partitioning dirty while no simulation runs (the slot of the axle solids' moves).
    void setDirtyIfNotSimulating();

    /// The boxes of the sprung mass (split at the centre of mass) and of the axles, and the driving and up arrows,
    /// in the node's frame; rebuilt only after the geometry or the pose changed. Nothing while the node is
    /// invisible or inactive, or before its set-up is complete.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    /// Warns when the node is made visible before its set-up is complete; the mode changes in any case.
    void setRenderMode(RenderMode mode) override;
    const LineGeometry& lines() const { return *m_lines; }
    const IndexedTriMesh& drivingArrow() const { return *m_drivingArrow; }
    const IndexedTriMesh& upArrow() const { return *m_upArrow; }

    TriangleMeshSlot::Input& frontAxleSlot() { return m_frontAxleSlot; }
    TriangleMeshSlot::Input& rearAxleSlot() { return m_rearAxleSlot; }
    SuspensionAxle& axle(int index) { return m_axles[static_cast<std::size_t>(index)]; }
    const AABB& frontBox() const { return m_frontBox; }
    const AABB& rearBox() const { return m_rearBox; }
    const Math::vec3f& drivingAxis() const { return m_drivingAxis; }
    float drivingOffset() const { return m_drivingOffset; }
    const Math::vec3f& pitchAxis() const { return m_pitchAxis; }
    const Math::vec3f& upAxis() const { return m_upAxis; }
    float wheelbase() const { return m_wheelbase; }
    bool partitioningDirty() const { return m_partitioningDirty; }
    bool drawablesDirty() const { return m_drawablesDirty; }
    const std::vector<std::uint32_t>& guidedRigidIds() const { return m_guidedRigidIds; }

private:
    void addSuspensionProperties(const QString& prefix);
    [[noreturn]] void failSetUp(const char* text) const;

    // The per-axle values are plain members: writing their properties assigns them without notification.
    double m_frontCompressionMax = 0.1;
    double m_frontExpansionMax = 0.0;
    double m_frontSpringConstant = 60000.0;
    double m_frontDamperConstant = 2100.0;
    double m_frontSpringNonlinear = 60000.0;
    double m_frontSpringNonlinearCoefficient = 60000.0;
    double m_frontDamperNonlinear = 2100.0;
    double m_rearCompressionMax = 0.1;
    double m_rearExpansionMax = 0.0;
    double m_rearSpringConstant = 60000.0;
    double m_rearDamperConstant = 2100.0;
    double m_rearSpringNonlinear = 60000.0;
    double m_rearSpringNonlinearCoefficient = 60000.0;
    double m_rearDamperNonlinear = 2100.0;
    double m_sprungMass = 1200.0;
    double m_weightDistribution = 0.5;
    double m_centerOfMassHeight = 0.0;
    bool m_nonlinearSprings = false;
    ReferencePoint m_referencePoint = CompressedState;
    MappedUnit m_mappedUnit = Force;
    bool m_nonlinearDampers = false;

    TriangleMeshSlot::Input m_frontAxleSlot;
    TriangleMeshSlot::Input m_rearAxleSlot;
    std::array<SuspensionAxle, 2> m_axles;
    AABB m_frontBox;
    AABB m_rearBox;
    Math::vec3f m_drivingAxis { 0.0f, 0.0f, 0.0f };
    float m_drivingOffset = 0.0f;
    Math::vec3f m_pitchAxis { 0.0f, 0.0f, 0.0f };
    float m_pitchOffset = 0.0f;
    Math::vec3f m_upAxis { 0.0f, 0.0f, 0.0f };
    float m_upOffset = 0.0f;
    float m_wheelbase = 0.0f;
    float m_forceModeSpringSign = -1.0f;
    bool m_drawablesDirty = true;
    bool m_partitioningDirty = true;
    bool m_warnedSpringCoefficient = false;
    std::vector<std::uint32_t> m_guidedRigidIds;
    std::shared_ptr<DirtyFlag::Observer> m_configurationObserver;
    std::unique_ptr<LineGeometry> m_lines;
    std::unique_ptr<IndexedTriMesh> m_drivingArrow;
    std::unique_ptr<IndexedTriMesh> m_upArrow;
    /// Per axle: deflection, fluid, gravity, spring and damper force, velocity; then the wheelbase.
    std::array<StatisticRegisterItemBase*, 13> m_statistics {};
    /// Per-thread partial sums of the force split, kept between steps so that the step allocates nothing.
    std::vector<Math::vec3d> m_partialForces;
};

} // namespace Merix::Core
