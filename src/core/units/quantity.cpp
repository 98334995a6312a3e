#include "core/units/quantity.h"

#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"

namespace Merix::Core {

namespace {

const Units::Unit& unitOf(const Properties::QuantityInfo& info)
{
    static const Units::Unit dimensionless;
    return info.isInitialized() ? info.unit() : dimensionless;
}

} // namespace

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V>::QuantityImpl(const T& value, const Units::Unit& unit)
    : m_value(value)
    , m_unit(unit)
{ }

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V>::QuantityImpl(const T& value, const Properties::QuantityInfo& info)
    : QuantityImpl(value, unitOf(info))
{ }

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V>::QuantityImpl(const T& value, const PropertyMetaInfo& info)
    : QuantityImpl(value, info.m_QuantityInfo)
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

template class QuantityImpl<1, double, Math::vec<1, double>>;
template class QuantityImpl<3, Math::vec<3, double>, Math::vec<3, double>>;
template class QuantityImpl<3, Math::vec<3, float>, Math::vec<3, float>>;

} // namespace Merix::Core
