#include "core/solvers/particle_frame_check.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/utility/inline_singleton.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <typeindex>
#include <vector>

namespace Merix::Core {

namespace {

/// Beyond this many bits per particle the IDs are checked by a sort of their copy rather than in a bit set over
/// their range (a run with a source and an outflow leaves sparse IDs; a damaged one may lie near 2^32).
constexpr std::uint64_t kBitsPerParticle = 128;
/// A bit set this small is always fine.
constexpr std::uint64_t kLeastBits = std::uint64_t(1) << 23;
/// Below this many particles the IDs are checked on one thread.
constexpr std::size_t kParallelIds = std::size_t(1) << 16;

constexpr std::uint32_t kExponentBits = 0x7F800000u;

template <class T>
const T* enabledColumn(const BufferSet& set, const char* name)
{
    const BufferSet::AbstractBuffer* column = set.findBuffer(name);
    if (!column || !column->isEnabled() || column->typeIndex() != std::type_index(typeid(T)))
        return nullptr;
    return static_cast<const BufferSet::TypedBuffer<T>*>(column)->typedData();
}

/// Whether any of the floats is an infinity or a NaN (all exponent bits set); a loop the compiler vectorises.
bool anyNotFinite(const float* values, std::size_t count)
{
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < count; ++i)
        bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[i]) & kExponentBits) == kExponentBits);
    return bad != 0;
}

const float* components(const Math::vec3f* items)
{
    static_assert(sizeof(Math::vec3f) == 3 * sizeof(float));
    return reinterpret_cast<const float*>(items);
}

QString notFiniteText(const char* what, std::size_t index, const unsigned int* ids, const Math::vec3f& value)
{
    const QString particle = ids ? QStringLiteral("the particle with the ID %1").arg(ids[index])
                                 : QStringLiteral("particle %1").arg(index);
    return QStringLiteral("the %1 of %2 is not finite (%3, %4, %5)")
        .arg(QLatin1String(what), particle)
        .arg(double(value[0]))
        .arg(double(value[1]))
        .arg(double(value[2]));
}

/// Sets the bit of every ID of [begin, end) in `words` (bit 0 of word 0 is `lowest`); the first ID whose bit was set
/// already, or -1.
std::int64_t setBits(const unsigned int* begin, const unsigned int* end, unsigned int lowest, std::uint64_t* words)
{
    for (const unsigned int* id = begin; id != end; ++id) {
        const std::uint64_t offset = *id - lowest;
        std::uint64_t& word = words[offset >> 6];
        const std::uint64_t bit = std::uint64_t(1) << (offset & 63);
        if ((word & bit) != 0)
            return *id;
        word |= bit;
    }
    return -1;
}

/// The bit set and the buckets of the check, kept by the calling thread between frames: a frame is loaded after
/// another, and memory the system hands out anew costs a page fault per page at its first use.
struct IdScratch
{
    std::vector<std::uint64_t> bits;
    std::vector<unsigned int> buckets;
    std::vector<std::size_t> counts;
    std::vector<std::size_t> partStart;
};

IdScratch& idScratch()
{
    thread_local IdScratch scratch;
    return scratch;
}

/// `vector` holds at least `size` items (new ones zero, old ones as they were).
template <class T>
T* atLeast(std::vector<T>& vector, std::size_t size)
{
    if (vector.size() < size)
        vector.resize(size);
    return vector.data();
}

