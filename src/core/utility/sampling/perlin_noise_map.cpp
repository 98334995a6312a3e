#include "core/utility/sampling/perlin_noise_map.h"

#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// Grid counts are even; a count of 0 would leave nothing to take the remainder by.
std::uint64_t evenCount(std::uint64_t n)
{
    if (n == 0)
        n = 1;
    if (n == std::numeric_limits<std::uint64_t>::max())
        return n - 1;
    return (n + 1) & ~std::uint64_t(1);
}

/// Uniform in [−1, 1): −1 + 2c with c the generator's next state − 1 scaled by 2⁻³¹, kept below 1.
float drawSigned(std::minstd_rand0& generator)
{
    float c = static_cast<float>(generator() - std::minstd_rand0::min()) * 0x1p-31f;
    if (c >= 1.0f)
        c = 0.99999994f;
    return -1.0f + 2.0f * c;
}

/// Quintic fade of the corner weight, s = 1 − |δ|.
inline float fadeWeight(float s)
{
    const double sd = s;
    return static_cast<float>(((6.0 * sd - 15.0) * sd + 10.0) * sd * sd * sd);
}

/// d/dδ of the weight: −sign(δ)·30·s²·(s − 1)², sign(0) = +1.
inline float fadeDerivative(float delta, float s)
{
    const double sd = s;
    const double magnitude = 30.0 * sd * sd * (sd - 1.0) * (sd - 1.0);
    return static_cast<float>(delta < 0.0f ? magnitude : -magnitude);
}

/// Column or row index of a corner: the remainder truncating toward zero, made non-negative, so negative
/// indices mirror about 0.
inline std::uint64_t wrapIndex(std::int64_t corner, std::int64_t count)
{
    return static_cast<std::uint64_t>(std::llabs(corner % count));
}

} // namespace

PerlinNoiseMap::PerlinNoiseMap(
    std::minstd_rand0& generator, float cellSize, float amplitude, std::uint64_t nx, std::uint64_t ny)
    : m_Nx(evenCount(nx))
    , m_Ny(evenCount(ny))
    , m_CellSize(cellSize)
    , m_InvCellSize(1.0f / cellSize)
    , m_Amplitude(amplitude)
    , m_Origin(-static_cast<float>(m_Nx) * cellSize * 0.5f, -static_cast<float>(m_Ny) * cellSize * 0.5f)
{
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(m_Nx, m_Ny, &count) || m_Nx > std::uint64_t(std::numeric_limits<std::int64_t>::max())
        || m_Ny > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throwCritical<std::length_error>(
            "The noise grid of " + std::to_string(m_Nx) + " x " + std::to_string(m_Ny) + " points is too large!");
    m_Gradients.resize(count);

    // One thread: the generator is drawn in grid-index order, so the maps depend on the arguments alone.
    ParallelUtils::OpList<> list(1);
    list.map(count, [this, &generator](std::size_t index) {
        float x = 0.0f;
        float y = 0.0f;
        do {
            y = drawSigned(generator);
            x = drawSigned(generator);
        } while (x * x + y * y < 1e-6f);
        m_Gradients[index] = Math::vec2f(x, y).normalized();
    });
    list.execute();
}

Math::vec2f PerlinNoiseMap::gradientAt(const Math::vec2f& p) const
{
    const float gx = (p[0] - m_Origin[0]) * m_InvCellSize;
    const float gy = (p[1] - m_Origin[1]) * m_InvCellSize;
    const float fx = std::floor(gx);
    const float fy = std::floor(gy);
    // Also false for NaN; the bounds keep i + 1 inside 64 bits (floats below 2⁶³ stop 2³⁹ short of it).
    constexpr float kLimit = 0x1p63f;
    if (!(fx >= -kLimit && fx < kLimit && fy >= -kLimit && fy < kLimit))
        return {};

    const auto i = static_cast<std::int64_t>(fx);
    const auto j = static_cast<std::int64_t>(fy);
    const auto nx = static_cast<std::int64_t>(m_Nx);
    const auto ny = static_cast<std::int64_t>(m_Ny);
    const std::uint64_t x0 = wrapIndex(i, nx) * m_Ny;
    const std::uint64_t x1 = wrapIndex(i + 1, nx) * m_Ny;
    const std::uint64_t y0 = wrapIndex(j, ny);
    const std::uint64_t y1 = wrapIndex(j + 1, ny);

    // Offsets from the point to the corners, per axis: to the lower and to the upper grid line.
    const float dx[2] = { fx - gx, fx + 1.0f - gx };
    const float dy[2] = { fy - gy, fy + 1.0f - gy };
    float wx[2];
    float wdx[2];
    float wy[2];
    float wdy[2];
    for (int k = 0; k < 2; ++k) {
        const float sx = 1.0f - std::fabs(dx[k]);
        const float sy = 1.0f - std::fabs(dy[k]);
        wx[k] = fadeWeight(sx);
        wdx[k] = fadeDerivative(dx[k], sx);
        wy[k] = fadeWeight(sy);
        wdy[k] = fadeDerivative(dy[k], sy);
    }
    const Math::vec2f* corners[2][2]
        = { { &m_Gradients[x0 + y0], &m_Gradients[x0 + y1] }, { &m_Gradients[x1 + y0], &m_Gradients[x1 + y1] } };

    float sumX = 0.0f;
    float sumY = 0.0f;
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            const Math::vec2f& g = *corners[a][b];
            const float k = g[0] * dx[a] + g[1] * dy[b];
            const float w = wx[a] * wy[b];
            sumX += wdx[a] * wy[b] * k + w * g[0];
            sumY += wx[a] * wdy[b] * k + w * g[1];
        }
    }
    const float scale = m_InvCellSize * m_Amplitude;
    return { -sumX * scale, -sumY * scale };
}

FractalPerlinNoise::FractalPerlinNoise(
    double cellSize, double amplitude, double persistence, std::uint64_t octaves, std::uint64_t nx, std::uint64_t ny)
    : m_CellSize(cellSize)
{
    std::minstd_rand0 generator;
    double cell = cellSize;
    double amp = amplitude;
    for (std::uint64_t i = 0; i < octaves; ++i) {
        m_Maps.emplace_back(generator, static_cast<float>(cell), static_cast<float>(amp), nx, ny);
        cell *= 0.5;
        amp *= persistence;
    }
}

} // namespace Merix::Core
