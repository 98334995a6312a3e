#pragma once

#include "core/scene/range_interface.h"

namespace Merix::Core::Properties {

/// An inclusive range of floating-point values; the one range kind of the engine.
template <class T>
class FloatingPointRange : public RangeInterface
{
public:
    FloatingPointRange(T minimum, T maximum);

    T minimum() const { return m_Minimum; }
    T maximum() const { return m_Maximum; }

    std::unique_ptr<RangeInterface> clone() const override;

private:
    T m_Minimum;
    T m_Maximum;
};

extern template class FloatingPointRange<double>;

} // namespace Merix::Core::Properties
