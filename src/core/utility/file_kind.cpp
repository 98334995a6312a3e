#include "core/utility/file_kind.h"

#include <QtCore/QFileInfo>

namespace Merix::Core {

bool isRegularFile(const QString& path)
{
    // QFileInfo follows links and answers true only for a regular file (S_ISREG) at their end.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool isReplaceablePath(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // exists() follows links: a link to nothing is not "nothing there", it would make a file wherever it points.
    if (!info.exists())
        return !info.isSymLink();
    return info.isFile();
}

} // namespace Merix::Core
