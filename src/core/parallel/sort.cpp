#include "core/parallel/sort.h"

#include "core/parallel/id_pair64.h"
#include "core/utility/error_reporting.h"

#include <functional>

namespace Merix::Core {

namespace SortDetail {

void reportUnsortedRange()
{
    logCritical("Sorting does not work properly!");
}

} // namespace SortDetail

// The id-pair sorts of the particle reorders and the buffer streams, compiled once here.
template void Sort::sort(IdPair64*, IdPair64*, uint32_t, SortingMethod, const std::less<IdPair64>&);
template void Sort::sort(IdPair64*, IdPair64*, uint32_t, const std::less<IdPair64>&) const;
template void Sort::sort(IdPair64*, IdPair64*, IdPair64*, uint32_t, const std::less<IdPair64>&) const;

} // namespace Merix::Core
