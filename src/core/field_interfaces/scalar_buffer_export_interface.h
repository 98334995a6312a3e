#pragma once

#include "core/buffers/buffer_set.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// A field that writes its scalar quantity at many positions into a particle column in one call, such as the
/// point-cloud resource of the import formats. Sources and solids, which lie below those formats, fill their
/// particles' columns through this interface: one virtual call per batch, none per particle.
class ScalarBufferExportInterface
{
public:
    virtual ~ScalarBufferExportInterface() = default;

    /// Fills `count` items of `target` with the quantity at each world position of `positions`, in the
    /// quantity's internal unit (degree Celsius for a temperature); `fallback`, in that unit, where the field has
    /// no data. Prepares the field for access first, so it throws what that preparation throws.
    virtual void exportScalarToBuffer(double fallback, unsigned long count,
        BufferSet::TempTypedBufferRef<const Math::vec3f> positions, BufferSet::TypedBufferRef<float>& target)
        = 0;
};

} // namespace Merix::Core
