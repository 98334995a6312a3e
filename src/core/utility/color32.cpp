#include "core/utility/color32.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace Merix::Core {

namespace {

std::uint8_t floatToByte(float component)
{
    // "c > 0" keeps NaN out as well.
    const float c = component > 0.0f ? component : 0.0f;
    if (c < 1.0f)
        return static_cast<std::uint8_t>(static_cast<float>(static_cast<double>(c) * 255.0));
    return 255;
}

float byteToFloat(std::uint8_t byte)
{
    return static_cast<float>(byte * (1.0 / 255.0));
}

float roundedToFloat(double value)
{
    return static_cast<float>(value);
}

} // namespace

Color32::Color32(const Math::vec<4, float>& rgba)
    : m_Rgba(floatToByte(rgba[0]), floatToByte(rgba[1]), floatToByte(rgba[2]), floatToByte(rgba[3]))
{ }

Color32::Color32(const Math::vec<3, float>& rgb)
    : m_Rgba(floatToByte(rgb[0]), floatToByte(rgb[1]), floatToByte(rgb[2]), std::uint8_t(255))
{ }

float Color32::redF() const
{
    return byteToFloat(red());
}

float Color32::greenF() const
{
    return byteToFloat(green());
}

float Color32::blueF() const
{
    return byteToFloat(blue());
}

float Color32::alphaF() const
{
    return byteToFloat(alpha());
}

Math::vec<3, float> Color32::asRgbF() const
{
    return { redF(), greenF(), blueF() };
}

Math::vec<4, float> Color32::asRgbaF() const
{
    return { redF(), greenF(), blueF(), alphaF() };
}

Math::vec<3, std::uint8_t> Color32::asRgb() const
{
    return { red(), green(), blue() };
}

std::uint8_t Color32::asGray() const
{
    return static_cast<std::uint8_t>((11 * red() + 16 * green() + 5 * blue()) >> 5);
}

Math::vec<3, float> Color32::asHsvF() const
{
    return rgbToHsv(asRgbF());
}

Math::vec<4, float> Color32::asHsvaF() const
{
    return rgbToHsv(asRgbaF());
}

Math::vec<3, float> Color32::rgbToHsv(const Math::vec<3, float>& rgb)
{
    const float r = rgb[0];
    const float g = rgb[1];
    const float b = rgb[2];
    enum class Winner { Red, Green, Blue };
    float maximum = r;
    Winner winner = Winner::Red;
    if (g > r) {
        maximum = g;
        winner = Winner::Green;
    }
    if (b > maximum) {
        maximum = b;
        winner = Winner::Blue;
    }
    const float minimum = std::min(std::min(r, g), b);
    const float delta = maximum - minimum;

    float hue = 0.0f;
    if (delta != 0.0f) {
        switch (winner) {
        case Winner::Red:
            hue = (g - b) * 60.0f / delta;
            if (hue < 0.0f)
                hue += 360.0f;
            break;
        case Winner::Green:
            hue = 60.0f * (b - r) / delta + 120.0f;
            break;
        case Winner::Blue:
            hue = 60.0f * (r - g) / delta + 240.0f;
            break;
        }
    }
    const float saturation = maximum == 0.0f ? 0.0f : delta / maximum;
    return { hue, saturation, maximum };
}

Math::vec<4, float> Color32::rgbToHsv(const Math::vec<4, float>& rgba)
{
    const Math::vec<3, float> hsv = rgbToHsv(Math::vec<3, float>(rgba[0], rgba[1], rgba[2]));
    return { hsv[0], hsv[1], hsv[2], rgba[3] };
}

Math::vec<3, float> Color32::hsvToRgb(const Math::vec<3, float>& hsv)
{
    const double x = static_cast<double>(hsv[0]) / 60.0;
    // Sectors 0..6 only: the range test comes before the integer conversion, which NaN or huge
    // hues would make undefined.
    if (!(x >= 0.0 && x < 7.0)) {
        qCritical() << "Hsv to rgb conversion failed for hsv: " << hsv << "!";
        return { 0.0f, 0.0f, 0.0f };
    }
    const int i = static_cast<int>(std::floor(x));
    const double f = x - i;
    const double s = hsv[1];
    const float v = hsv[2];
    const float p = roundedToFloat((1.0 - s) * v);
    const float q = roundedToFloat((1.0 - s * f) * v);
    const float t = roundedToFloat((1.0 - (1.0 - f) * s) * v);
    switch (i) {
    case 1:
        return { q, v, p };
    case 2:
        return { p, v, t };
    case 3:
        return { p, q, v };
    case 4:
        return { t, p, v };
    case 5:
        return { v, p, q };
    default: // 0 and 6
        return { v, t, p };
    }
}

Math::vec<4, float> Color32::hsvToRgb(const Math::vec<4, float>& hsva)
{
    const Math::vec<3, float> rgb = hsvToRgb(Math::vec<3, float>(hsva[0], hsva[1], hsva[2]));
    return { rgb[0], rgb[1], rgb[2], hsva[3] };
}

Color32 Color32::fromHsvF(const Math::vec<3, float>& hsv)
{
    return Color32(hsvToRgb(hsv));
}

Color32 Color32::fromHsvF(const Math::vec<4, float>& hsva)
{
    return Color32(hsvToRgb(hsva));
}

std::string Color32::toString(bool withAlpha) const
{
    char text[10];
    if (withAlpha)
        std::snprintf(text, sizeof(text), "#%02x%02x%02x%02x", red(), green(), blue(), alpha());
    else
        std::snprintf(text, sizeof(text), "#%02x%02x%02x", red(), green(), blue());
    return text;
}

Color32 Color32::fromString(const std::string& text)
{
    if (text.size() <= 6) {
        qCritical() << "Invalid color " << QString::fromStdString(text) << "!";
        return { 0, 0, 0, 255 };
    }
    Color32 color(0, 0, 0, 255);
    const int components = text.size() >= 9 ? 4 : 3;
    try {
        for (int i = 0; i < components; ++i)
            color.m_Rgba[i] = static_cast<std::uint8_t>(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16) & 0xff);
    } catch (const std::exception& error) {
        logCritical(error.what());
    }
    return color;
}

QDataStream& operator<<(QDataStream& stream, const Color32& color)
{
    for (int i = 0; i < 4; ++i)
        stream << static_cast<qint8>(color.asRgba()[i]);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, Color32& color)
{
    for (int i = 0; i < 4; ++i) {
        qint8 value = 0;
        stream >> value;
        color.asRgba()[i] = static_cast<std::uint8_t>(value);
    }
    return stream;
}

QDebug operator<<(QDebug debug, const Color32& color)
{
    debug << int(color.red()) << int(color.green()) << int(color.blue()) << int(color.alpha());
    return debug;
}

std::stringstream& operator<<(std::stringstream& stream, const Color32& color)
{
    stream << int(color.red()) << ' ' << int(color.green()) << ' ' << int(color.blue()) << ' ' << int(color.alpha());
    return stream;
}

} // namespace Merix::Core
