#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A sphere-shaped solid. Its behaviour is not built yet.
class SphSphere : public SphRigid
{
    Q_OBJECT

public:
    explicit SphSphere(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
