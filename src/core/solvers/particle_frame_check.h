#pragma once

#include <QtCore/QString>

namespace Merix::Core {

class BufferSet;

/// Why the particles a liquid's frame file put into `particles` cannot be a liquid's: an "ID" held by more than one
/// particle, or a "Position" or "Velocity" with a component that is not finite; empty when they can (columns the set
/// lacks are not looked at). One parallel pass over the three columns and one over the IDs; IDs spread wider than a
/// few bits per particle are checked by a sort of their copy instead.
QString particleFrameFault(const BufferSet& particles);

} // namespace Merix::Core
