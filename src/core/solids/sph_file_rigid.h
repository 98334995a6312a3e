#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A solid whose mesh comes from a mesh resource or a file. Its behaviour is not built yet.
class SphFileRigid : public SphRigid
{
    Q_OBJECT

public:
    explicit SphFileRigid(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
