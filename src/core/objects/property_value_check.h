#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

namespace Merix::Core {

class Object;

/// Whether values of the Qt meta type `type` are plain numbers (the floating-point and integer types).
bool isScalarNumberType(int type);

/// Why `object` refuses `value` for its Qt property `index` before the property's setter sees it; empty when the
/// value may go to the setter, which can refuse more. Refused are: a number (of a number property that is no
/// enumeration) that is NaN, infinite unless the setting's default is infinite, or outside the range of the
/// setting's quantity; a vector, angle triple or symmetric matrix with a component that is not finite. The text
/// names the setting by its scripting name. Scripts' setters and the scene file's reader share this check.
std::optional<QString> propertyValueRefusal(const Object& object, int index, const QVariant& value);

} // namespace Merix::Core
