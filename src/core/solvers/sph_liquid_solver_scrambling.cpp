// Scrambling of the stored neighbour lists: every list of a particle is permuted by random keys drawn from a
// minimal-standard generator seeded with the particle index plus the scramble seed, so the order depends only on
// the seed, the index and the list's content, never on the thread that handles the particle.

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace Merix::Core {

namespace {

/// Liquid and snow solvers.
constexpr std::uint32_t kLiquidMaskBits = 0x18;

using ScrambleEntry = std::pair<std::uint32_t, std::uint32_t>;
using KeyDistribution = std::uniform_int_distribution<std::uint32_t>;

/// Permutes the `count` 32-bit indices at `indices` (possibly unaligned) by keys drawn in list order.
void scrambleIndices(unsigned char* indices, std::size_t count, std::minstd_rand0& generator, KeyDistribution& keys,
    std::vector<ScrambleEntry>& scratch)
{
    if (count == 0)
        return;
    scratch.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t index;
        std::memcpy(&index, indices + 4 * k, sizeof(index));
        scratch[k] = { index, keys(generator) };
    }
    std::sort(scratch.begin(), scratch.end(),
        [](const ScrambleEntry& a, const ScrambleEntry& b) { return a.second < b.second; });
    for (std::size_t k = 0; k < count; ++k)
        std::memcpy(indices + 4 * k, &scratch[k].first, sizeof(std::uint32_t));
}

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> SphLiquidSolver::scrambleNeighborLists()
{
    if (m_scrambleSeed == 0 || m_isMpiRemoteObject)
        return nullptr;
    if (BufferSet::TypedBuffer<Math::vec3f>* acceleration = m_accelerations.buffer())
        acceleration->setFlags(acceleration->flags() | BufferSet::kFlagReordered);

    const int threads = OMP::get_max_threads();
    if (m_scrambleScratch.size() < static_cast<std::size_t>(threads))
        m_scrambleScratch.resize(static_cast<std::size_t>(threads));
    auto list = std::make_unique<ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>>(threads);
    const std::size_t count = getNumParticles();
    if (count == 0 || m_ownNeighbors.size() < count)
        return list;

    const auto seed = static_cast<std::uint32_t>(m_scrambleSeed);
    const bool scrambleOwn = (objectMask() & kLiquidMaskBits) != 0;
    NeighborIndices* own = m_ownNeighbors.data();
    ExternalNeighborInfo* external = m_externalNeighbors.data();
    SPHEngineDetail::PerThreadSlot<ScrambleScratch>* scratch = m_scrambleScratch.data();
    list->mapWithLocalData(count, [=](std::size_t i, int threadIndex) {
        std::vector<ScrambleEntry>& mine = scratch[threadIndex].m_value;
        // minstd_rand0 reduces the seed modulo 2^31 − 1 and replaces 0 by 1.
        std::minstd_rand0 generator(static_cast<std::uint32_t>(i) + seed);
        KeyDistribution keys(0, std::numeric_limits<std::uint32_t>::max());
        const NeighborIndices record = own[i];
        const auto scrambleGroups = [&](std::uint16_t begin, std::uint16_t end, bool rigid) {
            const ExternalNeighborInfo info = external[i];
            info.forEachGroup(begin, end,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t groupCount) {
                    const std::uint32_t mask = object->objectMask();
                    if (rigid ? mask != 0 : (mask & kLiquidMaskBits) != 0)
                        scrambleIndices(info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, groupCount,
                            generator, keys, mine);
                });
        };
        if ((record.m_flags & NeighborIndices::ExternalRigid) != 0) {
            const ExternalNeighborInfo info = external[i];
            scrambleGroups(std::min(info.m_firstRigidGroup, info.m_size), info.m_size, true);
        }
        if (scrambleOwn)
            scrambleIndices(reinterpret_cast<unsigned char*>(record.m_indices), record.m_size, generator, keys, mine);
        if ((record.m_flags & NeighborIndices::ExternalFluid) != 0) {
            const ExternalNeighborInfo info = external[i];
            scrambleGroups(0, std::min(info.m_firstRigidGroup, info.m_size), false);
        }
    });
    return list;
}

} // namespace Merix::Core
