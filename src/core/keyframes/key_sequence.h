#pragma once

// The keyframes of one keyable scalar property: evaluation at any time (including repeating loop
// sections), editing, automatic smoothing into cubic splines and integration over time.

#include "core/keyframes/keyframe.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/tolerances.h"

#include <QtCore/QVariant>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class Curve;

/// Sorted keys of one property (see `KeyframeComparisonFunctor`). Every edit raises the change
/// flag, which marks the sequence's own lazy state (loop validation, smoothing) and outside
/// observers. No lock: the owner serialises edits and evaluations, which may rewrite loop validity.
class KeySequence
{
public:
    /// Times closer than this count as equal: run splits of smoothing, zero-length segments and loop
    /// periods, the start of integration.
    static constexpr double kTimeEpsilon = Math::zeroTolerance<double>();
    /// Length of the constant-rate tail after the last key of an integrated sequence, in seconds.
    static constexpr double kIntegrationTail = 1e7;

    /// An empty sequence whose default curve is a new linear curve; smoothing starts pending.
    KeySequence();
    ~KeySequence();
    KeySequence(const KeySequence&) = delete;
    KeySequence& operator=(const KeySequence&) = delete;

    const std::vector<std::shared_ptr<Keyframe>>& keys() const { return m_keys; }
    const std::shared_ptr<Curve>& defaultCurve() const { return m_defaultCurve; }
    /// Used by keys created without a curve from now on; keys already present keep theirs.
    void setDefaultCurve(std::shared_ptr<Curve> curve);
    /// The user's lock; only stored. An integrated sequence counts as locked as well
    /// (`isLocked() || isIntegrated()`).
    bool isLocked() const { return m_locked; }
    void setLocked(bool locked) { m_locked = locked; }
    /// Set on a sequence filled by `integrateSequence`.
    bool isIntegrated() const { return m_integrated; }
    void setIntegrated(bool integrated) { m_integrated = integrated; }
    /// Automatic smoothing on.
    bool isSmoothed() const { return m_smoothed; }
    void setSmoothed(bool smoothed) { m_smoothed = smoothed; }
    /// Observers registered here learn of every edit.
    DirtyFlag& changeFlag() { return m_changed; }

    // Editing; each raises the change flag.
    std::shared_ptr<Keyframe> createKeyframe(double time, const QVariant& value, const std::shared_ptr<Curve>& curve);
    /// With the default curve, shared by all keys made this way.
    std::shared_ptr<Keyframe> createKeyframe(double time, const QVariant& value);
    /// `value` is the number of preceding keys the loop repeats.
    std::shared_ptr<Keyframe> createLoopKeyframe(double time, const QVariant& value);
    /// Inserts the key object itself (not a copy) in order, after keys it does not precede.
    void addKeyframe(const std::shared_ptr<Keyframe>& key);
    /// Moves the nearest key to `time` and gives it `value` when it lies strictly closer than
    /// `tolerance` (no re-sort); otherwise creates a key with the default curve.
    std::shared_ptr<Keyframe> createOrOverwriteKeyframe(double time, const QVariant& value, double tolerance);
    /// Replaces the key near `key`'s time by `key`; returns the replaced key (null when none).
    std::shared_ptr<Keyframe> createOrOverwriteKeyframe(const std::shared_ptr<Keyframe>& key, double tolerance);
    /// Nothing when the key is not in this sequence.
    void removeKeyframe(Keyframe* key);
    /// Removes and returns the nearest key when it lies strictly closer than `tolerance`.
    std::shared_ptr<Keyframe> removeKeyframe(double time, double tolerance);
    /// Removes the loop keys (true) or the normal keys (false); the rest keep their order.
    void removeAllKeyframes(bool loopKeys);
    // These take one of this sequence's keys.
    void moveKeyframe(Keyframe* key, double time);
    void updateKeyframe(Keyframe* key, double time, const QVariant& value);
    void setKeyframeValue(Keyframe* key, const QVariant& value);
    void setKeyframeCurve(Keyframe* key, const std::shared_ptr<Curve>& curve);
    /// Not stable; raises no change flag.
    void sortKeys();

    // Searching.
    /// The key count when absent.
    std::size_t getKeyframeIndex(const Keyframe* key) const;
    /// First index whose time is strictly greater; the key count when none.
    std::size_t findFirstKeyGreater(double time) const;
    /// As `findFirstKeyGreater`, skipping invalid loop keys.
    std::size_t findFirstValidKeyGreater(double time) const;
    /// The first valid key at `index` or later with its index; (null, -1) when none.
    std::pair<Keyframe*, int> getNextValidKeyframe(std::size_t index) const;
    /// Among all keys; the later one on a tie; null only when no key is valid.
    std::shared_ptr<Keyframe> findNearestKey(double time) const;
    bool hasKey(double time, double tolerance) const;

    // Evaluation.
    /// Recomputes the loop keys' validity when the keys changed since the last validation.
    void validateLoopKeyframes() const;
    /// The value inside or after the loop section that the loop key at `loopIndex` with `sourceCount`
    /// source keys closes; frozen at the loop key's time for later times.
    QVariant computeLoopKeyframeValue(double time, std::size_t loopIndex, int sourceCount) const;
    /// The value between key i and key j, shaped by key i's curve.
    QVariant interpolateValue(std::size_t i, std::size_t j, double time) const;
    /// The value of the sequence at `time`.
    QVariant interpolateValue(double time) const;

    /// A deep copy owned by the caller: keys and curves are cloned, observers are fresh, and the
    /// copy's smoothing is pending.
    KeySequence* cloneDeep() const;

    /// When smoothing is on and the keys changed since the last smoothing, turns each run of keys
    /// into a C2 cubic spline (parallel slope solve; bit-identical results for a given thread count).
    void applyAutoSmooth();
    /// Fills `target` with the running integral of this sequence, starting at `initialValue`.
    void integrateSequence(double initialValue, KeySequence* target);

private:
    /// Value of the loop key at `loopIndex` at its own time: the state of its section there.
    double loopValueAt(std::size_t loopIndex) const;
    /// Smooths the keys [first, last), a run without valid loop keys or (nearly) coincident neighbours.
    void smoothRun(std::size_t first, std::size_t last, const std::vector<const Curve*>& sharedCurves);
    /// Integration of the loop section that ends at the loop key `loopIndex`, starting at its last source key.
    void integrateLoopSection(
        std::size_t lastSourceIndex, std::size_t loopIndex, KeySequence* target, double& accumulated) const;
    /// The index of the last valid key; the key count when none.
    std::size_t lastValidIndex() const;

    std::vector<std::shared_ptr<Keyframe>> m_keys;
    std::shared_ptr<Curve> m_defaultCurve;
    bool m_locked = false;
    bool m_integrated = false;
    std::shared_ptr<DirtyFlag::Observer> m_loopValidationObserver;
    std::shared_ptr<DirtyFlag::Observer> m_smoothingObserver;
    bool m_smoothed = false;
    DirtyFlag m_changed;
};

} // namespace Merix::Core
