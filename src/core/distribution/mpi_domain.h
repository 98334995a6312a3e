#pragma once

#include "core/domains/box_domain.h"

namespace Merix::Core {

/// The region distributed over the MPI workers; at most one per scene. Its behaviour is not built yet.
class MpiDomain : public BoxDomain
{
    Q_OBJECT

public:
    explicit MpiDomain(PluginFactory* factory)
        : BoxDomain(factory)
    { }
};

} // namespace Merix::Core
