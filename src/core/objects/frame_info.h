#pragma once

#include <QtCore/QMetaType>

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

    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

} // namespace Merix::Core

Q_DECLARE_METATYPE(Merix::Core::FrameInfo)
