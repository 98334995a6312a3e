#pragma once

// Scratch of the buffer stream writer and reader that orders items by "ID": id-pair lists that belong to the
// calling thread and keep their storage between calls. Writers and readers on different threads (the driving
// thread, the MPI thread, a script worker, threads of an enclosing OpenMP region) never share them, and frame
// after frame reuses the storage.

#include "core/parallel/id_pair64.h"

namespace Merix::Core::BufferStream {

struct IdPairScratch
{
    /// The stream's (or the written set's) ids with their positions.
    uint2 items;
    /// The reading set's own ids with their positions (index matching only).
    uint2 setItems;
};

inline IdPairScratch& idPairScratch()
{
    thread_local IdPairScratch scratch;
    return scratch;
}

} // namespace Merix::Core::BufferStream
