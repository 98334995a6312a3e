#pragma once

#include "core/field_interfaces/force_field.h"
#include "core/objects/opacity_interface.h"
#include "core/objects/quantity_based_mapping.h"
#include "core/objects/shape_property_interface.h"
#include "core/utility/math/vec.h"
#include "core/utility/obb.h"

#include <cstdint>
#include <memory>

namespace Merix::Core::Kernel {
template <class T, class S>
class Kernel;
namespace Smoothing {
struct Poly6;
}
} // namespace Merix::Core::Kernel

namespace Merix::Core {

/// Ambient air pressure on the free surface of a liquid. Inside its region (a box or a cylinder placed by the
/// node's transform) a liquid or snow particle gets 2p/ρ0 times the Poly6 gradient sum of its neighbours: zero in
/// the bulk, along the surface normal at the surface, into the liquid ("AirForce") or out of it ("VacuumForce").
/// The pressure is constant (keyable over time) or, with distance-based pressure, a key curve over the distance
/// from the node's position. Solid boundary particles take part with a correction factor unless ignored.
///
/// Threads: particleAcceleration, isInside and computeAirPressure run concurrently in a liquid's particle loop and
/// only read the field, the prepared data and the liquid's columns and lists; the region update, the setters and
/// the preparation run on the thread that drives the step or edits the scene.
class AirPressure : public ForceField, public OpacityInterface, public ShapePropertyInterface
{
    Q_OBJECT
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)
    Q_PROPERTY(Merix::Core::ShapePropertyInterface::Shape shape READ shape WRITE setShape)
    Q_PROPERTY(double airPressure READ airPressure WRITE setAirPressure)
    Q_PROPERTY(ForceType forceType READ forceType WRITE setForceType)
    Q_PROPERTY(bool ignoreSolids READ ignoreSolids WRITE setIgnoreSolids)
    Q_PROPERTY(double boundarySamplingCorrectionFactor READ boundarySamplingCorrectionFactor WRITE
            setBoundarySamplingCorrectionFactor)
    Q_PROPERTY(bool distanceBasedAirPressure READ distanceBasedAirPressure WRITE setDistanceBasedAirPressure)

public:
    /// Key names are stored in scene files.
    enum class ForceType : std::int32_t { AirForce = 0, VacuumForce = 1 };
    Q_ENUM(ForceType)

    using Poly6Kernel = Kernel::Kernel<float, Kernel::Smoothing::Poly6>;
    /// Object-mask bits of the main liquid and of snow: the fluids whose neighbours shape the gradient.
    static constexpr std::uint32_t kPressureFluidMask = 0x18;

    /// What the pressure needs of one liquid per step: the pressure over distance sampled from the keys of
    /// "airPressure", and the Poly6 kernels of the liquid's own and of its boundary particles.
    class CachedFluidData : public AbstractCachedFluidData
    {
    public:
        explicit CachedFluidData(SphLiquidSolver* solver);
        ~CachedFluidData() override;

        QuantityBasedMapping m_mapping;
        std::unique_ptr<Poly6Kernel> m_fluidKernel;
        std::unique_ptr<Poly6Kernel> m_solidKernel;
    };

    explicit AirPressure(PluginFactory* factory = nullptr);
    ~AirPressure() override;

    /// Pascal.
    double airPressure() const { return m_airPressure; }
    void setAirPressure(double pressure) { m_airPressure = pressure; }
    ForceType forceType() const { return m_forceType; }
    void setForceType(ForceType type) { m_forceType = type; }
    bool ignoreSolids() const { return m_ignoreSolids; }
    void setIgnoreSolids(bool ignore) { m_ignoreSolids = ignore; }
    double boundarySamplingCorrectionFactor() const { return m_boundarySamplingCorrectionFactor; }
    void setBoundarySamplingCorrectionFactor(double factor) { m_boundarySamplingCorrectionFactor = factor; }
    bool distanceBasedAirPressure() const { return m_distanceBasedAirPressure; }
    /// Stores the flag and adapts the keyframe settings of "airPressure" (showHideProperties).
    void setDistanceBasedAirPressure(bool distanceBased);

    /// Stores the shape; the cylinder is drawn translucent (opacity 0.2), the box opaque.
    void setShape(Shape shape) override;
    void addShapeProperties() override;
    double opacity() const override { return m_opacity; }
    virtual void setOpacity(double opacity) { m_opacity = opacity; }
    /// Not for an invisible render mode, else while the opacity is above 0.
    bool isVisible() const override;

    /// Whether the world point lies in the region: the cylinder without its mantle, the box with its faces.
    bool isInside(const Math::vec3f& worldPosition) const;
    /// The constant pressure, or with distance-based pressure and keys the curve at the distance from the node.
    double computeAirPressure(const Math::vec3f& worldPosition, const QuantityBasedMapping& mapping) const;
    /// With distance-based pressure "airPressure" is keyed over distance (m) and hidden from scripting; else over
    /// time.
    void showHideProperties();

    /// Fails for a liquid of dimension 1 ("1D Poly6 kernel is not implemented!", std::logic_error) or outside 1 to
    /// 3 (std::domain_error).
    std::shared_ptr<AbstractCachedFluidData> prepareParticleAccelerationAccess(SphLiquidSolver* solver) override;
    Math::vec3f particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* data) const override;
    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    Math::vec3d acceleration(const Math::vec3d&, const Math::vec3d&) const override { return acceleration(); }

    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

    // The cached region, for display and tests.
    const OBB& orientedBox() const { return m_orientedBox; }
    bool turned() const { return m_turned; }
    const Math::vec3f& cylinderStart() const { return m_cylinderStart; }
    const Math::vec3f& cylinderEnd() const { return m_cylinderEnd; }
    float cylinderRadius() const { return m_cylinderRadius; }

private:
    /// Rewrites the region from the world pose; connected directly to the node's globalTransformChanged.
    void updateRegion();

    double m_opacity = 1.0;
    double m_airPressure = 101325.0;
    ForceType m_forceType = ForceType::AirForce;
    bool m_ignoreSolids = false;
    double m_boundarySamplingCorrectionFactor = 0.65;
    bool m_distanceBasedAirPressure = false;
    OBB m_orientedBox;
    bool m_turned = false;
    Math::vec3f m_center { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_cylinderStart { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_cylinderEnd { 0.0f, 0.0f, 0.0f };
    float m_cylinderRadius = 0.0f;
    float m_cylinderRadiusSquared = 0.0f;
};

} // namespace Merix::Core
