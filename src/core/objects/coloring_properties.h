#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

class Object;

/// The colouring properties of an object with a three-key colour mapper (min, mid and max key).
namespace ColoringProperties {

/// Registers "automaticRange", the three range values, the three colours and "coloringExponent" on `owner` in
/// the group "Coloring", none keyable, then setRangeWritable.
void addThreeKeyProperties(Object& owner, bool automaticRange);
/// The three range properties of `owner` are writable exactly while the range is not automatic.
void setRangeWritable(Object& owner, bool automaticRange);

} // namespace ColoringProperties

} // namespace Merix::Core
