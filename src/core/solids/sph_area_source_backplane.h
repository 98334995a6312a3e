#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// The internal backplane solid of an area source. Its behaviour is not built yet.
class SphAreaSourceBackplane : public SphRigid
{
    Q_OBJECT

public:
    explicit SphAreaSourceBackplane(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
