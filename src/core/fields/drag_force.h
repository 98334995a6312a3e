#pragma once

#include "core/field_interfaces/force_field.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Merix::Core {

/// Wind on the surface of a liquid. The region is the unit cube of the field's local frame (placed by the node's
/// transform), or the whole world with "applyForceEverywhere". Inside it every liquid or snow particle is pulled
/// towards the air velocity (given in local axes) with c · |r| · r, r the air velocity relative to the particle,
/// where c comes from one of four drag models and is scaled by the particle's exposure: zero in the bulk (more than
/// 25 own neighbours) and behind a neighbour on the windward side.
///
/// Threads: particleAcceleration and the per-particle helpers run concurrently in a liquid's particle loop and only
/// read the field, the prepared data and the liquid's columns and neighbour lists; the setters, the transform sync
/// and the preparation run on the thread that drives the step or edits the scene.
class DragForce : public ForceField
{
    Q_OBJECT
    Q_PROPERTY(double alpha READ alpha WRITE setAlpha)
    Q_PROPERTY(double airDensity READ airDensity WRITE setAirDensity)
    Q_PROPERTY(double airDynamicViscosity READ airDynamicViscosity WRITE setAirDynamicViscosity)
    Q_PROPERTY(Merix::Math::vec3d velocity READ velocity WRITE setVelocity)
    Q_PROPERTY(double velocityX READ velocityX WRITE setVelocityX NOTIFY velocityXChanged STORED false)
    Q_PROPERTY(double velocityY READ velocityY WRITE setVelocityY NOTIFY velocityYChanged STORED false)
    Q_PROPERTY(double velocityZ READ velocityZ WRITE setVelocityZ NOTIFY velocityZChanged STORED false)
    Q_PROPERTY(Merix::Math::vec3d globalVelocity READ globalVelocity)
    Q_PROPERTY(double constantCd READ constantCd WRITE setConstantCd)
    Q_PROPERTY(double terminalVelocity READ terminalVelocity WRITE setTerminalVelocity)
    Q_PROPERTY(bool applyForceEverywhere READ applyForceEverywhere WRITE setApplyForceEverywhere NOTIFY
            applyForceEverywhereChanged)
    Q_PROPERTY(CdCalculation cdCalculation READ cdCalculation WRITE setCdCalculation)

public:
    /// The drag model; key names are stored in scene files.
    enum class CdCalculation : std::int32_t {
        Constant = 0,
        TerminalVelocity = 1,
        AutomaticViaTerminalVelocity = 2,
        LiuModel = 3,
    };
    Q_ENUM(CdCalculation)

    /// Neighbour counts above this put a particle in the bulk: no drag.
    static constexpr std::uint16_t kMaxExposedNeighbors = 25;
    /// The fixed 1/v_t² per metre of spacing of "AutomaticViaTerminalVelocity" (v_t² = 8100 h).
    static constexpr double kAutomaticDragConstant = 1.0 / 8100.0;
    /// Smallest relative speed and scale component that count as non-zero.
    static constexpr double kEpsilon = 2.220446049250313e-15;

    /// The deformed-droplet drag factor (model "LiuModel"): a sphere's drag coefficient raised with the droplet's
    /// distortion at its first maximum (Taylor analogy), over a frontal area that blends the flattened disc with
    /// the particle's face by its neighbour count. Prepared once per liquid and step, then only read. All
    /// arithmetic is in single precision.
    class LiuDragModel
    {
    public:
        /// The breakup constant C_b; also the widening of the deformed droplet's radius.
        static constexpr float C_B = 0.5f;

        /// Fills the constants for `solver` (its spacing, rest density and particle mass) and the air given.
        void prepareCalculations(SphLiquidSolver* solver, float airDensity, float airDynamicViscosity);
        /// (24 + 4 Re^(2/3)) / Re up to Re 1000, 0.424 above, 0 for |Re| below 1e-6.
        float cdSphere(float reynolds) const;
        /// cdSphere · (1 + 2.632 y).
        float cd(float reynolds, float distortion) const;
        /// The distortion at squared relative speed `squaredSpeed`, capped at 1 (also 1 when it is not a number:
        /// a droplet too damped to oscillate).
        float deformation(float squaredSpeed) const;
        /// The time of the first maximum of the distortion for damping time `dampingTime` and angular frequency
        /// `frequency`.
        float deformationMaximumAt(float dampingTime, float frequency) const;
        /// The frontal area of particle `particleIndex` at distortion `distortion`.
        float deformedParticleArea(unsigned particleIndex, float distortion) const;
        /// weight · Cd · A · ρa / (2 m) for the relative speed `speed`.
        float dragAccelerationFactor(unsigned particleIndex, float speed, float weight) const;

        float reynoldsFactor() const { return m_reynoldsFactor; }
        float accelerationFactor() const { return m_accelerationFactor; }
        float deformationFactor() const { return m_deformationFactor; }
        float radius() const { return m_radius; }
        float faceArea() const { return m_faceArea; }

    private:
        float m_reynoldsFactor = 0.0f;
        float m_accelerationFactor = 0.0f;
        float m_deformationFactor = 0.0f;
        float m_radius = 0.0f;
        float m_faceArea = 0.0f;
        const SphLiquidSolver* m_solver = nullptr;
    };

    /// What the drag needs of one liquid per step: the Liu constants for "LiuModel", else the liquid's inverse
    /// spacing, the length of its position-independent acceleration and the air-to-liquid density ratio.
    class CachedFluidData : public AbstractCachedFluidData
    {
    public:
        using AbstractCachedFluidData::AbstractCachedFluidData;

        LiuDragModel m_liuModel;
        double m_inverseSpacing = 0.0;
        double m_externalAccelerationLength = 0.0;
        double m_densityRatio = 1.0;
    };

