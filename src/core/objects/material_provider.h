#pragma once

#include "core/objects/objects_fwd.h"

namespace Merix::Core {

/// Anything that can name the material it is made of.
class MaterialProvider
{
public:
    virtual Material* getMaterial() const = 0;
    virtual ~MaterialProvider();
};

} // namespace Merix::Core
