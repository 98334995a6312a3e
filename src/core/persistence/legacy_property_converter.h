#pragma once

#include "core/utility/version.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace Merix::Core {

class Object;

/// Brings property names and values that older scene files stored up to date, by the file's version: renamed
/// properties of some classes and of every object, and values whose unit, type or meaning changed. Keeps no
/// state but the version, so one converter may serve any number of callers in any order.
class LegacyPropertyConverter
{
public:
    explicit LegacyPropertyConverter(Version fileVersion);

    /// The current name of the property `name` of `object` (which may be null); an unchanged name when it
    /// needs no change.
    QString mapOldPropertyNameToNew(const QString& name, const Object* object) const;
    /// Rewrites `value`, read under the stored name `oldName`, in place; `newName` is not examined.
    void mapOldPropertyValueToNew(
        const Object* object, const QString& oldName, const QString& newName, QVariant& value) const;

    const Version& fileVersion() const { return m_fileVersion; }

private:
    Version m_fileVersion;
};

} // namespace Merix::Core
