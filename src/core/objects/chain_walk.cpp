#include "core/objects/chain_walk.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QObject>

namespace Merix::Core {

void reportCyclicChain(const char* chain, const QObject* start, const QObject* last)
{
    const QString text = QStringLiteral("The %1 chain of \"%2\" is cyclic; the walk stops at \"%3\".")
                             .arg(QString::fromUtf8(chain), start ? start->objectName() : QString(),
                                 last ? last->objectName() : QString());
    logCritical(text.toStdString());
}

} // namespace Merix::Core
