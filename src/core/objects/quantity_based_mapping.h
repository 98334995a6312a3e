#pragma once

#include "core/utility/host_build_check.h"

// A property's key sequence whose key axis carries another quantity than time (a temperature, a distance),
// sampled into a uniform table for per-particle lookups.

#include <cmath>
#include <cstddef>
#include <vector>

class QString;

namespace Merix::Core {

class Node;

/// Samples at m_start + i · m_step. An empty table means "no mapping": owners test for it and use the
/// property's constant value. Lookups only read and may run on many threads at once.
class QuantityBasedMapping
{
public:
    /// Rebuilds the table from the node's key sequence of `propertyName`: 1001 samples over the keys' range,
    /// one sample for a single key (or keys all at one position), none without a sequence or valid key.
    void fill(Node* node, const QString& propertyName);

    /// Linear lookup: clamped to the last sample above the range, extrapolated along the first interval
    /// below it; 0 for an empty table.
    float getValueInterpolated(float x) const
    {
        const std::size_t n = m_values.size();
        if (n == 0)
            return 0.0f;
        float index = std::floor((x - m_start) / m_step);
        const auto last = static_cast<float>(n - 1);
        if (index > last)
            index = last;
        if (!(index >= 0.0f)) // NaN included
            index = 0.0f;
        const auto i = static_cast<std::size_t>(index);
        float v = m_values[i];
        if (i != n - 1)
            v += (x - (index * m_step + m_start)) / m_step * (m_values[i + 1] - m_values[i]);
        return v;
    }

    float m_step = 1.0f;
    float m_start = 0.0f;
    std::vector<float> m_values;
};

} // namespace Merix::Core
