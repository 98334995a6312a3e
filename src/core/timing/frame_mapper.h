#pragma once

#include "core/utility/dirty_flag.h"

#include <QtCore/QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace Merix::Core {

class KeySequence;

/// Converts between times and frame numbers for one piecewise-constant frame rate: an entry starts a
/// stretch of constant rate at its time and frame, until the next entry's time. There is always at least
/// one entry, the first at time 0 and frame 0; entries ascend in time and frame; every rate is at least
/// 10⁻⁶. Lookups are binary searches and allocate nothing.
class FrameMapper
{
public:
    struct Entry
    {
        double time = 0.0; ///< seconds
        double frame = 0.0; ///< the frame reached at `time`; may be fractional
        double rate = 50.0; ///< frames per second
    };

    /// The default table: one entry (0 s, frame 0, 50 frames per second).
    FrameMapper();
    FrameMapper(const FrameMapper&) = delete;
    FrameMapper& operator=(const FrameMapper&) = delete;

    const std::vector<Entry>& entries() const { return m_entries; }
    /// Replaces the table and marks the change flag. A table that breaks the invariants above (empty, not
    /// starting at (0, 0), descending, a rate below 10⁻⁶ or not finite) is refused with a critical message
    /// and std::invalid_argument and the old table stays.
    void setEntries(std::vector<Entry> entries);
    /// Rebuilds the table from keyframes of frame rates: the default table when no keyframe is valid,
    /// otherwise one entry per keyframe, the first at (0, 0) whatever its time, each later one at its
    /// keyframe's time (never before the previous entry) with the frame the previous rate reaches there.
    /// Marks the change flag.
    void setFromKeyframeSequence(const KeySequence& sequence);
    /// Replaces the rate of the entry in effect at `time` by correctZeroFrameRate(`rate`) and marks the
    /// change flag. The frames of later entries are left as they are.
    void setFrameRateAtTime(double time, double rate);

    /// The entry in effect at `time`: the last whose time is not after it, else the first.
    const Entry& findKeyByTime(double time) const;
    /// The last frame whose start time is at or before `time`; never below 0. A NaN time gives 0.
    int computeFrameNumber(double time) const;
    /// The fractional frame rounded to the nearest integer, halves away from zero.
    int computeClosestFrameNumber(double time) const;
    /// As computeFrameNumber, but a time within 10⁻¹⁰ frames below a frame start counts as that frame.
    int computeExactOrPreviousFrameNumber(double time) const;
    /// The first frame starting at or after `time`; a time within 10⁻¹⁰ frames above a frame start
    /// counts as that frame.
    int computeExactOrNextFrameNumber(double time) const;
    /// The start time of `frame`.
    double computeFrameTime(int frame) const;

    /// A rate below 10⁻⁶ (single precision), or one that is not finite, becomes 1 with the warning
    /// "Framerate must be greater than 0!".
    static double correctZeroFrameRate(double rate);
    /// The highest frame rate a run steps through: shorter frames number more than a run can save or count.
    static constexpr double kMaximumRunRate = 1e6;
    /// Why `rate` cannot be set as a frame rate (not finite, below 10⁻⁶ or above kMaximumRunRate); empty when it
    /// can. Zero, negative and NaN rates are named "Framerate must be greater than 0!", the others by the range.
    /// The scene's frame-rate setters refuse such a rate with this text as a warning.
    static std::optional<QString> frameRateRefusal(double rate);

    /// Marked whenever the rate changes; destroying the mapper marks every observer.
    DirtyFlag& changeFlag() { return m_changed; }

private:
    std::size_t indexAtTime(double time) const;
    const Entry& findKeyByFrame(double frame) const;
    double frameTime(double frame) const;
    double fractionalFrame(double time) const;

    std::vector<Entry> m_entries;
    DirtyFlag m_changed;
};

} // namespace Merix::Core
