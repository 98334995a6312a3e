// The on-screen text of rendered images: colour legends along the left edge and the scene time in the top left
// corner, in a colour that stands out from the background.

#include "core/keyframes/color_mapper.h"
#include "core/objects/color_gradient_interface.h"
#include "core/rendering/merix_renderer.h"
#include "core/timing/scene_state.h"
#include "core/utility/image.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/string_utils.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core::Renderer {

namespace {

/// Image row of a position measured upwards from the bottom edge, halves rounded away from zero.
int osdRowFromBottom(int height, double position)
{
    return static_cast<int>(std::lround(static_cast<double>(height) - position));
}

} // namespace

Color32 MerixRenderer::getTextColor() const
{
    const Color32 background(m_frameBackgroundColor);
    const int gray = (11 * background.red() + 16 * background.green() + 5 * background.blue()) / 32;
    return gray >= 128 ? Color32(0, 0, 0, 255) : Color32(200, 200, 200, 255);
}

void MerixRenderer::drawOSD(Image* image) const
{
    if (m_showLegends)
        drawColorLegends(image);
    if (m_showTime)
        drawTime(image, scene() ? sceneContext()->sceneState().m_time : 0.0);
}

void MerixRenderer::drawTime(Image* image, double time) const
{
    Image::FontManager& fonts = InlineSingleton<Image::FontManager>::Instance();
    fonts.setFontSize(11);
    const int height = fonts.getFontHeight();
    const QString text = QStringLiteral("Time: ")
        + StringUtils::timeToString(time, StringUtils::TimeUnit(0), 2, StringUtils::TimeUnit(5), 4);
    image->drawText(5, height, text, getTextColor());
}

void MerixRenderer::drawColorLegends(Image* image) const
{
    drawColorLegendList(image, m_colorLegends, getTextColor());
}

void MerixRenderer::drawColorLegendList(
    Image* image, const std::vector<std::pair<QString, ColorGradientInterface*>>& legends, const Color32& textColor)
{
    if (legends.empty())
        return;
    const int H = image->m_Height;
    const int W = image->m_Width;
    const auto n = static_cast<double>(legends.size());
    Image::FontManager& fonts = InlineSingleton<Image::FontManager>::Instance();
    fonts.setFontSize(11);
    const double F = fonts.getFontHeight();
    const double b = 3.0 * F + 10.0;
    const double d = std::min((static_cast<double>(H) - 20.0) / n, 300.0);
    const double e = d - (10.0 + b);
    const double s0 = 0.5 * H + 10.0 - 0.5 * n * d;

    for (std::size_t k = 0; k < legends.size(); ++k) {
        const auto& [name, gradient] = legends[k];
        const double start = s0 + static_cast<double>(k) * d;
        QString title = name;
        const QString label = gradient->getColorGradientLabel();
        if (!label.isEmpty()) {
            title += QStringLiteral(": ") + label;
            const std::string unit = gradient->getColorGradientUnit().abbreviation();
            if (!unit.empty())
                title += QStringLiteral(" (") + QString::fromStdString(unit) + QStringLiteral(")");
        }
        image->drawText(20, osdRowFromBottom(H, start + 0.3 * b + e), title, textColor);
    }

    fonts.setFontSize(10);
    const double F2 = fonts.getFontHeight();
    for (std::size_t k = 0; k < legends.size(); ++k) {
        const ColorMapper& mapper = legends[k].second->getColorMapper();
        const double start = s0 + static_cast<double>(k) * d;
        const std::size_t m = mapper.m_keys.size();
        // With one key the bar has no extent: no bar, and its value at the block start.
        const double step = m >= 2 ? e / static_cast<double>(m - 1) : 0.0;
        if (m >= 2 && H > 0 && W > 0) {
            const int first = std::max(0, std::min(20, W - 1));
            const int end = std::min(first + 30, W);
            for (double u = 0.0; u < e; u += 1.0) {
                const auto j = std::min<std::size_t>(m - 1, static_cast<std::size_t>(u / step) + 1);
                const double v0 = mapper.m_keys[j - 1].m_value;
                const double v1 = mapper.m_keys[j].m_value;
                const Color32 color
                    = mapper.interpolateColor(v0 + (u - static_cast<double>(j - 1) * step) * (v1 - v0) / step);
                const int row = std::clamp(osdRowFromBottom(H, start + u), 0, H - 1);
                Color32* pixels = image->m_Pixels.data() + static_cast<std::size_t>(row) * W;
                std::fill(pixels + first, pixels + end, color);
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            const QString value = QString::number(mapper.m_keys[i].m_value, 'g', 6);
            image->drawText(
                54, osdRowFromBottom(H, static_cast<double>(i) * step + start - 0.5 * F2), value, textColor);
        }
    }
}

} // namespace Merix::Core::Renderer
