// The quantities' constructors from a property's record: the value with the unit of the property's quantity.

#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/quantity.h"

namespace Merix::Core {

namespace {

const Units::Unit& unitOf(const Properties::QuantityInfo& info)
{
    static const Units::Unit dimensionless;
    return info.isInitialized() ? info.unit() : dimensionless;
}

} // namespace

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V>::QuantityImpl(const T& value, const Properties::QuantityInfo& info)
    : QuantityImpl(value, unitOf(info))
{ }

template <std::size_t N, class T, class V>
QuantityImpl<N, T, V>::QuantityImpl(const T& value, const PropertyMetaInfo& info)
    : QuantityImpl(value, info.m_QuantityInfo)
{ }

template QuantityImpl<1, double, Math::vec<1, double>>::QuantityImpl(const double&, const Properties::QuantityInfo&);
template QuantityImpl<1, double, Math::vec<1, double>>::QuantityImpl(const double&, const PropertyMetaInfo&);
template QuantityImpl<3, Math::vec<3, double>, Math::vec<3, double>>::QuantityImpl(
    const Math::vec<3, double>&, const Properties::QuantityInfo&);
template QuantityImpl<3, Math::vec<3, double>, Math::vec<3, double>>::QuantityImpl(
    const Math::vec<3, double>&, const PropertyMetaInfo&);
template QuantityImpl<3, Math::vec<3, float>, Math::vec<3, float>>::QuantityImpl(
    const Math::vec<3, float>&, const Properties::QuantityInfo&);
template QuantityImpl<3, Math::vec<3, float>, Math::vec<3, float>>::QuantityImpl(
    const Math::vec<3, float>&, const PropertyMetaInfo&);

} // namespace Merix::Core
