#include "core/keyframes/color_mapper.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

ColorMapper::ColorKey::ColorKey(const Color32& color, double value)
    : m_value(value)
{
    setColor(color);
}

void ColorMapper::ColorKey::setColor(const Color32& color)
{
    m_color = color;
    m_hsva = color.asHsvaF();
}

void ColorMapper::ColorKey::setColorAsHsv(const Math::vec4f& hsva)
{
    m_color = Color32::fromHsvF(hsva);
    m_hsva = hsva;
}

ColorMapper::ColorMapper(const std::vector<ColorKey>& keys)
    : m_keys(keys)
{ }

ColorMapper ColorMapper::createDefault3ColorMapper(double min, double max)
{
    ColorMapper mapper(std::vector<ColorKey> {});
    mapper.setDefault3ColorMapper(min, max);
    return mapper;
}

void ColorMapper::setDefault3ColorMapper(double min, double max)
{
    m_keys.clear();
    m_keys.emplace_back(Color32(0, 0, 255, 255), min);
    m_keys.emplace_back(Color32(0, 255, 0, 255), (min + max) * 0.5);
    m_keys.emplace_back(Color32(255, 0, 0, 255), max);
}

void ColorMapper::setRange(double min, double max)
{
    // One key spans no range: it goes to min rather than to the not-a-number of a division by zero.
    if (m_keys.size() == 1) {
        m_keys.front().m_value = min;
        return;
    }
    const double step = (max - min) / static_cast<double>(m_keys.size() - 1);
    for (std::size_t i = 0; i < m_keys.size(); ++i)
        m_keys[i].m_value = static_cast<double>(i) * step + min;
}

Color32 ColorMapper::getBorderColor(Color32 color) const
{
    if (m_zeroAlphaOutOfRange)
        color.setAlpha(0);
    return color;
}

Color32 ColorMapper::interpolateColor(double x) const
{
    // An empty mapper has no colour to give; transparent black draws nothing.
    if (m_keys.empty())
        return Color32();
    const auto upper = std::lower_bound(
        m_keys.begin(), m_keys.end(), x, [](const ColorKey& key, double value) { return key.m_value < value; });
    // End keys give their own colour exactly, without a trip through HSV.
    if (upper == m_keys.begin())
        return getBorderColor(m_keys.front().m_color);
    if (upper == m_keys.end())
        return getBorderColor(m_keys.back().m_color);

    const ColorKey& p = *(upper - 1);
    const ColorKey& q = *upper;
    const double t = std::pow((x - p.m_value) / (q.m_value - p.m_value), m_exponent);
    const float saturation = static_cast<float>((1.0 - t) * p.m_hsva[1] + t * q.m_hsva[1]);
    const float value = static_cast<float>((1.0 - t) * p.m_hsva[2] + t * q.m_hsva[2]);
    const float alpha = static_cast<float>((1.0 - t) * p.m_hsva[3] + t * q.m_hsva[3]);
    const double linearHue = (1.0 - t) * p.m_hsva[0] + t * q.m_hsva[0];
    const double weightP = p.m_hsva[1] * (1.0 - t);
    const double weightQ = t * q.m_hsva[1];

    float hue = static_cast<float>(linearHue);
    if (weightP + weightQ > 0.0) {
        // Saturation-weighted blend on the colour circle, the short way round.
        double hueP = p.m_hsva[0];
        double hueQ = q.m_hsva[0];
        const double larger = std::max(hueP, hueQ);
        const double smaller = std::min(hueP, hueQ);
        if (larger - smaller > 360.0 + smaller - larger) {
            if (hueP < hueQ)
                hueP += 360.0;
            else
                hueQ += 360.0;
        }
        hue = static_cast<float>((weightP * hueP + weightQ * hueQ) / (weightP + weightQ));
        if (hue > 360.0f)
            hue -= 360.0f;
    }
    return Color32::fromHsvF(Math::vec4f(hue, saturation, value, alpha));
}

} // namespace Merix::Core
