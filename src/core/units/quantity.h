#pragma once

#include "core/units/unit.h"
#include "core/utility/math/vec.h"

#include <cstddef>

namespace Merix::Core {

class PropertyMetaInfo;
namespace Properties {
class QuantityInfo;
} // namespace Properties

/// A value of N components of type T (seen as the vector V) with its unit. Components convert in double
/// precision.
template <std::size_t N, class T, class V>
class QuantityImpl
{
public:
    QuantityImpl(const T& value, const Units::Unit& unit);
    /// With the description's unit when the property has a quantity, else dimensionless.
    QuantityImpl(const T& value, const Properties::QuantityInfo& info);
    QuantityImpl(const T& value, const PropertyMetaInfo& info);

    T value() const { return m_value; }
    const Units::Unit& unit() const { return m_unit; }

    /// Every component converted into `target`; fails as Unit::convertTo does.
    QuantityImpl convertTo(const Units::Unit& target) const;
    /// Converted into the base unit of the unit's category.
    QuantityImpl convertToBase() const;

private:
    T m_value;
    Units::Unit m_unit;
};

using ScalarQuantity = QuantityImpl<1, double, Math::vec<1, double>>;
using Vec3dQuantity = QuantityImpl<3, Math::vec<3, double>, Math::vec<3, double>>;
using Vec3fQuantity = QuantityImpl<3, Math::vec<3, float>, Math::vec<3, float>>;

extern template class QuantityImpl<1, double, Math::vec<1, double>>;
extern template class QuantityImpl<3, Math::vec<3, double>, Math::vec<3, double>>;
extern template class QuantityImpl<3, Math::vec<3, float>, Math::vec<3, float>>;

} // namespace Merix::Core
