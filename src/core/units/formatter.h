#pragma once

#include "core/utility/host_build_check.h"

#include <string>

namespace Merix::Core::Units {

class Unit;

/// How a value with its unit is printed.
enum TextualRepresentation : int {
    /// Plain text; statistic numbers are grouped in threes.
    PlainText = 0,
    /// Plain text for progress lines; statistic numbers without grouping.
    RawText = 1,
    Html = 2,
};

/// Joins a value text, made by the caller, with a unit. Empty value texts stay empty; an empty unit text
/// adds no separator.
class Formatter
{
public:
    static std::string compose(const std::string& value, const std::string& separator, const std::string& unitText);

    /// The value, one blank and the unit text.
    static std::string toPlainText(const std::string& value, const std::string& unitText);
    static std::string toPlainText(const std::string& value, const Unit& unit);

    /// The value, "&thinsp;" and the HTML unit text.
    static std::string toHtml(const std::string& value, const std::string& htmlUnitText);
    static std::string toHtml(const Unit& unit);
    static std::string toHtml(const std::string& value, const Unit& unit);

    /// Blanks become dot operators, "^-2" becomes "<sup>-2</sup>"; nothing is escaped.
    static std::string convertToHtml(std::string abbreviation);

    /// Throws std::domain_error (nothing logged) for a representation outside the enumeration.
    static std::string format(TextualRepresentation representation, const std::string& value, const Unit& unit);
};

} // namespace Merix::Core::Units
