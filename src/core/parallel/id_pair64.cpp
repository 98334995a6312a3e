#include "core/parallel/id_pair64.h"

#include <QtCore/QDebug>

namespace Merix::Core {

QDebug operator<<(QDebug stream, const IdPair64& pair)
{
    // Copies: a packed member cannot bind to the stream's reference parameters.
    const quint64 id = pair.id;
    const quint32 ref = pair.ref;
    stream << id << ref;
    return stream;
}

} // namespace Merix::Core
