#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core::Storage {
class StagedChange;
}

namespace Merix::Core::Utility {

/// Which stored simulation data to delete: the data before or after a cut, or all of it.
struct DeleteRequest
{
    enum Operation : int32_t {
        CropLeft = 0, ///< the frames before the cut frame go
        CropRight = 1, ///< the frames after the cut frame go
        DeleteAll = 2,
        DeleteBefore = CropLeft, ///< the name the scene and the scene handler use
        DeleteAfter = CropRight,
    };

    Operation operation = DeleteAll;
    double time = 0.0; ///< the cut as scene time in seconds
    int32_t modelFrame = 0; ///< the cut frame at the scene's simulation frame rate
    int32_t viewFrame = 0; ///< the cut frame at the scene's view frame rate
    /// The change that the storage items stage their files into (removals noted, kept references rewritten under
    /// staged names), put into effect with the frame record at one commit point; not owned. Null: each item removes
    /// its files at once.
    Storage::StagedChange* change = nullptr;
};

} // namespace Merix::Core::Utility
