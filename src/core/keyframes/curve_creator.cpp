#include "core/keyframes/curve_creator.h"

#include "core/keyframes/curve.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace Merix::Core {

namespace {

using NamedKind = std::pair<const char*, Constants::CurveType>;

// The comparison order of both name tables is part of their behaviour: the first match wins.
constexpr std::array<NamedKind, 10> kLongNames { {
    { "Linear", Constants::Linear },
    { "Step", Constants::Step },
    { "Sinus", Constants::Sinusoidal },
    { "Sinus Increase", Constants::SinusoidalIncrease },
    { "Sinus Decrease", Constants::SinusoidalDecrease },
    { "Quadratic Increase", Constants::QuadraticIncrease },
    { "Quadratic Decrease", Constants::QuadraticDecrease },
    { "Cubic Increase", Constants::CubicIncrease },
    { "Cubic Decrease", Constants::CubicDecrease },
    { "Spline", Constants::Spline },
} };

constexpr std::array<NamedKind, 10> kShortNames { {
    { "L", Constants::Linear },
    { "St", Constants::Step },
    { "S", Constants::Sinusoidal },
    { "SI", Constants::SinusoidalIncrease },
    { "SD", Constants::SinusoidalDecrease },
    { "QI", Constants::QuadraticIncrease },
    { "QD", Constants::QuadraticDecrease },
    { "CI", Constants::CubicIncrease },
    { "CD", Constants::CubicDecrease },
    { "SP", Constants::Spline },
} };

std::optional<Constants::CurveType> lookUp(const std::array<NamedKind, 10>& table, const QString& name)
{
    for (const NamedKind& entry : table)
        if (name == QLatin1String(entry.first))
            return entry.second;
    return std::nullopt;
}

Constants::CurveType lookUpOrThrow(const std::array<NamedKind, 10>& table, const QString& name)
{
    if (const std::optional<Constants::CurveType> type = lookUp(table, name))
        return *type;
    throw std::invalid_argument("Invalid curve type " + name.toStdString() + "!");
}

} // namespace

std::shared_ptr<Curve> CurveCreator::createCurve(Constants::CurveType type)
{
    switch (type) {
    case Constants::QuadraticIncrease:
        return std::make_shared<QuadraticIncreaseCurve>();
    case Constants::QuadraticDecrease:
        return std::make_shared<QuadraticDecreaseCurve>();
    case Constants::CubicIncrease:
        return std::make_shared<CubicIncreaseCurve>();
    case Constants::CubicDecrease:
        return std::make_shared<CubicDecreaseCurve>();
    case Constants::Sinusoidal:
        return std::make_shared<SinusoidalCurve>();
    case Constants::SinusoidalDecrease:
        return std::make_shared<SinusoidalDecreaseCurve>();
    case Constants::SinusoidalIncrease:
        return std::make_shared<SinusoidalIncreaseCurve>();
    case Constants::Step:
        return std::make_shared<StepCurve>();
    case Constants::Spline:
        return std::make_shared<SplineCurve>();
    case Constants::Linear:
        break;
    }
    return std::make_shared<LinearCurve>();
}

Constants::CurveType CurveCreator::stringToType_throw(const QString& name)
{
    return lookUpOrThrow(kLongNames, name);
}

Constants::CurveType CurveCreator::stringToType(const QString& name)
{
    return lookUp(kLongNames, name).value_or(Constants::Linear);
}

Constants::CurveType CurveCreator::shortStringToType_throw(const QString& shortName)
{
    return lookUpOrThrow(kShortNames, shortName);
}

Constants::CurveType CurveCreator::shortStringToType(const QString& shortName)
{
    return lookUp(kShortNames, shortName).value_or(Constants::Linear);
}

std::shared_ptr<Curve> CurveCreator::createCurve(const QString& name)
{
    return createCurve(stringToType(name));
}

std::shared_ptr<Curve> CurveCreator::createCurve_throw(const QString& name)
{
    return createCurve(stringToType_throw(name));
}

} // namespace Merix::Core
