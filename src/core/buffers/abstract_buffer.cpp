#include "core/buffers/buffer_set.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

BufferSet::AbstractBuffer::AbstractBuffer(const std::string& name, bool enabled)
    : m_name(name)
    , m_enabled(enabled)
    , m_unit(Units::Unit::dimensionless())
{ }

BufferSet::AbstractBuffer::~AbstractBuffer() = default;

void BufferSet::AbstractBuffer::throwNotImplemented(const char* operation)
{
    throwCritical<std::logic_error>(std::string("Buffer operation ") + operation + " is not implemented!");
}

} // namespace Merix::Core
