#include "core/objects/quantity_info.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>
#include <utility>

namespace Merix::Core::Properties {

QuantityInfo::QuantityInfo() = default;

QuantityInfo::QuantityInfo(const Units::Unit& unit, const FloatingPointRange<double>& range)
    : m_Unit(unit)
    , m_Range(range.clone())
{ }

QuantityInfo::QuantityInfo(const QuantityInfo& other)
    : m_Unit(other.m_Unit)
    , m_Range(other.m_Range ? other.m_Range->clone() : nullptr)
{ }

QuantityInfo& QuantityInfo::operator=(QuantityInfo other)
{
    m_Unit = other.m_Unit;
    std::swap(m_Range, other.m_Range);
    return *this;
}

QuantityInfo::~QuantityInfo() = default;

const RangeInterface& QuantityInfo::range() const
{
    if (!m_Range)
        throwCritical<std::runtime_error>("Quantity range has not been initialized.");
    return *m_Range;
}

bool QuantityInfo::operator==(const QuantityInfo& other) const
{
    if (m_Unit != other.m_Unit)
        return false;
    if (!m_Range || !other.m_Range)
        return !m_Range && !other.m_Range;
    return *m_Range == *other.m_Range;
}

} // namespace Merix::Core::Properties
