#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A plane-shaped solid. Its behaviour is not built yet.
class SphPlane : public SphRigid
{
    Q_OBJECT

public:
    explicit SphPlane(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
