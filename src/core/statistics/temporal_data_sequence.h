#pragma once

#include "core/utility/host_build_check.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace Merix::Core {

/// The values of one recorded statistic, aligned to the time stamps of the recorder that owns it: value k
/// belongs to time stamp startIndex() + k; rows before the start index have no value. A value equal to
/// undefinedValue() marks a row without value.
template <class T>
class TemporalDataSequence
{
public:
    /// Linear blend of the two values around the time; the nearer one when either is undefined or NaN.
    /// Only for sequences with values.
    struct LinearInterpolator
    {
        T operator()(const TemporalDataSequence& sequence, float time) const;
    };
    /// The value at the last time stamp not after the time. Only for sequences with values.
    struct LowerKeyInterpolator
    {
        T operator()(const TemporalDataSequence& sequence, float time) const;
    };
    /// The mean of the defined values whose time stamps lie strictly inside (time - width, time + width)
    /// when at least two stamps lie there; otherwise, or when none of them is defined, the value of the
    /// nearest stamp as stored. Only for sequences with values.
    struct AverageInterpolator
    {
        float width = 0.0f;
        T operator()(const TemporalDataSequence& sequence, float time) const;
    };

    /// `timestamps` belong to the owning recorder and must outlive the sequence.
    TemporalDataSequence(const std::vector<float>* timestamps, std::size_t startIndex)
        : m_timestamps(timestamps)
        , m_startIndex(startIndex)
    { }
    virtual ~TemporalDataSequence() = default;

    std::vector<T>& values() { return m_values; }
    const std::vector<T>& values() const { return m_values; }
    bool hasValues() const { return !m_values.empty(); }
    T undefinedValue() const { return m_undefinedValue; }
    bool isDefined(T value) const { return !std::isnan(value) && value != m_undefinedValue; }

    const std::vector<float>& timestamps() const { return *m_timestamps; }
    std::size_t startIndex() const { return m_startIndex; }
    void setStartIndex(std::size_t startIndex) { m_startIndex = startIndex; }
    /// The time stamp of value k.
    float timeOf(std::size_t k) const { return (*m_timestamps)[m_startIndex + k]; }

    /// Drops every value from `row` on; a row before the start index empties the sequence and makes
    /// `row` its start.
    void cropToRow(std::size_t row)
    {
        if (row < m_startIndex) {
            m_values.clear();
            m_startIndex = row;
        } else if (row - m_startIndex < m_values.size()) {
            m_values.resize(row - m_startIndex);
        }
    }

private:
    /// Position among the sequence's values of the first time stamp greater than `time`.
    std::size_t upperBound(float time) const;
    /// Position among the sequence's values of the first time stamp not less than `time`.
    std::size_t lowerBound(float time) const;
    /// The value of the stamp nearest to `time`, the later one from the middle of an interval on.
    T nearestValue(float time) const;

    std::vector<T> m_values;
    T m_undefinedValue = std::numeric_limits<T>::lowest();
    const std::vector<float>* m_timestamps;
    std::size_t m_startIndex;
};

extern template class TemporalDataSequence<float>;

} // namespace Merix::Core
