#include "core/fields/gravity.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/solids/rigid.h"
#include "core/units/unit_types.h"

namespace Merix::Core {

Gravity::Gravity(PluginFactory* factory)
    : ForceField(factory)
    , m_gravity(0.0, 0.0, static_cast<double>(-9.81f))
{
    Q_EMIT gravityChanged(m_gravity);
    // A uniform field has no place, no extent and no distance to measure.
    transformInputSlot().setNumAllowedConnections(0);
    transformOutputSlot().setNumAllowedConnections(0);
    clippingInputSlot().setNumAllowedConnections(0);
    distanceOutputSlot().setNumAllowedConnections(0);
}

Gravity::~Gravity() = default;

void Gravity::setGravity(const Math::vec3d& gravity)
{
    m_gravity = gravity;
    Q_EMIT gravityChanged(m_gravity);
}

void Gravity::setComponent(int axis, double value)
{
    // Written as a negated equality so that a NaN on either side counts as a change.
    if (!(value == m_gravity[axis]) || !(m_gravity[axis] == m_gravity[axis])) {
        m_gravity[axis] = value;
        Q_EMIT gravityChanged(m_gravity);
    }
}

void Gravity::setGravityX(double x)
{
    setComponent(0, x);
}

void Gravity::setGravityY(double y)
{
    setComponent(1, y);
}

void Gravity::setGravityZ(double z)
{
    setComponent(2, z);
}

Math::vec3d Gravity::acceleration(const Math::vec3d&, const Math::vec3d&) const
{
    return acceleration();
}

void Gravity::particleAccelerations(
    unsigned, std::span<Math::vec3f> out, AbstractCachedFluidData*, RangeWrite mode) const
{
    const Math::vec3f g = Math::cast<float>(acceleration());
    withRangeWrite(mode, [&](auto write) {
        for (Math::vec3f& item : out)
            write(item, g);
    });
}

ExternalForces Gravity::computeRigidForce(const Rigid* rigid) const
{
    ExternalForces forces;
    forces.force = acceleration() * rigid->mass();
    return forces;
}

bool Gravity::initInstance(Constants::InitMode mode)
{
    const bool initialized = ForceField::initInstance(mode);
    if (initialized && mode == Constants::InitMode::New) {
        const Gravity* prototype = sceneContext()->defaultGravity();
        if (prototype && prototype != this) {
            m_gravity = prototype->gravity();
            Q_EMIT gravityChanged(m_gravity);
        }
    }
    return initialized;
}

void Gravity::addProperties()
{
    ForceField::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("gravity"), QStringLiteral("gravity"),
        QStringLiteral("General"), QStringLiteral("The acceleration due to gravity."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::acceleration::meters_per_second_squared {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
}

void Gravity::addPropertyGroups()
{
    ForceField::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
    setPropertyGroupEnabled(QStringLiteral("Appearance"), false);
}

} // namespace Merix::Core
