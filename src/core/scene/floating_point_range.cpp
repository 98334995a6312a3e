#include "core/scene/floating_point_range.h"

namespace Merix::Core::Properties {

template <class T>
FloatingPointRange<T>::FloatingPointRange(T minimum, T maximum)
    : m_Minimum(minimum)
    , m_Maximum(maximum)
{ }

template <class T>
std::unique_ptr<RangeInterface> FloatingPointRange<T>::clone() const
{
    return std::make_unique<FloatingPointRange>(m_Minimum, m_Maximum);
}

template class FloatingPointRange<double>;

} // namespace Merix::Core::Properties
