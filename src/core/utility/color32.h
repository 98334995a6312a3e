#pragma once

#include "core/utility/math/vec.h"

#include <QtCore/QMetaType>

#include <cstdint>
#include <iosfwd>
#include <string>

class QDataStream;
class QDebug;

namespace Merix::Core {

/// 8-bit RGBA colour: red, green, blue, alpha in this byte order, nothing else. Converts to and
/// from float RGB(A), HSV(A) and the text form "#rrggbb[aa]". No operation throws; invalid input
/// is reported as a critical message and gives a fixed fallback colour.
class Color32
{
public:
    /// (0, 0, 0, 0).
    constexpr Color32() = default;
    constexpr Color32(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha)
        : m_Rgba(red, green, blue, alpha)
    { }
    /// Components are clamped to [0, 1] (NaN gives 0), scaled by 255 and truncated.
    explicit Color32(const Math::vec<4, float>& rgba);
    /// As the 4-component form, with alpha 255.
    explicit Color32(const Math::vec<3, float>& rgb);

    void set(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha)
    {
        m_Rgba = Math::vec4ub(red, green, blue, alpha);
    }

    std::uint8_t red() const { return m_Rgba[0]; }
    std::uint8_t green() const { return m_Rgba[1]; }
    std::uint8_t blue() const { return m_Rgba[2]; }
    std::uint8_t alpha() const { return m_Rgba[3]; }
    void setRed(std::uint8_t value) { m_Rgba[0] = value; }
    void setGreen(std::uint8_t value) { m_Rgba[1] = value; }
    void setBlue(std::uint8_t value) { m_Rgba[2] = value; }
    void setAlpha(std::uint8_t value) { m_Rgba[3] = value; }

    float redF() const;
    float greenF() const;
    float blueF() const;
    float alphaF() const;
    Math::vec<3, float> asRgbF() const;
    Math::vec<4, float> asRgbaF() const;

    Math::vec<3, std::uint8_t> asRgb() const;
    const Math::vec4ub& asRgba() const { return m_Rgba; }
    Math::vec4ub& asRgba() { return m_Rgba; }

    /// (11 r + 16 g + 5 b) / 32 in integer arithmetic.
    std::uint8_t asGray() const;

    Math::vec<3, float> asHsvF() const;
    Math::vec<4, float> asHsvaF() const;

    /// Hue in degrees [0, 360), saturation, value; inputs are not clamped.
    static Math::vec<3, float> rgbToHsv(const Math::vec<3, float>& rgb);
    /// As above, alpha copied.
    static Math::vec<4, float> rgbToHsv(const Math::vec<4, float>& rgba);
    /// Hues in [360, 420) wrap to [0, 60); a hue below 0, from 420 on, or NaN is refused with a
    /// critical message and gives (0, 0, 0).
    static Math::vec<3, float> hsvToRgb(const Math::vec<3, float>& hsv);
    /// As above, alpha copied.
    static Math::vec<4, float> hsvToRgb(const Math::vec<4, float>& hsva);
    static Color32 fromHsvF(const Math::vec<3, float>& hsv);
    static Color32 fromHsvF(const Math::vec<4, float>& hsva);

    /// "#" and two lower-case hex digits per component; alpha only when `withAlpha`.
    std::string toString(bool withAlpha) const;
    /// Reads "#rrggbb" or "#rrggbbaa" (the first character is not checked). A text of at most six
    /// characters gives opaque black; a bad hex pair stops the reading there. Both are reported as
    /// critical messages.
    static Color32 fromString(const std::string& text);

    friend bool operator==(const Color32& a, const Color32& b) { return a.m_Rgba == b.m_Rgba; }
    friend bool operator!=(const Color32& a, const Color32& b) { return !(a == b); }

private:
    Math::vec4ub m_Rgba;
};

static_assert(sizeof(Color32) == 4);

inline constexpr Color32 kRed { 255, 0, 0, 255 };
inline constexpr Color32 kGreen { 0, 255, 0, 255 };
inline constexpr Color32 kBlue { 0, 0, 255, 255 };
inline constexpr Color32 kMagenta { 255, 0, 255, 255 };
inline constexpr Color32 kYellow { 255, 255, 0, 255 };
inline constexpr Color32 kCyan { 0, 255, 255, 255 };
inline constexpr Color32 kOrange { 255, 127, 63, 255 };
inline constexpr Color32 kWhite { 255, 255, 255, 255 };
inline constexpr Color32 kBlack { 0, 0, 0, 255 };

/// Four signed 8-bit integers, red to alpha, no header.
QDataStream& operator<<(QDataStream& stream, const Color32& color);
QDataStream& operator>>(QDataStream& stream, Color32& color);
/// Red, green, blue and alpha as decimal integers through the debug stream.
QDebug operator<<(QDebug debug, const Color32& color);
/// "r g b a" in decimal, single blanks, no trailing blank.
std::stringstream& operator<<(std::stringstream& stream, const Color32& color);

} // namespace Merix::Core

Q_DECLARE_TYPEINFO(Merix::Core::Color32, Q_MOVABLE_TYPE);
Q_DECLARE_METATYPE(Merix::Core::Color32)
