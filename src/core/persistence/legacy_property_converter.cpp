#include "core/persistence/legacy_property_converter.h"

#include <utility>

namespace Merix::Core {

LegacyPropertyConverter::LegacyPropertyConverter(Version fileVersion)
    : m_fileVersion(std::move(fileVersion))
{ }

QString LegacyPropertyConverter::mapOldPropertyNameToNew(const QString& name, const Object* /*object*/) const
{
    return name;
}

void LegacyPropertyConverter::mapOldPropertyValueToNew(
    const Object* /*object*/, const QString& /*oldName*/, const QString& /*newName*/, QVariant& /*value*/) const
{ }

} // namespace Merix::Core
