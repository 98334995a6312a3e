#pragma once

#include "core/objects/component.h"
#include "core/utility/math/matrix.h"

namespace Merix::Core {

/// A solid's state in the particle rigid-body world, attached to the solid as a component; so far only what
/// the solid reads: the body's current inertia matrix (kg·m²), zero until the world sets it.
class ParticleRigidBodyObject : public Component
{
public:
    ~ParticleRigidBodyObject() override = default;

    const Math::matrix33d& inertia() const { return m_inertia; }
    void setInertia(const Math::matrix33d& inertia) { m_inertia = inertia; }

private:
    Math::matrix33d m_inertia = Math::matrix33d::zero();
};

} // namespace Merix::Core
