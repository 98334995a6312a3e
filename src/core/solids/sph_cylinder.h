#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A cylinder-shaped solid. Its behaviour is not built yet.
class SphCylinder : public SphRigid
{
    Q_OBJECT

public:
    explicit SphCylinder(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
