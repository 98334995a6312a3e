#pragma once

#include "core/utility/dirty_flag.h"

#include <cstddef>
#include <vector>

namespace Merix::Core {

/// The mapping between scene times and frame numbers: an ordered list of keys, each starting a stretch of
/// constant frame rate at a time and frame. There is always at least one key.
class FrameMapper
{
public:
    struct Key
    {
        double startTime = 0.0; ///< seconds
        double startFrame = 0.0;
        double frameRate = 50.0; ///< frames per second
    };

    /// One key at time 0, frame 0 with `frameRate`.
    explicit FrameMapper(double frameRate = 50.0);
    FrameMapper(const FrameMapper&) = delete;
    FrameMapper& operator=(const FrameMapper&) = delete;

    const std::vector<Key>& keys() const { return m_keys; }
    /// Replaces the keys (sorted by start time by the caller) and marks the change flag. An empty list is
    /// refused (critical message and std::invalid_argument): every lookup needs a key.
    void setKeys(std::vector<Key> keys);

    /// The index of the key in effect at `time`: the last whose start time is not greater, else the first.
    std::size_t keyIndexAtTime(double time) const;
    const Key& keyAtTime(double time) const { return m_keys[keyIndexAtTime(time)]; }
    /// Sets the rate of the key at `index` (below keys().size()) and marks the change flag.
    void setFrameRate(std::size_t index, double frameRate);

    /// The time at which `frame` begins, by the key whose start frame is the last not greater than it.
    double timeOfFrame(int frame) const;
    /// The frame shown at `time`; never below 0.
    int computeFrameNumber(double time) const;

    /// A rate below 1e-6 (single precision) becomes 1, with the warning "Framerate must be greater than 0!".
    static double correctZeroFrameRate(double frameRate);

    /// Marked whenever a key changes.
    DirtyFlag& changeFlag() { return m_changeFlag; }

private:
    std::vector<Key> m_keys;
    DirtyFlag m_changeFlag;
};

} // namespace Merix::Core
