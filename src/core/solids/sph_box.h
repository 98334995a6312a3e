#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A box-shaped solid. Its behaviour is not built yet.
class SphBox : public SphRigid
{
    Q_OBJECT

public:
    explicit SphBox(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
