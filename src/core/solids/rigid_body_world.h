#pragma once

#include "core/objects/node.h"

#include <cstdint>

namespace Merix::Core {

/// The solver of the solids' motion. It has the fixed unique id 53 and is not entered in the scene's node
/// table; the rigid manager holds the current one.
class RigidBodyWorld : public Node
{
    Q_OBJECT

public:
    static constexpr std::uint32_t kUniqueId = 53;

    RigidBodyWorld() { setUniqueID(kUniqueId); }
};

} // namespace Merix::Core
