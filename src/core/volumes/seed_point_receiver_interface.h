#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Core {

class SeedPoint;

/// The side of the objects that take seed points on a "SeedPoint" input: each may move a connected seed point
/// whenever its position is set.
class SeedPointReceiverInterface
{
public:
    /// The position `point` is to take instead of `position`; unchanged here.
    virtual Math::vec3d correctSeedpointPosition(SeedPoint* point, const Math::vec3d& position)
    {
        static_cast<void>(point);
        return position;
    }

protected:
    // Never deleted through the interface: the receivers are scene objects or their components.
    ~SeedPointReceiverInterface() = default;
};

} // namespace Merix::Core
