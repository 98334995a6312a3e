#include "core/spatial/collider.h"

#include <algorithm>

namespace Merix::Core {

Collider::Collider() = default;

Collider::~Collider() = default;

int Collider::inputObjectTypes() const
{
    return 0;
}

std::vector<Spatial*>* Collider::subscriptions(Constants::ObjectType type)
{
    switch (type) {
    case Constants::ObjectType::ObjectParticleFluid:
        return &m_fluids;
    case Constants::ObjectType::ObjectParticleRigid:
        return &m_rigids;
    case Constants::ObjectType::ObjectSimulationBoundary:
        return &m_boundaries;
    default:
        return nullptr;
    }
}

void Collider::subscribeObject(Constants::ObjectType type, Spatial* object)
{
    std::vector<Spatial*>* list = subscriptions(type);
    if (list && object && std::find(list->begin(), list->end(), object) == list->end())
        list->push_back(object);
}

void Collider::unsubscribeObject(Constants::ObjectType type, Spatial* object)
{
    if (std::vector<Spatial*>* list = subscriptions(type))
        std::erase(*list, object);
}

void Collider::copyColliderValues(Collider* other) const
{
    for (Spatial* fluid : m_fluids)
        other->subscribeObject(Constants::ObjectType::ObjectParticleFluid, fluid);
    for (Spatial* boundary : m_boundaries)
        other->subscribeObject(Constants::ObjectType::ObjectSimulationBoundary, boundary);
}

void Collider::updateGridForSimulation(double, bool) { }

void Collider::updateGridForPostprocessing(double) { }

void Collider::updateNeighbors(double, const ColliderUpdateFlags&) { }

void Collider::reset() { }

} // namespace Merix::Core
