#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A solid whose mesh and motion come from an Alembic file. Its behaviour is not built yet.
class AlembicRigid : public SphRigid
{
    Q_OBJECT

public:
    explicit AlembicRigid(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
