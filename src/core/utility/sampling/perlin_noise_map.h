#pragma once

// Gradient noise on a grid of random unit gradients, sampled through its analytic gradient, and the
// fractal stack of such maps that roughens the normals of rendered fluid surfaces.

#include "core/utility/math/vec.h"

#include <cstdint>
#include <random>
#include <vector>

namespace Merix::Core {

/// A two-dimensional gradient-noise field centred on (0, 0): nx × ny grid points `cellSize` apart, each with
/// a random unit gradient. Read-only after construction; `gradientAt` may run on many threads at once.
class PerlinNoiseMap
{
public:
    /// Rounds nx and ny up to even counts (0 counts as 1) and draws the gradients from `generator` in
    /// grid-index order, on the calling thread.
    PerlinNoiseMap(std::minstd_rand0& generator, float cellSize, float amplitude, std::uint64_t nx, std::uint64_t ny);

    /// The gradient of the amplitude-scaled noise at world position `p`. The grid repeats for non-negative
    /// grid coordinates and mirrors about index 0 for negative ones; a non-finite position, or one whose
    /// grid coordinate does not fit a 64-bit integer, gives the zero gradient.
    Math::vec2f gradientAt(const Math::vec2f& p) const;

    std::uint64_t nx() const { return m_Nx; }
    std::uint64_t ny() const { return m_Ny; }
    float cellSize() const { return m_CellSize; }
    float amplitude() const { return m_Amplitude; }
    const Math::vec2f& origin() const { return m_Origin; }
    /// Grid point (X, Y) at index X · ny + Y.
    const std::vector<Math::vec2f>& gradients() const { return m_Gradients; }

private:
    std::vector<Math::vec2f> m_Gradients;
    std::uint64_t m_Nx;
    std::uint64_t m_Ny;
    float m_CellSize;
    float m_InvCellSize;
    float m_Amplitude;
    Math::vec2f m_Origin;
};

/// Octaves of noise maps of halving cell size, coarsest first, all drawn from one generator seeded with 1,
/// so equal arguments give identical maps. The fractal gradient at p is the sum of the octaves' gradients.
class FractalPerlinNoise
{
public:
    FractalPerlinNoise(double cellSize, double amplitude, double persistence, std::uint64_t octaves, std::uint64_t nx,
        std::uint64_t ny);

    double cellSize() const { return m_CellSize; }
    const std::vector<PerlinNoiseMap>& maps() const { return m_Maps; }

private:
    double m_CellSize;
    std::vector<PerlinNoiseMap> m_Maps;
};

} // namespace Merix::Core
