#include "core/objects/material.h"

namespace Merix::Core {

void Material::setOverrideColor(bool override)
{
    m_overrideColor = override;
    enableDisableProperties();
}

void Material::enableDisableProperties()
{
    Resource::enableDisableProperties();
    setShowInPropertyEditor("color", m_overrideColor);
}

void Material::addPropertyGroups()
{
    Resource::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Material properties"), true);
}

void Material::addProperties()
{
    Resource::addProperties();
    const QString group = QStringLiteral("Material properties");
    addProperty(QStringLiteral("overrideColor"), QStringLiteral("override color"), group,
        QStringLiteral("If set to true, the color is controlled by the material and not the object."), false);
    addProperty(
        QStringLiteral("color"), QStringLiteral("Color"), group, QStringLiteral("Sets the material color."), false);
    enableDisableProperties();
}

} // namespace Merix::Core
