#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A porous solid for holes too small to resolve. Its behaviour is not built yet.
class SphPorousRigid : public SphRigid
{
    Q_OBJECT

public:
    explicit SphPorousRigid(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
