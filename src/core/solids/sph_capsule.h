#pragma once

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A capsule-shaped solid. Its behaviour is not built yet.
class SphCapsule : public SphRigid
{
    Q_OBJECT

public:
    explicit SphCapsule(PluginFactory* factory)
        : SphRigid(factory)
    { }
};

} // namespace Merix::Core
