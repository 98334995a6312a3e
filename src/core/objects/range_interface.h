#pragma once

#include "core/utility/host_build_check.h"

#include <memory>
#include <string>

class QVariant;

namespace Merix::Core::Properties {

/// The value range of a numeric property.
class RangeInterface
{
public:
    virtual ~RangeInterface();
    virtual bool isInside(const QVariant& value) const = 0;
    /// A new range; ranges that do not overlap, or of different kinds, give an invalid range.
    virtual std::unique_ptr<RangeInterface> intersect(const RangeInterface& other) const = 0;
    /// UTF-8.
    virtual std::string toString() const = 0;
    virtual bool isValid() const = 0;
    virtual std::unique_ptr<RangeInterface> clone() const = 0;
    virtual bool operator==(const RangeInterface& other) const = 0;
};

} // namespace Merix::Core::Properties
