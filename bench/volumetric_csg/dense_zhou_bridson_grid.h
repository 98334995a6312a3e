#pragma once

// The reference that the particle signed-distance benchmarks measure against: Zhou–Bridson values and normals
// (weight sums S0, S1, G and H of every particle within R, value iso - |g - mean|, normal the normalised
// (I - Jᵀ)(g - mean)) on a dense grid over std::vector. Particles are bucketed by z layer once; OpenMP then runs
// over the z layers in static blocks, so each thread writes only its own slab, and every particle adds to the
// samples within R of it.

#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Bench {

struct DenseZhouBridsonGrid
{
    Math::vec3f origin;
    float cellSize = 1.0f;
    int dims[3] = { 0, 0, 0 };
    /// Sample (x, y, z) at index (z · dims[1] + y) · dims[0] + x.
    std::vector<float> values;
    std::vector<Math::vec3f> normals;
};

namespace DenseDetail {

struct Sums
{
    float s0;
    float s1[3];
    float g[3];
    float h[3][3];
};

} // namespace DenseDetail

/// Fills `grid` over `box` (samples at box.min + i · cellSize up to box.max) for smoothing radius `radius` and
/// iso radius `iso`; samples with a weight sum below 1e-5 get -radius and a zero normal.
inline void computeDenseZhouBridson(const std::vector<Math::vec3f>& particles, const Core::AABB& box, float cellSize,
    float radius, float iso, DenseZhouBridsonGrid& grid)
{
    using Math::vec3f;
    grid.origin = box.min();
    grid.cellSize = cellSize;
    for (int k = 0; k < 3; ++k)
        grid.dims[k] = static_cast<int>(std::ceil((box.max()[k] - box.min()[k]) / cellSize)) + 1;
    const int nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
    const std::size_t layerSize = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    grid.values.resize(layerSize * static_cast<std::size_t>(nz));
    grid.normals.resize(layerSize * static_cast<std::size_t>(nz));

    // Counting sort of the particles by the z layer below them.
    const auto layerOf = [&](const vec3f& p) {
        const int layer = static_cast<int>(std::floor((p[2] - grid.origin[2]) / cellSize));
        return std::clamp(layer, 0, nz - 1);
    };
    std::vector<std::uint32_t> layerStart(static_cast<std::size_t>(nz) + 1, 0);
    for (const vec3f& p : particles)
        ++layerStart[static_cast<std::size_t>(layerOf(p)) + 1];
    for (int k = 0; k < nz; ++k)
        layerStart[static_cast<std::size_t>(k) + 1] += layerStart[static_cast<std::size_t>(k)];
    std::vector<vec3f> sorted(particles.size());
    {
        std::vector<std::uint32_t> cursor(layerStart.begin(), layerStart.end() - 1);
        for (const vec3f& p : particles)
            sorted[cursor[static_cast<std::size_t>(layerOf(p))]++] = p;
    }

    const float radiusSq = radius * radius;
    const float invR = 1.0f / radius;
    const float invRadiusSq = invR * invR;
    const int reach = static_cast<int>(std::ceil(radius / cellSize)) + 1;
    const float invCell = 1.0f / cellSize;

#pragma omp parallel
    {
        std::vector<DenseDetail::Sums> sums(layerSize);
#pragma omp for schedule(static)
        for (int layer = 0; layer < nz; ++layer) {
            std::fill(sums.begin(), sums.end(), DenseDetail::Sums {});
            const float z = static_cast<float>(layer) * cellSize + grid.origin[2];
            const int firstLayer = std::max(0, layer - reach);
            const int lastLayer = std::min(nz - 1, layer + reach);
            for (std::uint32_t j = layerStart[static_cast<std::size_t>(firstLayer)];
                 j < layerStart[static_cast<std::size_t>(lastLayer) + 1]; ++j) {
                const vec3f x = sorted[j];
                const float dz = z - x[2];
                if (!(dz * dz < radiusSq))
                    continue;
                const int x0 = std::max(0, static_cast<int>(std::ceil((x[0] - radius - grid.origin[0]) * invCell)));
                const int x1 = std::min(nx - 1, static_cast<int>((x[0] + radius - grid.origin[0]) * invCell));
                const int y0 = std::max(0, static_cast<int>(std::ceil((x[1] - radius - grid.origin[1]) * invCell)));
                const int y1 = std::min(ny - 1, static_cast<int>((x[1] + radius - grid.origin[1]) * invCell));
                for (int iy = y0; iy <= y1; ++iy) {
                    const float dy = static_cast<float>(iy) * cellSize + grid.origin[1] - x[1];
                    DenseDetail::Sums* row = sums.data() + static_cast<std::size_t>(iy) * static_cast<std::size_t>(nx);
                    for (int ix = x0; ix <= x1; ++ix) {
                        const float dx = static_cast<float>(ix) * cellSize + grid.origin[0] - x[0];
                        const float q = dx * dx + dy * dy + dz * dz;
                        if (!(q < radiusSq))
                            continue;
                        const float u = 1.0f - q * invRadiusSq;
                        const float w = u * u * u;
                        const float k = u * u * -6.0f;
                        const float grad[3] = { dx * k * invRadiusSq, dy * k * invRadiusSq, dz * k * invRadiusSq };
                        DenseDetail::Sums& s = row[ix];
                        s.s0 += w;
                        for (int a = 0; a < 3; ++a) {
                            s.s1[a] += w * x[a];
                            s.g[a] += grad[a];
                        }
                        for (int a = 0; a < 3; ++a)
                            for (int b = 0; b < 3; ++b)
                                s.h[a][b] += x[a] * grad[b];
                    }
                }
            }

            const std::size_t layerOffset = static_cast<std::size_t>(layer) * layerSize;
            for (int iy = 0; iy < ny; ++iy) {
                for (int ix = 0; ix < nx; ++ix) {
                    const std::size_t cell = static_cast<std::size_t>(iy) * static_cast<std::size_t>(nx) + ix;
                    const DenseDetail::Sums& s = sums[cell];
                    float& value = grid.values[layerOffset + cell];
                    vec3f& normal = grid.normals[layerOffset + cell];
                    if (!(s.s0 >= 1e-5f)) {
                        value = -radius;
                        normal = vec3f();
                        continue;
                    }
                    const float g[3] = { static_cast<float>(ix) * cellSize + grid.origin[0],
                        static_cast<float>(iy) * cellSize + grid.origin[1], z };
                    float d[3];
                    for (int a = 0; a < 3; ++a)
                        d[a] = g[a] - s.s1[a] / s.s0;
                    const float inv = 1.0f / (s.s0 * s.s0);
                    // n_r = d_r - Σ_c J(c, r) d_c with J(a, b) = (H_a[b] S0 - S1_a G_b) / S0².
                    float n[3];
                    for (int r = 0; r < 3; ++r) {
                        float sum = 0.0f;
                        for (int c = 0; c < 3; ++c)
                            sum += (s.h[c][r] * s.s0 - s.s1[c] * s.g[r]) * inv * d[c];
                        n[r] = d[r] - sum;
                    }
                    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    value = iso - std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                    normal
                        = length > 0.0f ? vec3f(n[0] / length, n[1] / length, n[2] / length) : vec3f(n[0], n[1], n[2]);
                }
            }
        }
    }
}

} // namespace Merix::Bench
