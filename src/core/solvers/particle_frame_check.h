#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

namespace Merix::Core {

class BufferSet;

/// Why the particles a liquid's frame file put into `particles` cannot be a liquid's: an "ID" held by more than one
/// particle, or a "Position" or "Velocity" with a component that is not finite; empty when they can (columns the set
/// lacks are not looked at). A parallel pass for the IDs' range, then one over the values and IDs that sets a bit per
/// ID in a bit set per thread (merged after it); IDs spread over more than 128 bits per particle are checked by a
/// sort of their copy instead. The bit sets stay with the calling thread for the next frame.
QString particleFrameFault(const BufferSet& particles);

} // namespace Merix::Core
