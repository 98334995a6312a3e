#pragma once

#include <QtCore/QObject>

#include <cstdint>

namespace Merix::Core {

/// The interpolation grid of imported samples. Only its sample-discarding modes exist so far; the grid itself is
/// not built yet.
class TrilinearInterpolationGrid
{
    Q_GADGET

public:
    /// Which samples are dropped before a grid is built; key names are stored in scene files.
    enum SampleDiscarding : std::int32_t {
        None = 0,
        StandardDeviation = 1,
        FixedValue = 2,
    };
    Q_ENUM(SampleDiscarding)
};

} // namespace Merix::Core
