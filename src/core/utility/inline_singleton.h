#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// The process-wide instance of T: a function-local static, so it is made on first use
/// (thread-safe one-time construction) and destroyed at process exit.
template <class T>
class InlineSingleton
{
public:
    static T& Instance()
    {
        static T instance;
        return instance;
    }

    InlineSingleton() = delete;
};

} // namespace Merix::Core
