#include "core/timing/frame_mapper.h"

#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QtDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kMinimumRate = static_cast<double>(1e-6f);
constexpr double kFrameTolerance = 1e-10;
constexpr double kIntMin = static_cast<double>(INT_MIN);
constexpr double kIntMax = static_cast<double>(INT_MAX);

// Frame numbers of huge times do not fit an int, and NaN has none: clamp, and give NaN frame 0, instead of
// converting an out-of-range double (undefined).
int toFrameNumber(double integral)
{
    if (std::isnan(integral))
        return 0;
    return static_cast<int>(std::clamp(integral, kIntMin, kIntMax));
}

bool isValidRate(double rate)
{
    return std::isfinite(rate) && rate >= kMinimumRate;
}

} // namespace

FrameMapper::FrameMapper()
    : m_entries { Entry {} }
{ }

void FrameMapper::setEntries(std::vector<Entry> entries)
{
    if (entries.empty() || entries.front().time != 0.0 || entries.front().frame != 0.0)
        throwCritical<std::invalid_argument>("A frame mapping must start with an entry at time 0 and frame 0");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!isValidRate(entries[i].rate))
            throwCritical<std::invalid_argument>("Every frame rate of a frame mapping must be at least 1e-6");
        // Both lookups bisect: times and frames must ascend (the negated comparison also refuses NaN).
        if (i > 0 && !(entries[i].time >= entries[i - 1].time && entries[i].frame >= entries[i - 1].frame))
            throwCritical<std::invalid_argument>("The entries of a frame mapping must ascend in time and frame");
    }
    m_entries = std::move(entries);
    m_changed.setDirty();
}

void FrameMapper::setFromKeyframeSequence(const KeySequence& sequence)
{
    m_entries.clear();
    if (!sequence.getNextValidKeyframe(0).first) {
        m_entries.push_back(Entry {});
    } else {
        for (const std::shared_ptr<Keyframe>& key : sequence.keys()) {
            const double rate = correctZeroFrameRate(key->value().toDouble());
            if (m_entries.empty()) {
                m_entries.push_back(Entry { 0.0, 0.0, rate });
                continue;
            }
            const Entry& previous = m_entries.back();
            // A keyframe out of order (or at a NaN time) must not make the table descend; it starts where
            // the previous entry does.
            const double time = std::max(previous.time, key->time());
            m_entries.push_back(Entry { time, previous.frame + previous.rate * (time - previous.time), rate });
        }
    }
    m_changed.setDirty();
}

void FrameMapper::setFrameRateAtTime(double time, double rate)
{
    m_entries[indexAtTime(time)].rate = correctZeroFrameRate(rate);
    m_changed.setDirty();
}

std::size_t FrameMapper::indexAtTime(double time) const
{
    const auto after = std::upper_bound(
        m_entries.begin(), m_entries.end(), time, [](double t, const Entry& entry) { return t < entry.time; });
    return after == m_entries.begin() ? 0 : static_cast<std::size_t>(after - m_entries.begin()) - 1;
}

const FrameMapper::Entry& FrameMapper::findKeyByTime(double time) const
{
    return m_entries[indexAtTime(time)];
}

const FrameMapper::Entry& FrameMapper::findKeyByFrame(double frame) const
{
    const auto after = std::upper_bound(
        m_entries.begin(), m_entries.end(), frame, [](double f, const Entry& entry) { return f < entry.frame; });
    return after == m_entries.begin() ? m_entries.front() : *(after - 1);
}

double FrameMapper::frameTime(double frame) const
{
    const Entry& entry = findKeyByFrame(frame);
    return (frame - entry.frame) / entry.rate + entry.time;
}

double FrameMapper::fractionalFrame(double time) const
{
    const Entry& entry = findKeyByTime(time);
    return (time - entry.time) * entry.rate + entry.frame;
}

// The estimate can be one frame off either way where a frame's start time rounds; the start times decide.
// Candidates stay doubles (exact for every int) so that the neighbours of the int limits do not overflow.
int FrameMapper::computeFrameNumber(double time) const
{
    const double estimate = fractionalFrame(time);
    if (std::isnan(estimate))
        return 0;
    const double base = std::clamp(std::trunc(estimate), kIntMin, kIntMax);
    double frame = base + 1.0;
    if (frameTime(base) > time)
        frame = base - 1.0;
    else if (frameTime(base + 1.0) > time)
        frame = base;
    return frame < 0.0 ? 0 : toFrameNumber(frame);
}

int FrameMapper::computeClosestFrameNumber(double time) const
{
    return toFrameNumber(std::round(fractionalFrame(time)));
}

int FrameMapper::computeExactOrPreviousFrameNumber(double time) const
{
    const Entry& entry = findKeyByTime(time);
    return toFrameNumber(std::floor((time - entry.time) * entry.rate + (entry.frame + kFrameTolerance)));
}

int FrameMapper::computeExactOrNextFrameNumber(double time) const
{
    const Entry& entry = findKeyByTime(time);
    return toFrameNumber(std::ceil((time - entry.time) * entry.rate + (entry.frame - kFrameTolerance)));
}

double FrameMapper::computeFrameTime(int frame) const
{
    return frameTime(static_cast<double>(frame));
}

std::optional<QString> FrameMapper::frameRateRefusal(double rate)
{
    // The negated test refuses NaN as well; scripts and logs look for the text correctZeroFrameRate gives.
    if (!(rate > 0.0))
        return QStringLiteral("Framerate must be greater than 0!");
    if (std::isfinite(rate) && rate >= kMinimumRate && rate <= kMaximumRunRate)
        return std::nullopt;
    return QStringLiteral("The frame rate %1 is refused: frame rates lie between %2 and %3 frames per second.")
        .arg(rate)
        .arg(kMinimumRate)
        .arg(kMaximumRunRate);
}

double FrameMapper::correctZeroFrameRate(double rate)
{
    // The negated test sends NaN the same way as a rate that is too small.
    if (!(rate >= kMinimumRate) || std::isinf(rate)) {
        qWarning("Framerate must be greater than 0!");
        return 1.0;
    }
    return rate;
}

} // namespace Merix::Core
