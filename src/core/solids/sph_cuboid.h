#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A cuboid-shaped solid. Its behaviour is not built yet.
class SphCuboid : public SphRigid
{
    Q_OBJECT

public:
    explicit SphCuboid(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
