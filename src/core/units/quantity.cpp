#include "core/units/quantity.h"

namespace Merix::Core {

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V>::QuantityImpl(const T& value, const Units::Unit& unit)
    : m_value(value)
    , m_unit(unit)
{ }

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V> QuantityImpl<N, T, V>::convertTo(const Units::Unit& target) const
{
    V components(m_value);
    for (int i = 0; i < int(N); ++i) {
        using Component = std::remove_cvref_t<decltype(components[i])>;
        components[i] = Component(m_unit.convertTo(target, double(components[i])));
    }
    if constexpr (N == 1)
        return QuantityImpl(components[0], target);
    else
        return QuantityImpl(components, target);
}

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V> QuantityImpl<N, T, V>::convertToBase() const
{
    return convertTo(m_unit.category().baseUnit());
}

// The constructors from a property's record are defined with the records, in core/objects/property_quantity.cpp.
template class QuantityImpl<1, double, Math::vec<1, double>>;
template class QuantityImpl<3, Math::vec<3, double>, Math::vec<3, double>>;
template class QuantityImpl<3, Math::vec<3, float>, Math::vec<3, float>>;

} // namespace Merix::Core