/// An ID held twice among `ids`, found in a bit set over [lowest, highest]; -1 when there is none. On several
/// threads the IDs are first sorted into one bucket per thread by their part of the range, so that every thread
/// owns the words of its part and no bit is shared.
std::int64_t repeatedIdInBits(
    const unsigned int* ids, std::size_t count, unsigned int lowest, unsigned int highest, int threads)
{
    const std::uint64_t range = std::uint64_t(highest) - lowest + 1;
    const auto words = static_cast<std::size_t>((range + 63) / 64);
    IdScratch& scratch = idScratch();
    std::uint64_t* const bits = atLeast(scratch.bits, words);
    if (threads < 2 || count < kParallelIds) {
        std::fill(bits, bits + words, 0);
        return setBits(ids, ids + count, lowest, bits);
    }

    // One part per thread, of a power of two bits and at least a word, so that a part begins at a word.
    const std::uint64_t partBits
        = (range + static_cast<std::uint64_t>(threads) - 1) / static_cast<std::uint64_t>(threads);
    const int shift = std::max(6, static_cast<int>(std::bit_width(partBits - 1)));
    const auto parts = static_cast<std::size_t>((range + (std::uint64_t(1) << shift) - 1) >> shift);
    const auto partOf = [lowest, shift](unsigned int id) { return static_cast<std::size_t>((id - lowest) >> shift); };
    // counts[thread * parts + part], then the write position of each thread in each part's bucket.
    std::size_t* const counts = atLeast(scratch.counts, static_cast<std::size_t>(threads) * parts);
    unsigned int* const buckets = atLeast(scratch.buckets, count);
    std::size_t* const partStart = atLeast(scratch.partStart, parts + 1);
    std::atomic<std::int64_t> repeated { -1 };
#pragma omp parallel num_threads(threads)
    {
        const int team = OMP::get_num_threads();
        const int thread = OMP::get_thread_num();
        const auto [begin, end] = BufferSet::threadBlock<std::size_t>(count, team, thread);
        // Counted and placed in the thread's own array: the shared rows lie side by side, and each write to them would
        // take the cache line from the other threads.
        std::vector<std::size_t> own(parts, 0);
        const auto [wordsBegin, wordsEnd] = BufferSet::threadBlock<std::size_t>(words, team, thread);
        std::fill(bits + wordsBegin, bits + wordsEnd, 0);
        for (std::size_t i = begin; i < end; ++i)
            ++own[partOf(ids[i])];
        std::copy(own.begin(), own.end(), counts + static_cast<std::size_t>(thread) * parts);
#pragma omp barrier
#pragma omp single
        {
            std::size_t at = 0;
            for (std::size_t part = 0; part < parts; ++part) {
                partStart[part] = at;
                for (int t = 0; t < team; ++t) {
                    std::size_t& slot = counts[static_cast<std::size_t>(t) * parts + part];
                    const std::size_t size = slot;
                    slot = at;
                    at += size;
                }
            }
            partStart[parts] = at;
        }
        std::copy_n(counts + static_cast<std::size_t>(thread) * parts, parts, own.begin());
        for (std::size_t i = begin; i < end; ++i)
            buckets[own[partOf(ids[i])]++] = ids[i];
#pragma omp barrier
#pragma omp for schedule(static)
        for (std::ptrdiff_t part = 0; part < static_cast<std::ptrdiff_t>(parts); ++part) {
            const auto p = static_cast<std::size_t>(part);
            const std::int64_t found = setBits(buckets + partStart[p], buckets + partStart[p + 1], lowest, bits);
            if (found >= 0)
                repeated.store(found, std::memory_order_relaxed);
        }
    }
    return repeated.load();
}

/// As repeatedIdInBits, by sorting a copy.
std::int64_t repeatedIdBySorting(const unsigned int* ids, std::size_t count, int threads)
{
    std::vector<unsigned int> sorted(ids, ids + count);
    InlineSingleton<Sort>::Instance().sort(
        sorted.begin(), sorted.end(), static_cast<std::uint32_t>(threads), std::less<unsigned int>());
    const auto found = std::adjacent_find(sorted.begin(), sorted.end());
    return found == sorted.end() ? -1 : std::int64_t(*found);
}

} // namespace

QString particleFrameFault(const BufferSet& particles)
{
    const std::size_t count = particles.numItems();
    const auto* ids = enabledColumn<unsigned int>(particles, "ID");
    const auto* positions = enabledColumn<Math::vec3f>(particles, "Position");
    const auto* velocities = enabledColumn<Math::vec3f>(particles, "Velocity");
    if (count == 0)
        return {};
    const int threads = OMP::in_parallel_region() ? 1 : std::max(1, OMP::get_max_threads());

    // One pass: the range of the IDs and whether any value is not finite.
    unsigned int lowest = std::numeric_limits<unsigned int>::max();
    unsigned int highest = 0;
    bool notFiniteSeen = false;
#pragma omp parallel num_threads(threads) reduction(min : lowest) reduction(max : highest) reduction(|| : notFiniteSeen)
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        if (ids)
            for (std::size_t i = begin; i < end; ++i) {
                lowest = std::min(lowest, ids[i]);
                highest = std::max(highest, ids[i]);
            }
        for (const Math::vec3f* column : { positions, velocities })
            if (column && anyNotFinite(components(column) + 3 * begin, 3 * (end - begin)))
                notFiniteSeen = true;
    }
    if (notFiniteSeen) {
        for (const auto& [column, what] : { std::pair { positions, "position" }, std::pair { velocities, "velocity" } })
            if (column)
                for (std::size_t i = 0; i < count; ++i)
                    if (anyNotFinite(components(column) + 3 * i, 3))
                        return notFiniteText(what, i, ids, column[i]);
    }
    if (!ids || count < 2)
        return {};
    const std::uint64_t range = std::uint64_t(highest) - lowest + 1;
    const std::int64_t repeated = range <= std::max(kLeastBits, kBitsPerParticle * count)
        ? repeatedIdInBits(ids, count, lowest, highest, threads)
        : repeatedIdBySorting(ids, count, threads);
    if (repeated >= 0)
        return QStringLiteral("the particle ID %1 is held by more than one particle").arg(repeated);
    return {};
}

} // namespace Merix::Core
