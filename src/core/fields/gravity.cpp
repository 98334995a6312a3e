#include "core/fields/gravity.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/solids/rigid.h"
#include "core/units/unit_types.h"

#include <QtCore/QDebug>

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
            // The scene's default gravity stays connected beside this one: said at once, so that a doubled pull
            // is not left for the user to find in the results. The scene's own default, made first, meets none.
            if (m_gravity.squaredLength() > 0.0)
                for (const auto& entry : sceneContext()->nodes()) {
                    const auto* other = dynamic_cast<const Gravity*>(entry.second);
                    if (!other || other == this || other == prototype || other->gravity().squaredLength() == 0.0)
                        continue;
                    const Math::vec3d sum = m_gravity + other->gravity();
                    qWarning().noquote() << QStringLiteral(
                        "%1 adds its gravity (%2, %3, %4) m/s^2 to that of \"%5\", which stays "
                        "connected: objects connected to both are pulled with (%6, %7, %8) m/s^2. "
                        "To change the scene's gravity, set \"%5\"'s; to give objects another "
                        "gravity, set this one's to the difference or disconnect \"%5\" from "
                        "them.")
                                                .arg(objectName())
                                                .arg(m_gravity[0])
                                                .arg(m_gravity[1])
                                                .arg(m_gravity[2])
                                                .arg(other->objectName())
                                                .arg(sum[0])
                                                .arg(sum[1])
                                                .arg(sum[2]);
                    break;
                }
        }
    }
    return initialized;
}

void Gravity::addProperties()
{
    ForceField::addProperties();
    PropertyMetaInfo* info
        = addProperty(QStringLiteral("gravity"), QStringLiteral("gravity"), QStringLiteral("General"),
            QStringLiteral("The acceleration due to gravity. The accelerations of all Gravity objects connected to an "
                           "object add up, the scene's default gravity (\"DefaultGravity\") among them: a new Gravity "
                           "object starts with the default's vector, so that the two together pull twice as hard. Set "
                           "the default gravity to change the scene's gravity."),
            true);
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
