#include "core/scene/frame_mapper.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QtDebug>

#include <cmath>
#include <stdexcept>

namespace Merix::Core {

FrameMapper::FrameMapper(double frameRate)
    : m_keys { Key { 0.0, 0.0, frameRate } }
{ }

void FrameMapper::setKeys(std::vector<Key> keys)
{
    if (keys.empty())
        throwCritical<std::invalid_argument>("A frame mapping needs at least one key");
    m_keys = std::move(keys);
    m_changeFlag.setDirty();
}

std::size_t FrameMapper::keyIndexAtTime(double time) const
{
    std::size_t index = 0;
    for (std::size_t i = 1; i < m_keys.size() && m_keys[i].startTime <= time; ++i)
        index = i;
    return index;
}

void FrameMapper::setFrameRate(std::size_t index, double frameRate)
{
    m_keys.at(index).frameRate = frameRate;
    m_changeFlag.setDirty();
}

double FrameMapper::timeOfFrame(int frame) const
{
    std::size_t index = 0;
    for (std::size_t i = 1; i < m_keys.size() && m_keys[i].startFrame <= frame; ++i)
        index = i;
    const Key& key = m_keys[index];
    return key.startTime + (frame - key.startFrame) / key.frameRate;
}

// The estimate can be off by one either way where a frame's time rounds; the frame's own time decides.
int FrameMapper::computeFrameNumber(double time) const
{
    const Key& key = keyAtTime(time);
    const double estimate = (time - key.startTime) * key.frameRate + key.startFrame;
    const int base = static_cast<int>(std::trunc(estimate));
    int frame = base - 1;
    for (int candidate = base + 1; candidate >= base - 1; --candidate)
        if (timeOfFrame(candidate) <= time) {
            frame = candidate;
            break;
        }
    return frame < 0 ? 0 : frame;
}

double FrameMapper::correctZeroFrameRate(double frameRate)
{
    if (frameRate < static_cast<double>(1e-6f)) {
        qWarning("Framerate must be greater than 0!");
        return 1.0;
    }
    return frameRate;
}

} // namespace Merix::Core
