// Set-level reordering: every selected column of the set permuted by one index list, in one operation list.

#include "core/buffers/buffer_set.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <algorithm>
#include <vector>

namespace Merix::Core {

namespace {

/// More entries than this, and a caller that permits it, open a parallel region; fewer are not worth one.
constexpr std::size_t kParallelThreshold = 5000;

std::size_t entryCount(const std::vector<unsigned int>& indices)
{
    return indices.size();
}

std::size_t entryCount(const uint2& records)
{
    return records.size();
}

} // namespace

template <class Indices>
void BufferSet::reorderItems(const Indices& indices, unsigned int flagMask, unsigned int flagMaskAny, bool parallel)
{
    if (m_numItems <= 1)
        return;
    refuseWhilePinned();

    std::vector<AbstractBuffer*> selected;
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers) {
        const std::uint32_t flags = column->flags();
        if (!column->isEnabled() || (flags & flagMask) != flagMask || (flagMaskAny != 0 && (flags & flagMaskAny) == 0))
            continue;
        // A pooled swap column (flag word 0, let through by masks of 0 when the set keeps its swap columns) would
        // be permuted against itself: list headers duplicated on several threads, their blocks released twice.
        // Its items carry no meaning, so it is left out.
        if (std::find(m_swapBuffers.begin(), m_swapBuffers.end(), column.get()) != m_swapBuffers.end())
            continue;
        selected.push_back(column.get());
    }

    const std::size_t count = entryCount(indices);
    const int threads = parallel && count > kParallelThreshold ? OMP::get_max_threads() : 1;
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(threads);
    try {
        for (AbstractBuffer* column : selected)
            column->reorderItems(indices, count, getOrCreateSwapBuffer(column), &list);
    } catch (...) {
        // The list would run its steps when destroyed; a half-queued reordering is dropped instead, so every
        // column keeps its order.
        list.setWasExecuted(true);
        throw;
    }
    list.execute();
    if (!m_keepSwapBuffers)
        clearSwapBuffers();
}

void BufferSet::reorderItems(
    const std::vector<unsigned int>& indices, unsigned int flagMask, unsigned int flagMaskAny, bool parallel)
{
    reorderItems<std::vector<unsigned int>>(indices, flagMask, flagMaskAny, parallel);
}

void BufferSet::reorderItems(const uint2& indices, unsigned int flagMask, unsigned int flagMaskAny, bool parallel)
{
    reorderItems<uint2>(indices, flagMask, flagMaskAny, parallel);
}

} // namespace Merix::Core