    explicit DragForce(PluginFactory* factory = nullptr);
    ~DragForce() override;

    double alpha() const { return m_alpha; }
    void setAlpha(double alpha) { m_alpha = alpha; }
    /// Kilograms per cubic metre.
    double airDensity() const { return m_airDensity; }
    void setAirDensity(double density) { m_airDensity = density; }
    /// Pascal seconds.
    double airDynamicViscosity() const { return m_airDynamicViscosity; }
    void setAirDynamicViscosity(double viscosity) { m_airDynamicViscosity = viscosity; }
    /// Local axes, m/s.
    const Math::vec3d& velocity() const { return m_velocity; }
    double velocityX() const { return m_velocity[0]; }
    double velocityY() const { return m_velocity[1]; }
    double velocityZ() const { return m_velocity[2]; }
    /// An equal vector changes nothing; otherwise stores it and emits the three component signals in order.
    virtual void setVelocity(const Math::vec3d& velocity);
    /// An equal component changes nothing; otherwise setVelocity with the new component.
    void setVelocityX(double x);
    void setVelocityY(double y);
    void setVelocityZ(double z);
    /// The velocity turned by the world orientation as last computed.
    Math::vec3d globalVelocity() const;
    double constantCd() const { return m_constantCd; }
    void setConstantCd(double cd) { m_constantCd = cd; }
    double terminalVelocity() const { return m_terminalVelocity; }
    /// Stores v and 1/v². A value of 0 is kept (stored files hold it) with a warning: its drag factor is not
    /// finite, and such a factor gives no acceleration.
    void setTerminalVelocity(double velocity);
    /// 1/terminalVelocity², kept with it.
    double inverseSquaredTerminalVelocity() const { return m_inverseSquaredTerminalVelocity; }
    bool applyForceEverywhere() const { return m_applyForceEverywhere; }
    /// Stores the flag; emits nothing.
    virtual void setApplyForceEverywhere(bool everywhere);
    CdCalculation cdCalculation() const { return m_cdCalculation; }
    /// Stores the model and enables its property groups.
    void setCdCalculation(CdCalculation model);

    /// The air velocity at a point of the local frame: here the stored velocity wherever the point is.
    virtual Math::vec3f localVelocity(const Math::vec3d& localPosition) const;
    /// Enables the property groups of the chosen drag model, disables the others.
    virtual void enableDisableSubgroups();

    /// True everywhere with "applyForceEverywhere"; else whether the world point lies in the local unit cube,
    /// faces included (through the cached world-to-local matrix).
    bool worldIsInside(const Math::vec3d& worldPosition) const;
    /// The cached inverse of the world transform.
    const Math::matrix44d& worldToLocal() const { return m_worldToLocal; }
    /// Refuses (ReturnNotChanged) a component that is negative, below 2.2e-15 in magnitude or not a number: the
    /// region's world-to-local matrix needs an invertible scale.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// Empty for a zero air velocity, else "global velocity: " with the vector and its unit.
    std::string rotationDraggerCaption() const override;
    /// The local unit cube.
    bool updateAABB() override;
    /// Caches the inverse world transform and orientation; runs inside the world-transform update, so it reads
    /// the recomputed matrix and starts no update of its own.
    void syncWithWorldTransform() override;
    bool initInstance(Constants::InitMode mode) override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

    std::shared_ptr<AbstractCachedFluidData> prepareParticleAccelerationAccess(SphLiquidSolver* solver) override;
    Math::vec3f particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* data) const override;
    /// The same drag over the range, the bulk test inlined: only exposed particles take the full evaluation.
    void particleAccelerations(
        unsigned first, std::span<Math::vec3f> out, AbstractCachedFluidData* data, RangeWrite mode) const override;
    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    Math::vec3d acceleration(const Math::vec3d&, const Math::vec3d&) const override { return acceleration(); }

    /// The drag factor c of the particle for the local wind direction `direction` (unit) and relative speed
    /// `speed`.
    double coefficient(unsigned particleIndex, const Math::vec3d& direction, double speed, CachedFluidData* data) const;
    /// The exposure weight in [0, 1] for the world wind direction `direction` (air relative to the particle):
    /// 0 with more than 25 own neighbours, else 1 minus the largest cosine between the direction and the unit
    /// vectors from the neighbours to the particle.
    float neighborWeighting(unsigned particleIndex, const Math::vec3f& direction, const CachedFluidData& data) const;

Q_SIGNALS:
    void applyForceEverywhereChanged(bool newValue);
    void velocityXChanged(float velx);
    void velocityYChanged(float vely);
    void velocityZChanged(float velz);

private:
    /// particleAcceleration of a particle that is not in the bulk.
    Math::vec3f exposedParticleAcceleration(unsigned particleIndex, CachedFluidData& data) const;

    double m_alpha = 5.0;
    Math::vec3d m_velocity { 0.0, 0.0, 0.0 };
    double m_airDensity = 1.2041;
    double m_airDynamicViscosity = 1.845e-05;
    bool m_applyForceEverywhere = true;
    CdCalculation m_cdCalculation = CdCalculation::LiuModel;
    double m_constantCd = 1.0;
    double m_terminalVelocity = 20.0;
    double m_inverseSquaredTerminalVelocity = 0.0025;
    Math::matrix44d m_worldToLocal;
    Math::quatd m_inverseOrientation;
    // Single-precision copies for the particle loop: the world-to-local matrix and the two rotations.
    Math::matrix44f m_worldToLocalF;
    Math::matrix33f m_localFromWorldRotation;
    Math::matrix33f m_worldFromLocalRotation;
};

} // namespace Merix::Core
