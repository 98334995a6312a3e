#pragma once

#include "core/utility/color32.h"
#include "core/utility/math/vec.h"

#include <vector>

namespace Merix::Core {

/// Maps a scalar to a colour through keys in ascending value order, blending neighbouring keys in HSV space
/// with a contrast exponent. Plain value; owners keep one per colouring and write the public fields directly.
/// interpolateColor only reads and may run on many threads at once.
class ColorMapper
{
public:
    /// A colour at a scalar value, kept both as 8-bit RGBA and as hue (degrees), saturation, value and alpha.
    class ColorKey
    {
    public:
        ColorKey(const Color32& color, double value);

        void setColor(const Color32& color);
        void setColorAsHsv(const Math::vec4f& hsva);

        Math::vec4f m_hsva;
        Color32 m_color;
        double m_value;
    };

    /// Exponent 1, zero-alpha flag off.
    explicit ColorMapper(const std::vector<ColorKey>& keys);

    /// Opaque blue at `min`, green halfway, red at `max`.
    static ColorMapper createDefault3ColorMapper(double min, double max);
    /// Replaces the keys by the three of createDefault3ColorMapper; exponent and flag stay.
    void setDefault3ColorMapper(double min, double max);
    /// Spreads the keys evenly from `min` (first) to `max` (last); a single key goes to `min`. Colours stay.
    void setRange(double min, double max);
    void setZeroAlphaOutOfRange(bool zeroAlpha) { m_zeroAlphaOutOfRange = zeroAlpha; }
    /// `color`, transparent when the zero-alpha flag is on.
    Color32 getBorderColor(Color32 color) const;
    /// The colour at `x`: an end key's border colour at or outside the ends (and for NaN), otherwise the blend
    /// of the two keys around x; Color32(0, 0, 0, 0) without keys.
    Color32 interpolateColor(double x) const;

    std::vector<ColorKey> m_keys;
    double m_exponent = 1.0;
    bool m_zeroAlphaOutOfRange = false;
};

} // namespace Merix::Core
