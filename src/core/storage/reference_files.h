#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {
class SaveBatch;
}

namespace Merix::Core::Storage {

/// The first four bytes of a frame file that holds no data but the number of the frame whose file does.
inline constexpr std::uint32_t kParticleReferenceTag = 0xF001F005u;

/// The frame the reference file at `path` (the file of `frame`) names, or -1 for a file that holds data itself.
/// `opened` tells whether the file could be read at all. A reference too short to name a frame, or naming one not
/// below its own, cannot have been written by a solver: -1, and `damage` says what is wrong with it.
std::int32_t referencedFrame(const QString& path, std::int32_t frame, bool* opened, QString* damage);

/// Writes the reference file at `source` to `target` (the same path when it is rewritten in place) pointing at
/// `newReference`, with the source's permissions; the target is replaced in one step, together with the others of
/// `placements` when given. Empty when written, and when the source is gone or is no regular file (nothing to carry
/// over; `written` stays false); otherwise the system's reason why the target could not be written.
QString rewriteReference(
    const QString& source, const QString& target, std::int32_t newReference, SaveBatch* placements, bool* written);

} // namespace Merix::Core::Storage
