#include "core/units/quantity_wrapper.h"

#include "core/utility/error_reporting.h"

#include <sstream>
#include <stdexcept>

namespace Merix::Core {

namespace {

void writeValue(std::ostream& stream, double value)
{
    stream << value;
}

void writeValue(std::ostream& stream, const Math::vec3d& value)
{
    stream << '(' << value[0] << ", " << value[1] << ", " << value[2] << ')';
}

} // namespace

QuantityWrapper::Wrapper::~Wrapper() = default;

template <class Q>
QuantityWrapper::WrapperImpl<Q>::WrapperImpl(const Q& quantity)
    : m_quantity(quantity)
{ }

template <class Q>
std::string QuantityWrapper::WrapperImpl<Q>::toString(Units::TextualRepresentation representation) const
{
    std::ostringstream text;
    writeValue(text, m_quantity.value());
    return Units::Formatter::format(representation, text.str(), m_quantity.unit());
}

template <class Q>
std::unique_ptr<const QuantityWrapper::Wrapper> QuantityWrapper::WrapperImpl<Q>::convertTo(
    const Units::Unit& target) const
{
    return std::make_unique<const WrapperImpl>(m_quantity.convertTo(target));
}

template <class Q>
std::unique_ptr<const QuantityWrapper::Wrapper> QuantityWrapper::WrapperImpl<Q>::clone() const
{
    return std::make_unique<const WrapperImpl>(m_quantity);
}

template class QuantityWrapper::WrapperImpl<ScalarQuantity>;
template class QuantityWrapper::WrapperImpl<Vec3dQuantity>;

QuantityWrapper::QuantityWrapper(std::unique_ptr<const Wrapper> wrapper)
    : m_wrapper(std::move(wrapper))
{ }

QuantityWrapper::QuantityWrapper(const QuantityWrapper& other)
    : m_wrapper(other.m_wrapper ? other.m_wrapper->clone() : nullptr)
{ }

QuantityWrapper::~QuantityWrapper() = default;

std::string QuantityWrapper::toString(Units::TextualRepresentation representation) const
{
    return checkedWrapper().toString(representation);
}

const Units::Unit& QuantityWrapper::unit() const
{
    return checkedWrapper().unit();
}

QuantityWrapper QuantityWrapper::convertTo(const Units::Unit& target) const
{
    return QuantityWrapper(checkedWrapper().convertTo(target));
}

const QuantityWrapper::Wrapper& QuantityWrapper::checkedWrapper() const
{
    if (!m_wrapper)
        throwCritical<std::logic_error>("The quantity wrapper holds no quantity.");
    return *m_wrapper;
}

} // namespace Merix::Core
