#pragma once

// Template bodies of particle_provider.h that run parallel work; included by the code that instantiates them.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_provider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace Merix::Core {

template <class Chunk, class F, class T>
std::tuple<T, T> ParticleProvider::getMinMax(const F& f) const
{
    using Range = std::pair<T, T>;
    constexpr T largest = std::numeric_limits<T>::max();
    // The chunks are resolved on the calling thread; the pass only reads them.
    std::vector<ParticleChunk> chunks(getNumParticleChunks());
    for (std::size_t c = 0; c < chunks.size(); ++c)
        chunks[c] = getParticleChunk(c);

    Range result { largest, -largest };
    const auto create = [](int) { return Range { std::numeric_limits<T>::max(), -std::numeric_limits<T>::max() }; };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
    const ParticleChunk* table = chunks.data();
    list.mapWithLocalData(chunks.size(), [table, &f](std::size_t c, Range& local) {
        const ParticleChunk& chunk = table[c];
        const Chunk& array = static_cast<const Chunk&>(*chunk.array);
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            const T value = f(array, i);
            // NaN fails the magnitude test as well.
            if (std::abs(value) <= std::numeric_limits<T>::max())
                local = { std::min(local.first, value), std::max(local.second, value) };
        }
    });
    list.addFold(
        [&result](Range& local) {
            result = { std::min(result.first, local.first), std::max(result.second, local.second) };
        },
        ParallelUtils::FoldUnordered);
    list.execute();
    return { result.first, result.second };
}

} // namespace Merix::Core
