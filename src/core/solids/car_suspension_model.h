#pragma once

#include "core/objects/physical.h"

#include <cstdint>

namespace Merix::Core {

/// A car suspension model lifting and turning the sprung mass of a car: one spring and damper per axle,
/// linear or keyed over the deflection. Its motion is not built yet.
class CarSuspensionModel : public Physical
{
    Q_OBJECT
    Q_PROPERTY(double sprungMass MEMBER m_sprungMass)
    Q_PROPERTY(bool nonlinearSprings MEMBER m_nonlinearSprings)
    Q_PROPERTY(ReferencePoint referencePoint READ referencePoint WRITE setReferencePoint)
    Q_PROPERTY(MappedUnit mappedUnit READ mappedUnit WRITE setMappedUnit)
    Q_PROPERTY(bool nonlinearDampers MEMBER m_nonlinearDampers)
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

    explicit CarSuspensionModel(PluginFactory* factory) { setFactory(factory); }

    /// Advances the suspension by `timestep` seconds; called once per step after the solids have moved.
    /// Nothing moves until the suspension is built.
    virtual void update(double timestep) { static_cast<void>(timestep); }

    ReferencePoint referencePoint() const { return m_referencePoint; }
    /// Stores the point, then enableDisableProperties.
    void setReferencePoint(ReferencePoint point);
    MappedUnit mappedUnit() const { return m_mappedUnit; }
    /// Stores the unit; a change re-evaluates the enabled properties.
    void setMappedUnit(MappedUnit unit);
    bool nonlinearSprings() const { return m_nonlinearSprings; }
    bool nonlinearDampers() const { return m_nonlinearDampers; }

private:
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
    bool m_nonlinearSprings = false;
    ReferencePoint m_referencePoint = CompressedState;
    MappedUnit m_mappedUnit = Force;
    bool m_nonlinearDampers = false;
};

} // namespace Merix::Core
