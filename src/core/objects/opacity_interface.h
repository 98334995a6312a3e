#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// The display opacity of an object's particles.
class OpacityInterface
{
public:
    virtual ~OpacityInterface() = default;

    virtual double opacity() const = 0;
    /// Whether the particles are drawn translucent: an opacity below 1.
    virtual bool hasTransparency() const { return opacity() < 1.0; }
};

} // namespace Merix::Core
