#include "core/objects/plugin_factory.h"

namespace Merix::Core {

GenericPlugin::~GenericPlugin() = default;

PluginFactory::PluginFactory() = default;

PluginFactory::~PluginFactory() = default;

Constants::ObjectType PluginFactory::pluginType() const
{
    return Constants::ObjectType::ObjectNone;
}

bool PluginFactory::showInAddMenu() const
{
    return true;
}

bool PluginFactory::isExperimental() const
{
    return false;
}

bool PluginFactory::isInternal() const
{
    return false;
}

QString PluginFactory::categoryName(ObjectType type)
{
    switch (type) {
    case CategorySolvers:
        return QStringLiteral("Solvers");
    case CategorySources:
        return QStringLiteral("Sources");
    case CategoryBoundaryDomainsAndConditions:
        return QStringLiteral("Boundary Domains and Conditions");
    case CategorySolids:
        return QStringLiteral("Solids");
    case CategoryForceFields:
        return QStringLiteral("Force Fields");
    case CategoryRendering:
        return QStringLiteral("Rendering");
    case CategoryLights:
        return QStringLiteral("Lights");
    case CategoryMaterials:
        return QStringLiteral("Materials");
    case CategorySensors:
        return QStringLiteral("Sensors");
    case CategoryMesher:
        return QStringLiteral("Mesher");
    case CategoryTransformations:
        return QStringLiteral("Transformations");
    case CategoryResources:
        return QStringLiteral("Resources");
    case CategoryNone:
        break;
    }
    return QStringLiteral("None");
}

ColliderFactory::~ColliderFactory() = default;

RigidBodyWorldFactory::~RigidBodyWorldFactory() = default;

} // namespace Merix::Core
