#include "core/statistics/temporal_data_sequence.h"

#include <algorithm>

namespace Merix::Core {

template <class T>
std::size_t TemporalDataSequence<T>::upperBound(float time) const
{
    const auto first = m_timestamps->begin() + static_cast<std::ptrdiff_t>(m_startIndex);
    const auto last = first + static_cast<std::ptrdiff_t>(m_values.size());
    return static_cast<std::size_t>(std::upper_bound(first, last, time) - first);
}

template <class T>
std::size_t TemporalDataSequence<T>::lowerBound(float time) const
{
    const auto first = m_timestamps->begin() + static_cast<std::ptrdiff_t>(m_startIndex);
    const auto last = first + static_cast<std::ptrdiff_t>(m_values.size());
    return static_cast<std::size_t>(std::lower_bound(first, last, time) - first);
}

template <class T>
T TemporalDataSequence<T>::nearestValue(float time) const
{
    const std::size_t k = upperBound(time);
    if (k == m_values.size())
        return m_values.back();
    if (k == 0)
        return m_values.front();
    const float before = timeOf(k - 1);
    const float f = (time - before) / (timeOf(k) - before);
    return f < 0.5f ? m_values[k - 1] : m_values[k];
}

template <class T>
T TemporalDataSequence<T>::AverageInterpolator::operator()(const TemporalDataSequence& sequence, float time) const
{
    const std::size_t lo = sequence.upperBound(time - width);
    const std::size_t hi = sequence.lowerBound(time + width);
    // A single stamp in the window is no average: it gives the nearest value like an empty window.
    if (hi >= 1 && lo + 1 < hi) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const T value = sequence.values()[i];
            if (sequence.isDefined(value)) {
                sum += value;
                ++count;
            }
        }
        if (count > 0)
            return static_cast<T>(sum / static_cast<double>(count));
    }
    return sequence.nearestValue(time);
}

template <class T>
T TemporalDataSequence<T>::LinearInterpolator::operator()(const TemporalDataSequence& sequence, float time) const
{
    const std::vector<T>& values = sequence.values();
    const std::size_t k = sequence.upperBound(time);
    if (k == values.size())
        return values.back();
    if (k == 0)
        return values.front();
    const T a = values[k - 1];
    const T b = values[k];
    const float before = sequence.timeOf(k - 1);
    const float f = (time - before) / (sequence.timeOf(k) - before);
    if (sequence.isDefined(a) && sequence.isDefined(b))
        return a * (1 - f) + f * b;
    return f < 0.5f ? a : b;
}

template <class T>
T TemporalDataSequence<T>::LowerKeyInterpolator::operator()(const TemporalDataSequence& sequence, float time) const
{
    const std::vector<T>& values = sequence.values();
    const std::size_t k = sequence.upperBound(time);
    if (k == values.size())
        return values.back();
    if (k == 0)
        return values.front();
    return values[k - 1];
}

template class TemporalDataSequence<float>;

} // namespace Merix::Core
