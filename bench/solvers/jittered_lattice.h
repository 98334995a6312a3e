#pragma once

// The particle block shared by the solver benchmarks that run on stored neighbour lists: a cubic lattice jittered
// by up to a tenth of the spacing.

#include "core/utility/math/vec.h"

#include <cstddef>
#include <random>

namespace Merix::Bench {

/// side³ points of a lattice of `spacing`, each moved by up to ±spacing/10 per axis (fixed seed).
inline void fillJitteredLattice(Math::vec3f* points, int side, float spacing, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-0.1f * spacing, 0.1f * spacing);
    const auto count = static_cast<std::size_t>(side) * side * side;
    const auto n = static_cast<std::size_t>(side);
    for (std::size_t i = 0; i < count; ++i) {
        const Math::vec3f cell(
            static_cast<float>(i % n), static_cast<float>(i / n % n), static_cast<float>(i / (n * n)));
        points[i] = cell * spacing + Math::vec3f(jitter(random), jitter(random), jitter(random));
    }
}

} // namespace Merix::Bench
