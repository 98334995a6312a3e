#include "core/fields/point_gravity.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/units/unit_types.h"

namespace Merix::Core {

PointGravity::PointGravity(PluginFactory* factory)
    : ForceField(factory)
{ }

PointGravity::~PointGravity() = default;

void PointGravity::setGravity(double gravity)
{
    m_gravity = gravity;
    Q_EMIT changed(m_gravity);
}

Math::vec3d PointGravity::acceleration(const Math::vec3d& position, const Math::vec3d&) const
{
    Math::vec3d towards = storedGlobalPosition() - position;
    const double distance = towards.length();
    if (distance > 0.0)
        towards = towards / distance;
    return towards * m_gravity;
}

void PointGravity::addProperties()
{
    ForceField::addProperties();
    PropertyMetaInfo* info
        = addProperty(QStringLiteral("gravity"), QStringLiteral("gravity"), QStringLiteral("General"),
            QStringLiteral("The acceleration due to gravity in direction of the specified position."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::acceleration::meters_per_second_squared {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
    // Only the position matters.
    for (const char* name : { "orientation", "scale", "pivot", "pivotOrientation" })
        setShowInPropertyAndKeyframeEditor(name, false);
}

} // namespace Merix::Core
