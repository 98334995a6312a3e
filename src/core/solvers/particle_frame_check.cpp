#include "core/solvers/particle_frame_check.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/utility/inline_singleton.h"

#include <algorithm>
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
/// Below this many particles the check runs on one thread.
constexpr std::size_t kParallelItems = std::size_t(1) << 16;
/// The particles, and the words of the bit sets, a thread takes at a time.
constexpr std::size_t kPiece = std::size_t(1) << 15;
constexpr std::size_t kWordPiece = std::size_t(1) << 10;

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

/// Sets the bit of every ID in `words` (bit 0 of word 0 is `lowest`); the first ID whose bit was set already, or -1.
std::int64_t setBits(const unsigned int* ids, std::size_t count, unsigned int lowest, std::uint64_t* words)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t offset = ids[i] - lowest;
        std::uint64_t& word = words[offset >> 6];
        const std::uint64_t bit = std::uint64_t(1) << (offset & 63);
        if ((word & bit) != 0)
            return ids[i];
        word |= bit;
    }
    return -1;
}

/// The smallest and the largest ID, through four running pairs so that the comparisons do not wait on each other.
std::pair<unsigned int, unsigned int> idRange(const unsigned int* ids, std::size_t count)
{
    unsigned int low[4] = { ids[0], ids[0], ids[0], ids[0] };
    unsigned int high[4] = { ids[0], ids[0], ids[0], ids[0] };
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int k = 0; k < 4; ++k) {
            low[k] = std::min(low[k], ids[i + k]);
            high[k] = std::max(high[k], ids[i + k]);
        }
    for (; i < count; ++i) {
        low[0] = std::min(low[0], ids[i]);
        high[0] = std::max(high[0], ids[i]);
    }
    return { std::min({ low[0], low[1], low[2], low[3] }), std::max({ high[0], high[1], high[2], high[3] }) };
}

/// The bit set of the check, kept by the calling thread between frames: a frame is loaded after another, and memory
/// the system hands out anew costs a page fault per page at its first use.
std::vector<std::uint64_t>& idBits()
{
    thread_local std::vector<std::uint64_t> bits;
    return bits;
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
    const int threads = OMP::in_parallel_region() || count < kParallelItems ? 1 : std::max(1, OMP::get_max_threads());

    // The range of the IDs, for a bit per ID.
    unsigned int lowest = 0;
    unsigned int highest = 0;
    if (ids) {
        lowest = std::numeric_limits<unsigned int>::max();
#pragma omp parallel num_threads(threads) reduction(min : lowest) reduction(max : highest)
        {
            const auto [begin, end]
                = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
            if (begin < end) {
                const auto [low, high] = idRange(ids + begin, end - begin);
                lowest = low;
                highest = high;
            }
        }
    }
    const std::uint64_t range = std::uint64_t(highest) - lowest + 1;
    const bool checkIds = ids && count > 1;
    const bool sparse = checkIds && range > std::max(kLeastBits, kBitsPerParticle * count);
    const auto words = static_cast<std::size_t>(checkIds && !sparse ? (range + 63) / 64 : 0);
    // A bit set per thread while they take no more than a few bytes per particle together, else one.
    const int sets
        = std::uint64_t(words) * static_cast<std::uint64_t>(threads) <= std::max<std::uint64_t>(words, count / 2)
        ? threads
        : 1;
    std::vector<std::uint64_t>& store = idBits();
    if (store.size() < words * static_cast<std::size_t>(sets))
        store.resize(words * static_cast<std::size_t>(sets));
    std::uint64_t* const bits = store.data();

    // The threads take pieces of the particles as they come free (a thread the system holds back keeps no work):
    // they look at the piece's values and set the bits of its IDs in a bit set of their own; then each one merges
    // pieces of the words of all the sets, where a bit set in two sets is an ID held twice.
    std::int64_t repeated = -1;
    bool notFiniteSeen = false;
    const bool ownSets = words != 0 && sets > 1;
#pragma omp parallel num_threads(threads) reduction(|| : notFiniteSeen)
    {
        const int team = OMP::get_num_threads();
        const int thread = OMP::get_thread_num();
        std::uint64_t* const own = ownSets ? bits + static_cast<std::size_t>(thread) * words : nullptr;
        if (own)
            std::fill_n(own, words, 0);
        std::int64_t found = -1;
#pragma omp for schedule(dynamic, 1)
        for (std::ptrdiff_t piece = 0; piece < static_cast<std::ptrdiff_t>((count + kPiece - 1) / kPiece); ++piece) {
            const std::size_t begin = static_cast<std::size_t>(piece) * kPiece;
            const std::size_t length = std::min(kPiece, count - begin);
            for (const Math::vec3f* column : { positions, velocities })
                if (column && anyNotFinite(components(column) + 3 * begin, 3 * length))
                    notFiniteSeen = true;
            if (own && found < 0)
                found = setBits(ids + begin, length, lowest, own);
        }
        if (words != 0 && (!ownSets || team == 1)) {
            if (thread == 0) {
                std::fill_n(bits, words, 0);
                found = setBits(ids, count, lowest, bits);
            }
        } else if (ownSets) {
#pragma omp for schedule(dynamic, 1)
            for (std::ptrdiff_t piece = 0; piece < static_cast<std::ptrdiff_t>((words + kWordPiece - 1) / kWordPiece);
                 ++piece) {
                const std::size_t first = static_cast<std::size_t>(piece) * kWordPiece;
                const std::size_t last = std::min(words, first + kWordPiece);
                for (std::size_t w = first; w < last && found < 0; ++w) {
                    std::uint64_t seen = 0;
                    for (int set = 0; set < team; ++set) {
                        const std::uint64_t word = bits[static_cast<std::size_t>(set) * words + w];
                        if ((seen & word) != 0) {
                            found = std::int64_t(lowest) + std::int64_t(w * 64 + std::countr_zero(seen & word));
                            break;
                        }
                        seen |= word;
                    }
                }
            }
        }
        if (found >= 0) {
#pragma omp critical(merix_particle_frame_check)
            repeated = found;
        }
    }
    if (notFiniteSeen) {
        for (const auto& [column, what] : { std::pair { positions, "position" }, std::pair { velocities, "velocity" } })
            if (column)
                for (std::size_t i = 0; i < count; ++i)
                    if (anyNotFinite(components(column) + 3 * i, 3))
                        return notFiniteText(what, i, ids, column[i]);
    }
    if (sparse)
        repeated = repeatedIdBySorting(ids, count, threads);
    if (repeated >= 0)
        return QStringLiteral("the particle ID %1 is held by more than one particle").arg(repeated);
    return {};
}

} // namespace Merix::Core
