#pragma once

#include "core/utility/host_build_check.h"

// The two failures of every buffer stream reader (typed columns, list columns, the set reader): a stream that ends
// inside the data it announced, and one whose content no writer produces. Both go out as a critical message and a
// std::runtime_error with the same text.

#include <exception>
#include <stdexcept>

namespace Merix::Core::BufferStream {

inline constexpr const char* kEndedUnexpectedly = "Buffer stream ended unexpectedly!";
inline constexpr const char* kDamaged = "Buffer stream is damaged!";

/// Critical message and std::runtime_error "Buffer stream ended unexpectedly!".
[[noreturn]] void throwEndedUnexpectedly();
/// Critical message and std::runtime_error "Buffer stream is damaged!".
[[noreturn]] void throwDamaged();

/// One of the two failures raised on a thread that must not log (a reader thread beside the caller's): the caller
/// reports it through rethrowReadFailure() once it has the exception back on its own thread.
class ReadFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Rethrows `failure`: a ReadFailure as its critical message and a std::runtime_error of the same text, any other
/// exception unchanged.
[[noreturn]] void rethrowReadFailure(const std::exception_ptr& failure);

} // namespace Merix::Core::BufferStream
