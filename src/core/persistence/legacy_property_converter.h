#pragma once

#include "core/utility/version.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace Merix::Core {

class Object;

/// Brings property names and values that older scene files stored up to date, by the file's version.
/// For now every name and value is current; the renames of older versions come with the scene file reader.
class LegacyPropertyConverter
{
public:
    explicit LegacyPropertyConverter(Version fileVersion);

    /// The current name of the property `name` of `object` (which may be null).
    QString mapOldPropertyNameToNew(const QString& name, const Object* object) const;
    /// Rewrites `value`, read under the stored name `oldName`, in place.
    void mapOldPropertyValueToNew(
        const Object* object, const QString& oldName, const QString& newName, QVariant& value) const;

    const Version& fileVersion() const { return m_fileVersion; }

private:
    Version m_fileVersion;
};

} // namespace Merix::Core
