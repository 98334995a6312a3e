#pragma once

#include "core/objects/range_interface.h"

namespace Merix::Core::Properties {

/// Predefined ranges; the numbers are stored by callers and fixed.
enum class RangeType : int {
    Unbounded = 0,
    NonNegative = 1,
    /// From the smallest positive subnormal double.
    Positive = 2,
    UnitInterval = 3,
    Percent = 4,
    /// Degrees Celsius.
    AboveAbsoluteZero = 5,
    FullAngle = 6,
    HalfAngle = 7,
};

/// An inclusive range of floating-point values; the one range kind of the engine.
template <class T>
class FloatingPointRange : public RangeInterface
{
public:
    FloatingPointRange(T minimum, T maximum);

    T minimum() const { return m_Minimum; }
    T maximum() const { return m_Maximum; }

    /// A type outside the enumeration gives a range of two signalling NaNs, which holds nothing.
    static FloatingPointRange fromType(RangeType type);
    /// From plus to minus infinity: not valid.
    static std::unique_ptr<RangeInterface> invalidRange();

    /// False for a value that does not convert to a number; a failed conversion counts as 0.
    bool isInside(const QVariant& value) const override;
    std::unique_ptr<RangeInterface> intersect(const RangeInterface& other) const override;
    /// "[0, 1]", "(0, ∞)", "(-∞, ∞)": an infinite bound and the smallest positive subnormal are open; the bounds in
    /// a stream's default form (six significant digits: "[1, 1e+06]").
    std::string toString() const override;
    /// toString with the finite bounds in the form `number` gives them ("[1, 1000000]").
    std::string toString(std::string (*number)(T)) const;
    bool isValid() const override;
    std::unique_ptr<RangeInterface> clone() const override;
    /// Bound by bound as numbers, so a NaN range never equals itself.
    bool operator==(const RangeInterface& other) const override;

private:
    T m_Minimum;
    T m_Maximum;
};

extern template class FloatingPointRange<double>;

} // namespace Merix::Core::Properties
