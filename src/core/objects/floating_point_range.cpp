#include "core/objects/floating_point_range.h"

#include <QtCore/QVariant>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <sstream>

namespace Merix::Core::Properties {

namespace {

// Sign clear, exponent all ones, only the highest-but-one fraction bit set.
constexpr double kSignallingNaN = std::bit_cast<double>(std::uint64_t(0x7FF4000000000000));

} // namespace

template <class T>
FloatingPointRange<T>::FloatingPointRange(T minimum, T maximum)
    : m_Minimum(minimum)
    , m_Maximum(maximum)
{ }

template <class T>
FloatingPointRange<T> FloatingPointRange<T>::fromType(RangeType type)
{
    constexpr T infinity = std::numeric_limits<T>::infinity();
    switch (type) {
    case RangeType::Unbounded:
        return { -infinity, infinity };
    case RangeType::NonNegative:
        return { T(0), infinity };
    case RangeType::Positive:
        return { std::numeric_limits<T>::denorm_min(), infinity };
    case RangeType::UnitInterval:
        return { T(0), T(1) };
    case RangeType::Percent:
        return { T(0), T(100) };
    case RangeType::AboveAbsoluteZero:
        return { T(-273.15), infinity };
    case RangeType::FullAngle:
        return { T(0), T(360) };
    case RangeType::HalfAngle:
        return { T(0), T(180) };
    }
    return { T(kSignallingNaN), T(kSignallingNaN) };
}

template <class T>
std::unique_ptr<RangeInterface> FloatingPointRange<T>::invalidRange()
{
    return std::make_unique<FloatingPointRange>(
        std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity());
}

template <class T>
bool FloatingPointRange<T>::isInside(const QVariant& value) const
{
    if (!value.canConvert<double>())
        return false;
    // A text that is no number converts to 0.
    const double x = value.toDouble();
    return m_Minimum <= x && x <= m_Maximum;
}

template <class T>
std::unique_ptr<RangeInterface> FloatingPointRange<T>::intersect(const RangeInterface& other) const
{
    const auto* range = dynamic_cast<const FloatingPointRange*>(&other);
    if (range == nullptr)
        return invalidRange();
    const T lower = std::max(m_Minimum, range->m_Minimum);
    const T upper = std::min(m_Maximum, range->m_Maximum);
    if (lower <= upper)
        return std::make_unique<FloatingPointRange>(lower, upper);
    return invalidRange();
}

template <class T>
std::string FloatingPointRange<T>::toString() const
{
    return toString([](T bound) {
        std::ostringstream text;
        text << bound;
        return text.str();
    });
}

template <class T>
std::string FloatingPointRange<T>::toString(std::string (*number)(T)) const
{
    constexpr T infinity = std::numeric_limits<T>::infinity();
    const T positiveMinimum = std::numeric_limits<T>::denorm_min();
    std::string text = m_Minimum == -infinity || m_Minimum == positiveMinimum ? "(" : "[";
    if (m_Minimum == -infinity)
        text += "-\u221e";
    else if (m_Minimum == positiveMinimum)
        text += "0";
    else
        text += number(m_Minimum);
    text += ", ";
    if (m_Maximum == infinity)
        text += "\u221e";
    else
        text += number(m_Maximum);
    text += m_Maximum == infinity ? ")" : "]";
    return text;
}

template <class T>
bool FloatingPointRange<T>::isValid() const
{
    return m_Maximum >= m_Minimum;
}

template <class T>
std::unique_ptr<RangeInterface> FloatingPointRange<T>::clone() const
{
    return std::make_unique<FloatingPointRange>(m_Minimum, m_Maximum);
}

template <class T>
bool FloatingPointRange<T>::operator==(const RangeInterface& other) const
{
    const auto* range = dynamic_cast<const FloatingPointRange*>(&other);
    return range != nullptr && m_Minimum == range->m_Minimum && m_Maximum == range->m_Maximum;
}

template class FloatingPointRange<double>;

} // namespace Merix::Core::Properties
