#pragma once

// Template bodies of particle_provider.h that run parallel work; included by the code that instantiates them.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_provider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace Merix::Core {

/// Per-chunk loops over a provider's particles, queued on an operation list.
struct ParticleProvider::ParticleMapper
{
    /// Appends to `queue` one map over the provider's chunk indices with `hints`, followed by a barrier; nothing
    /// when the provider has no chunks. For chunk c the body fetches the chunk, makes its context with
    /// `perChunk(chunk)` and calls `perParticle(context, i)` for every index i of the chunk in increasing order.
    /// The chunk count is read now; the chunks are fetched while the list runs, one call per chunk. On an
    /// operation list the map has (unused) local data per thread; any other queue gets a map without. Both
    /// functions are copied into the operation.
    template <class Queue, class PerParticle, class PerChunk>
    static void addOp(Queue& queue, const ParticleProvider& provider, const PerParticle& perParticle,
        const PerChunk& perChunk, const ParallelUtils::ScheduleHints& hints)
    {
        const std::size_t count = provider.getNumParticleChunks();
        if (count == 0)
            return;
        const ParticleProvider* source = &provider;
        const auto body = [source, perParticle, perChunk](std::size_t c) {
            const ParticleChunk chunk = source->getParticleChunk(c);
            auto context = perChunk(chunk);
            for (std::size_t i = chunk.begin; i < chunk.end; ++i)
                perParticle(context, i);
        };
        const auto withLocalData = [body](std::size_t c, auto&) { body(c); };
        if constexpr (requires { queue.mapWithLocalData(count, withLocalData, hints, ParallelUtils::BarrierAfter); })
            queue.mapWithLocalData(count, withLocalData, hints, ParallelUtils::BarrierAfter);
        else
            queue.mapWithoutLocalData(count, body, hints, ParallelUtils::BarrierAfter);
    }
};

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
