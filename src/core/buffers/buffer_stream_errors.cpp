#include "core/buffers/buffer_stream_errors.h"

#include "core/utility/error_reporting.h"

namespace Merix::Core::BufferStream {

void throwEndedUnexpectedly()
{
    throwCritical<std::runtime_error>(kEndedUnexpectedly);
}

void throwDamaged()
{
    throwCritical<std::runtime_error>(kDamaged);
}

void rethrowReadFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ReadFailure& readFailure) {
        throwCritical<std::runtime_error>(readFailure.what());
    }
}

} // namespace Merix::Core::BufferStream
