#include "core/units/formatter.h"

#include "core/units/unit.h"

#include <regex>
#include <stdexcept>

namespace Merix::Core::Units {

std::string Formatter::compose(const std::string& value, const std::string& separator, const std::string& unitText)
{
    if (value.empty())
        return {};
    if (unitText.empty())
        return value;
    return value + separator + unitText;
}

std::string Formatter::toPlainText(const std::string& value, const std::string& unitText)
{
    return compose(value, " ", unitText);
}

std::string Formatter::toPlainText(const std::string& value, const Unit& unit)
{
    return toPlainText(value, unit.abbreviation());
}

std::string Formatter::toHtml(const std::string& value, const std::string& htmlUnitText)
{
    return compose(value, "&thinsp;", htmlUnitText);
}

std::string Formatter::toHtml(const Unit& unit)
{
    return convertToHtml(unit.abbreviation());
}

std::string Formatter::toHtml(const std::string& value, const Unit& unit)
{
    return toHtml(value, toHtml(unit));
}

std::string Formatter::convertToHtml(std::string abbreviation)
{
    // Built once: a regular expression is only read while it matches, so threads may share it.
    static const std::regex blank(" ");
    static const std::regex exponent("(\\^)(-?[[:digit:]]+)");
    abbreviation = std::regex_replace(abbreviation, blank, "\u22c5");
    return std::regex_replace(abbreviation, exponent, "<sup>$2</sup>");
}

std::string Formatter::format(TextualRepresentation representation, const std::string& value, const Unit& unit)
{
    switch (representation) {
    case PlainText:
    case RawText:
        return toPlainText(value, unit);
    case Html:
        return toHtml(value, unit);
    }
    throw std::domain_error("Textural representation value unknown");
}

} // namespace Merix::Core::Units
