#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QMetaType>

#include <algorithm>
#include <cstdint>

namespace Merix::Core {

/// The range of frames an object has cached data for. `first` is -1 while there is none; the range
/// counts only when `first` is not -1 and lies before `last`.
struct FrameInfo
{
    std::int32_t first = -1;
    std::int32_t last = 0;
    bool complete = false;

    bool isValidRange() const { return first != -1 && first < last; }
    /// Whether the record lists any frame (one frame has `first` equal to `last`).
    bool holdsFrames() const { return first >= 0; }
    /// The record of the frames that stay when every frame before `frame` is deleted: the record of no frame when
    /// none stays.
    FrameInfo keptFrom(std::int32_t frame) const
    {
        if (!holdsFrames())
            return *this;
        return frame > last ? FrameInfo {} : FrameInfo { std::max(first, frame), last, complete };
    }
    /// The same for deleting every frame after `frame`.
    FrameInfo keptUpTo(std::int32_t frame) const
    {
        if (!holdsFrames())
            return *this;
        return frame < first ? FrameInfo {} : FrameInfo { first, std::min(last, frame), complete };
    }

    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

} // namespace Merix::Core

Q_DECLARE_METATYPE(Merix::Core::FrameInfo)
