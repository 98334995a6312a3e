#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QVariant>

#include <memory>

namespace Merix::Core {

class Curve;
class KeySequence;

/// One key of a key sequence. Shared between the sequence and whoever made it; a removed key keeps
/// its values. Only its sequence changes it, so that every edit raises the sequence's change flag.
class Keyframe
{
public:
    Keyframe(double time, QVariant value, std::shared_ptr<Curve> curve, bool loop = false);

    /// Seconds.
    double time() const { return m_time; }
    /// The property value; for a loop key the number of preceding keys it repeats.
    const QVariant& value() const { return m_value; }
    /// Shapes the value from this key to the next valid key; may be shared with other keys.
    const std::shared_ptr<Curve>& curve() const { return m_curve; }
    bool isLoop() const { return m_loop; }
    /// Set by the sequence's loop validation; meaningful for loop keys only.
    bool isLoopValid() const { return m_loopValid; }
    /// Normal keys and validated loop keys take part in evaluation.
    bool isValid() const { return !m_loop || m_loopValid; }
    bool isValidLoop() const { return m_loop && m_loopValid; }

private:
    friend class KeySequence;

    double m_time;
    QVariant m_value;
    std::shared_ptr<Curve> m_curve;
    bool m_loop;
    bool m_loopValid = false;
};

/// The order of a sequence's keys: ascending time (NaN after every number, so that the order stays
/// strict and weak); at equal times valid loop keys, then other loop keys, then normal keys.
struct KeyframeComparisonFunctor
{
    bool operator()(const Keyframe* first, const Keyframe* second) const;
    bool operator()(const std::shared_ptr<Keyframe>& first, const std::shared_ptr<Keyframe>& second) const
    {
        return (*this)(first.get(), second.get());
    }
};

} // namespace Merix::Core
