#include "core/spatial/bvh_collider.h"

namespace Merix::Core {

BVHCollider::BVHCollider(const QString& name)
{
    QObject::setObjectName(name);
}

BVHCollider::~BVHCollider() = default;

int BVHCollider::inputObjectTypes() const
{
    return static_cast<int>(Constants::ObjectType::ObjectParticleFluid)
        | static_cast<int>(Constants::ObjectType::ObjectParticleRigid)
        | static_cast<int>(Constants::ObjectType::ObjectSimulationBoundary);
}

} // namespace Merix::Core
