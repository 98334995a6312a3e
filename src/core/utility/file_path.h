#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace Merix::Core {

/// A file or directory that a scene object refers to: absolute, or relative to the scene's data
/// directory. Only the path is used by the engine; the filter, extra text and kind are carried for
/// the host application and take part in equality.
class FilePath
{
public:
    /// Three empty texts and kind 0.
    FilePath() = default;
    /// The path with filter "*.*", no extra text and kind 1.
    explicit FilePath(const QString& path);

    /// The path, joined to `baseDirectory` when relative (an empty path too), with trailing
    /// separators and a trailing "/." removed. Inner "." and ".." parts stay.
    QString absolutePath(const QString& baseDirectory) const;

    QString m_path;
    QString m_filter;
    QString m_extraText;
    int m_kind = 0;
};

/// All four fields, the texts case-sensitively.
bool operator==(const FilePath& a, const FilePath& b);
bool operator!=(const FilePath& a, const FilePath& b);
/// File paths have no order: throws std::logic_error.
bool operator<(const FilePath& a, const FilePath& b);

} // namespace Merix::Core

Q_DECLARE_METATYPE(Merix::Core::FilePath)
