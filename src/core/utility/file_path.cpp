#include "core/utility/file_path.h"

#include <QtCore/QFileInfo>

#include <stdexcept>

namespace Merix::Core {

FilePath::FilePath(const QString& path)
    : m_path(path)
    , m_filter(QStringLiteral("*.*"))
    , m_kind(1)
{ }

QString FilePath::absolutePath(const QString& baseDirectory) const
{
    QString result = m_path;
    if (result.isEmpty() || QFileInfo(result).isRelative())
        result = baseDirectory + QLatin1Char('/') + m_path;
    while (
        result.endsWith(QLatin1Char('/')) || result.endsWith(QLatin1Char('\\')) || result.endsWith(QLatin1String("/.")))
        result.chop(1);
    return result;
}

bool operator==(const FilePath& a, const FilePath& b)
{
    return a.m_path == b.m_path && a.m_filter == b.m_filter && a.m_extraText == b.m_extraText && a.m_kind == b.m_kind;
}

bool operator!=(const FilePath& a, const FilePath& b)
{
    return !(a == b);
}

bool operator<(const FilePath&, const FilePath&)
{
    throw std::logic_error("Less-than comparison operator for FilePath is not implemented.");
}

} // namespace Merix::Core
