#pragma once

// The pixel geometry of a frame and the adaptive anti-aliasing of one pixel, apart from the tracer: the frame
// step runs them with its camera rays, and the recursion can be driven by any colour source.

#include "core/utility/math/vec.h"

#include <array>
#include <cmath>

namespace Merix::Core::Renderer {

/// Colour averaged with alpha as the weight (fully transparent samples do not darken the pixel) and alpha
/// averaged plainly; (0, 0, 0, 0) when no sample counts.
Math::vec4f antialiase(const Math::vec3f& weightedSum, float weightSum, float sampleCount);
/// The colour without its alpha.
Math::vec3f dropAlpha(const Math::vec4f& color);

/// Tiles are 8 × 8 pixels; the last row and column of tiles may be narrower.
constexpr int kFrameTileSize = 8;

/// The pixel rectangle [x0, x1) × [y0, y1) of one tile.
struct FrameTile
{
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
};

inline int frameTilesPerRow(int width)
{
    return (width + kFrameTileSize - 1) / kFrameTileSize;
}
inline int frameTileCount(int width, int height)
{
    return frameTilesPerRow(width) * ((height + kFrameTileSize - 1) / kFrameTileSize);
}
/// Tile `k` of a width × height image, tiles counted row by row from the top left.
FrameTile frameTile(int k, int width, int height);
/// The normalised device coordinates of the centre of the pixel in column `column` and row `row` (row 0 on
/// top), both running from −1 to 1 with y upwards.
Math::vec2f framePixelCentre(int column, int row, int width, int height);

/// The 8 × 8 ordered-dither offsets (Bayer index − 32) × 2^−14 × strength, indexed [row mod 8][column mod 8].
using DitherMatrix = std::array<std::array<float, 8>, 8>;
DitherMatrix makeDitherMatrix(double strength);

/// The renderer's anti-aliasing settings, read once per frame.
struct AntialiasingSettings
{
    bool enabled = true;
    int maxSubPixelLevel = 1;
    double maxSubPixelDeviation = 1.0;
};

/// The colour of the pixel area of size pw × ph centred at uv: one sample at the centre without anti-aliasing
/// (or below the deepest level), else four samples at ±pw/4, ±ph/4, refined one level further where they deviate
/// from their mean by at least the settings' deviation (summed absolute channel differences). `sample(uv)`
/// returns one ray's RGBA colour.
template <class Sample>
Math::vec4f antialiasedColor(
    const AntialiasingSettings& settings, const Math::vec2f& uv, float pw, float ph, int level, Sample& sample)
{
    if (!settings.enabled || settings.maxSubPixelLevel < level)
        return sample(uv);
    const float dx = 0.25f * pw;
    const float dy = 0.25f * ph;
    const Math::vec2f points[4] = {
        Math::vec2f(uv[0] - dx, uv[1] - dy),
        Math::vec2f(uv[0] - dx, uv[1] + dy),
        Math::vec2f(uv[0] + dx, uv[1] - dy),
        Math::vec2f(uv[0] + dx, uv[1] + dy),
    };
    Math::vec4f samples[4];
    Math::vec3f weighted(0.0f, 0.0f, 0.0f);
    float weight = 0.0f;
    float count = 0.0f;
    for (int p = 0; p < 4; ++p) {
        samples[p] = sample(points[p]);
        weighted += dropAlpha(samples[p]) * samples[p][3];
        weight += samples[p][3];
        count += 1.0f;
    }
    const Math::vec4f mean = antialiase(weighted, weight, count);
    if (level >= settings.maxSubPixelLevel)
        return mean;
    float deviation = 0.0f;
    for (const Math::vec4f& s : samples)
        for (int c = 0; c < 4; ++c)
            deviation += std::fabs(s[c] - mean[c]);
    if (static_cast<double>(deviation) < settings.maxSubPixelDeviation)
        return mean;
    for (const Math::vec2f& point : points) {
        const Math::vec4f refined = antialiasedColor(settings, point, 0.5f * pw, 0.5f * ph, level + 1, sample);
        const float w = 4.0f * refined[3];
        weighted += dropAlpha(refined) * w;
        weight += w;
        count += 4.0f;
    }
    return antialiase(weighted, weight, count);
}

} // namespace Merix::Core::Renderer
