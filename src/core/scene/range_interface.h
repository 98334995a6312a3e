#pragma once

#include <memory>

namespace Merix::Core::Properties {

/// The value range of a numeric property. Least form: the property system adds membership,
/// intersection, validity and the text form.
class RangeInterface
{
public:
    virtual ~RangeInterface();
    virtual std::unique_ptr<RangeInterface> clone() const = 0;
};

} // namespace Merix::Core::Properties
