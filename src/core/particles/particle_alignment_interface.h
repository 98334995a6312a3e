#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Core {

/// What a volume aligns its lattice to: one point in world coordinates.
class ParticleAlignmentInterface
{
public:
    virtual Math::vec3d getAlignmentPosition() = 0;

protected:
    // Never deleted through the interface: the implementers are scene objects.
    ~ParticleAlignmentInterface() = default;
};

} // namespace Merix::Core
