#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/utility/color32.h"

#include <cmath>
#include <cstddef>

namespace Merix::Core {

/// The colouring properties of an object whose colour mapper has a min, a mid and a max key: the getters of
/// "minColoringRange" ... "maxRangeColor" and "coloringExponent", and the writes behind their setters. `Owner`
/// derives from it and keeps the mapper as `m_colorMapper`, reachable by a friend; the setters stay with the
/// owner, which decides what a write reports. The accessors compile to plain member reads: no virtual call.
template <class Owner>
class ThreeKeyColoring
{
public:
    double minColoringRange() const { return mapper().m_keys[0].m_value; }
    double midColoringRange() const { return mapper().m_keys[1].m_value; }
    double maxColoringRange() const { return mapper().m_keys[2].m_value; }
    Color32 minRangeColor() const { return mapper().m_keys[0].m_color; }
    Color32 midRangeColor() const { return mapper().m_keys[1].m_color; }
    Color32 maxRangeColor() const { return mapper().m_keys[2].m_color; }
    double coloringExponent() const { return mapper().m_exponent; }

protected:
    /// Stores `value` as the value of key `key` unless it equals it (a NaN equals nothing); true when stored.
    bool storeRangeValue(std::size_t key, double value) { return storeIfDiffers(mapper().m_keys[key].m_value, value); }
    /// Stores `color` as the colour of key `key`, also when unchanged.
    void storeRangeColor(std::size_t key, const Color32& color) { mapper().m_keys[key].setColor(color); }
    /// The same rule as storeRangeValue for the mapper's exponent.
    bool storeRangeExponent(double exponent) { return storeIfDiffers(mapper().m_exponent, exponent); }

private:
    static bool storeIfDiffers(double& stored, double value)
    {
        if (!std::isnan(value) && !std::isnan(stored) && stored == value)
            return false;
        stored = value;
        return true;
    }
    const ColorMapper& mapper() const { return static_cast<const Owner&>(*this).m_colorMapper; }
    ColorMapper& mapper() { return static_cast<Owner&>(*this).m_colorMapper; }
};

} // namespace Merix::Core
