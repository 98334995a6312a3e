#pragma once

#include "core/utility/file_write_channel.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The tensor-field sample file ("mxtensor"): int32 magic 2, int32 sample count N, the bounding box (minimum, then
/// maximum corner, three float32 each), N positions and then N vectors of three float32 each, all in the machine's
/// byte order without padding.
struct TensorSampleFile
{
    static constexpr std::int32_t kMagic = 2;
    static constexpr std::size_t kHeaderBytes = 32;

    /// A run of samples: `count` positions and as many vectors.
    struct Block
    {
        const Math::vec3f* positions = nullptr;
        const Math::vec3f* vectors = nullptr;
        std::size_t count = 0;
    };

    /// Writes the blocks in order (all positions, then all vectors) through a temporary file renamed into place.
    /// False when the folder takes no file (no message) or a write fails or the samples exceed the format's count
    /// (critical message); the file at the path then keeps its content.
    static bool write(const QString& path, const std::vector<Block>& blocks, const Math::vec3f& boxMin,
        const Math::vec3f& boxMax, FileWriteChannel& channel = FileWriteChannel::direct());
};

} // namespace Merix::Core
