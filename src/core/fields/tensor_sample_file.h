#pragma once

#include "core/utility/file_write_channel.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The tensor-field sample file ("mxtensor"): int32 magic, int32 sample count N, the bounding box (minimum, then
/// maximum corner, three float32 each), in a checked file (kCheckedMagic, what the writer writes) the 64-bit digest
/// (ContentDigest) of the count, the box and the samples, then N positions and N vectors of three float32 each, all
/// little-endian without padding or trailer: 40 + 24 N bytes. Files of magic 2 (written before) have no digest:
/// 32 + 24 N bytes.
struct TensorSampleFile
{
    static constexpr std::int32_t kMagic = 2;
    /// "MXT" and 2: many bits away from 2, so that one flipped bit never makes a checked file read as one without.
    static constexpr std::int32_t kCheckedMagic = 0x0254584d;
    static constexpr std::size_t kHeaderBytes = 32;
    static constexpr std::size_t kCheckedHeaderBytes = 40;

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

    enum class ReadStatus {
        Success,
        /// The file does not exist, is no regular file (a device, a pipe) or cannot be opened for reading.
        CannotOpen,
        /// The first int32 is neither kMagic nor kCheckedMagic (or the file is shorter than it).
        WrongMagic,
        /// The count is negative or the file's size is not 32 + 24 N bytes (40 + 24 N for a checked file).
        Malformed,
        /// A checked file whose bytes do not match its digest.
        Damaged,
        /// The file ended or failed while being read.
        ReadError,
    };

    /// What a file holds: the header as stored and the samples, positions and vectors of equal length.
    struct Contents
    {
        std::int32_t magic = -1;
        std::int32_t count = 0;
        Math::vec3f boxMin { 0.0f, 0.0f, 0.0f };
        Math::vec3f boxMax { 0.0f, 0.0f, 0.0f };
        std::vector<Math::vec3f> positions;
        std::vector<Math::vec3f> vectors;
    };

    /// Reads the file at `path` (UTF-8). The count is checked against the file's size before anything is
    /// allocated; on any status but Success `out` keeps only the header fields read so far, and its sample
    /// lists are empty. Logs nothing: the caller words the message.
    static ReadStatus read(const QString& path, Contents& out);
};

} // namespace Merix::Core
