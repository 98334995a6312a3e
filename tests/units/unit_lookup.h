#pragma once

#include "core/units/unit.h"

#include <string>

namespace Merix::Test {

/// The registered unit with this abbreviation.
inline Core::Units::Unit unitOf(const std::string& abbreviation)
{
    return Core::Units::Registry::Instance().query(abbreviation);
}

} // namespace Merix::Test
