#include "core/spatial/particle_bvh_factory.h"

#include <typeindex>

namespace Merix::Core {

template void Sort::sort(IdPair64*, IdPair64*, uint32_t, Sort::SortingMethod, const PositionTieBreakOrder&);
template void Sorting::parallelSortWithCache(IdPair64*, IdPair64*, IdPair64*, PositionTieBreakOrder);
template void Sorting::parallelSortWithCache(IdPair64*, IdPair64*, IdPair64*, std::less<IdPair64>);

void ParticleBVHFactory::checkCount(const BufferSet& set, std::uint32_t count)
{
    // Keys, filters and the permutation address items 0 to count - 1 of every column.
    if (count > set.numItems())
        throwCritical<std::invalid_argument>("Item count " + std::to_string(count)
            + " passed to the particle re-sort exceeds the set's " + std::to_string(set.numItems()) + " items!");
}

void ParticleBVHFactory::requireEnabled(const BufferSet::AbstractBuffer& column)
{
    if (!column.isEnabled())
        throwCritical<std::invalid_argument>("Buffer " + column.name() + " is disabled!");
}

IdPair64* ParticleBVHFactory::positionScratch(BufferSet& set, const Math::vec3f** positions)
{
    *positions = nullptr;
    BufferSet::AbstractBuffer* column = set.findBuffer("Position");
    if (!column || !column->isEnabled())
        return nullptr;
    if (column->typeIndex() != std::type_index(typeid(Math::vec3f)))
        throwCritical<std::invalid_argument>("Buffer has wrong type!");
    *positions = static_cast<const Math::vec3f*>(column->data());
    // A vec3f holds the 12 bytes of a record, so the swap column of "Position" holds the whole list.
    static_assert(sizeof(Math::vec3f) == sizeof(IdPair64));
    return static_cast<IdPair64*>(set.getOrCreateSwapBuffer(column)->data());
}

void ParticleBVHFactory::gatherLeftOut(IdPair64* first, IdPair64* last)
{
    // The records are in index order (record i names item i): the kept ones close up in front, then the
    // left-out indices are the ones the kept records skip, written behind them in ascending order.
    const auto count = static_cast<std::uint32_t>(last - first);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        if (first[i].id != kLeftOutKey)
            first[kept++] = first[i];
    if (kept == count)
        return;
    std::uint32_t next = 0;
    IdPair64* out = first + kept;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (next < kept && first[next].ref == i)
            ++next;
        else
            *out++ = IdPair64 { kLeftOutKey, i };
    }
}

GenericGridDomain<float> ParticleBVHFactory::computeDomain(const BufferSet& set, std::uint32_t count)
{
    if (count == 0)
        throwCritical<std::runtime_error>("Zero particles passed to computeDomain!");
    const BufferSet::TypedBuffer<Math::vec3f>* column = set.getTypedBuffer<Math::vec3f>("Position");
    requireEnabled(*column);
    checkCount(set, count);
    const Math::vec3f* positions = column->typedData();

    constexpr float kLargest = std::numeric_limits<float>::max();
    const DomainThreadData empty { Math::vec3f(kLargest, kLargest, kLargest),
        Math::vec3f(-kLargest, -kLargest, -kLargest) };
    // Comparisons with a NaN are false, so NaN components widen nothing.
    const auto widen = [](DomainThreadData& box, const Math::vec3f& lo, const Math::vec3f& hi) {
        for (int axis = 0; axis < 3; ++axis) {
            if (lo[axis] < box.m_min[axis])
                box.m_min[axis] = lo[axis];
            if (box.m_max[axis] < hi[axis])
                box.m_max[axis] = hi[axis];
        }
    };
    DomainThreadData result = empty;
    {
        auto create = [empty](int) { return empty; };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
        list.mapWithLocalData(count,
            [positions, &widen](std::size_t i, DomainThreadData& local) { widen(local, positions[i], positions[i]); });
        list.addFold([&result, &widen](DomainThreadData& local) { widen(result, local.m_min, local.m_max); },
            ParallelUtils::FoldUnordered);
        list.execute();
    }

    const Math::vec3f extent = result.m_max - result.m_min;
    const float longest = std::max(extent[0], std::max(extent[1], extent[2]));
    // The longest axis spans 2^19 cells, half of the 2^20 cells a key tells apart per axis.
    const float cell = longest * 1.9073486328125e-06f;
    GenericGridDomain<float> domain {};
    if (cell > 1e-6f) {
        domain.m_cellSize = cell;
        domain.m_invCellSize = 1.0f / cell;
    } else {
        domain.m_cellSize = 1e-6f;
        domain.m_invCellSize = 1e6f;
    }
    domain.m_origin = result.m_min;
    return domain;
}

} // namespace Merix::Core
