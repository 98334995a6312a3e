#pragma once

#include "core/particles/particle_interface.h"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

namespace Merix::Core {

class ParticleArray;

/// A set of particles that can be counted, cut into chunks for parallel loops and queried.
class ParticleProvider : public virtual ParticleInterface
{
public:
    /// A run of particles of one particle array: local indices [begin, end), the first of them at global index
    /// `globalBegin` of the provider. Parallel loops visit begin to end.
    struct ParticleChunk
    {
        ParticleArray* array = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t globalBegin = 0;
    };

    /// Which objects a query accepts: an object whose mask m has a bit of `anyOf` and every bit of `allOf`.
    struct FilterMask
    {
        std::uint32_t anyOf = 0;
        std::uint32_t allOf = 0;

        bool passes(std::uint32_t mask) const { return (mask & anyOf) != 0 && (mask & allOf) == allOf; }
        friend bool operator==(const FilterMask&, const FilterMask&) = default;
    };

    /// Queues the per-chunk loops over a provider's particles; defined in particle_provider_impl.h.
    struct ParticleMapper;

    ~ParticleProvider() override;

    /// 0 unless a provider says otherwise.
    virtual unsigned int objectMask() const;
    virtual std::size_t getNumParticles() const = 0;
    virtual std::size_t getNumParticleChunks() const = 0;
    virtual ParticleChunk getParticleChunk(std::size_t chunkIndex) const = 0;
    /// The first chunk whose end lies beyond `particleIndex`, or 0 when there is none.
    virtual std::size_t getStartChunkIndex(std::size_t particleIndex) const;
    /// The particle array holding global particle `globalIndex` and the particle's index there.
    virtual std::pair<ParticleArray*, std::size_t> getLocalFromGlobalIndex(std::size_t globalIndex) = 0;

    /// (minimum, maximum) of f(chunkArray, i) over the particles i of every chunk, each chunk's array taken as a
    /// `Chunk`; values that are NaN or of a magnitude above the largest T take no part, and (largest T, -largest T)
    /// is the answer when none does. One parallel pass over the chunks; f is called from several threads at once.
    /// Defined in particle_provider_impl.h.
    template <class Chunk, class F, class T = float>
    std::tuple<T, T> getMinMax(const F& f) const;
};

} // namespace Merix::Core
