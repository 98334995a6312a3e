#pragma once

#include "core/utility/math/lane_width.h"

namespace Merix::Test {

/// The particle loops' lane width while it lives; the width before it comes back at the end.
class LaneWidthScope
{
public:
    explicit LaneWidthScope(Math::LaneWidth width)
        : m_previous(Math::particleLoopLanes())
    {
        Math::setParticleLoopLanes(width);
    }
    ~LaneWidthScope() { Math::setParticleLoopLanes(m_previous); }
    LaneWidthScope(const LaneWidthScope&) = delete;
    LaneWidthScope& operator=(const LaneWidthScope&) = delete;

private:
    Math::LaneWidth m_previous;
};

} // namespace Merix::Test
