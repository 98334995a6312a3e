#pragma once

#include "core/units/unit.h"

#include <string>

namespace Merix::Core::Units {

// Unit names written by older versions of the engine.

/// The current abbreviation of one written by older statistics files; other texts come back unchanged.
/// Logs and throws std::runtime_error for units that no longer exist.
std::string migrateLegacyUnitAbbreviation(const std::string& abbreviation);
/// The length unit of an older scene file's enumeration name ("Millimeter"); throws std::domain_error
/// (nothing logged) for any other name.
Unit migrateLength(const std::string& name);
/// The temperature unit of an older scene file's enumeration name ("Celsius"); throws std::domain_error
/// (nothing logged) for any other name.
Unit migrateTemperature(const std::string& name);

} // namespace Merix::Core::Units
