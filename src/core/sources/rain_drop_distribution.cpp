#include "core/sources/rain_drop_distribution.h"

#include "core/objects/object.h"

#include <algorithm>

namespace Merix::Core {

RainDropDistribution::RainDropDistribution(Object* owner)
    : m_owner(owner)
{ }

void RainDropDistribution::addMetaInfo()
{
    const QString group = QStringLiteral("Rain emission");
    m_owner->addProperty(QStringLiteral("specifyDropDiameters"), QStringLiteral("specify drop diameters"), group,
        QStringLiteral("Defines whether diameters of emitted drops can be set manually or not."), false);
    const QString spread = QStringLiteral(" Varying diameters are distributed with a normal distribution.");
    m_owner->addProperty(QStringLiteral("minDropDiameter"), QStringLiteral("min drop diameter"), group,
        QStringLiteral("The minimum diameter of emitted drops in meters.") + spread, false);
    m_owner->addProperty(QStringLiteral("maxDropDiameter"), QStringLiteral("max drop diameter"), group,
        QStringLiteral("The maximum diameter of emitted drops in meters.") + spread, false);
    m_owner->setShowInPropertyEditor("minDropDiameter", m_specifyDropDiameters);
    m_owner->setShowInPropertyEditor("maxDropDiameter", m_specifyDropDiameters);
}

void RainDropDistribution::setSpecifyDropDiameters(bool specify)
{
    m_specifyDropDiameters = specify;
    m_owner->setShowInPropertyEditor("minDropDiameter", specify);
    m_owner->setShowInPropertyEditor("maxDropDiameter", specify);
    m_resample = true;
}

void RainDropDistribution::setMinDropDiameter(double diameter)
{
    if (diameter == m_minDropDiameter || !(diameter > 0.0))
        return;
    m_minDropDiameter = diameter;
    m_maxDropDiameter = std::max(m_maxDropDiameter, diameter);
    m_resample = true;
}

void RainDropDistribution::setMaxDropDiameter(double diameter)
{
    if (diameter == m_maxDropDiameter || !(diameter > 0.0))
        return;
    m_maxDropDiameter = diameter;
    m_minDropDiameter = std::min(m_minDropDiameter, diameter);
    m_resample = true;
}

} // namespace Merix::Core
