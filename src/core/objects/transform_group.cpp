#include "core/objects/transform_group.h"

#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

TransformGroup::TransformGroup() = default;

TransformGroup::~TransformGroup() = default;

void TransformGroup::addProperties()
{
    Spatial::addProperties();
    removeProperty(QStringLiteral("scale"));
    removeProperty(QStringLiteral("behavior"));
}

Constants::ReturnType TransformGroup::setBehavior(NodeState)
{
    return Constants::ReturnType::ReturnSuccess;
}

void TransformGroup::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* groupFactory = dynamic_cast<TransformGroupFactory*>(factory()))
        groupFactory->getDrawables(drawables);
}

} // namespace Merix::Core
