#include "core/units/formatter.h"

#include "core/units/unit.h"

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
    // The two replacements of the expressions " " and "(\^)(-?[[:digit:]]+)", written out: std::regex costs
    // a parse per call and trips false uninitialised-use warnings of the compiler.
    std::string spaced;
    for (char c : abbreviation) {
        if (c == ' ')
            spaced += "\u22c5";
        else
            spaced += c;
    }

    std::string html;
    std::size_t i = 0;
    while (i < spaced.size()) {
        if (spaced[i] == '^') {
            const std::size_t start = i + 1;
            std::size_t end = start < spaced.size() && spaced[start] == '-' ? start + 1 : start;
            const std::size_t digits = end;
            while (end < spaced.size() && spaced[end] >= '0' && spaced[end] <= '9')
                ++end;
            if (end > digits) {
                html += "<sup>" + spaced.substr(start, end - start) + "</sup>";
                i = end;
                continue;
            }
        }
        html += spaced[i];
        ++i;
    }
    return html;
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
