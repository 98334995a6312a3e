#pragma once

#include "core/utility/host_build_check.h"

#include <functional>
#include <utility>

namespace Merix::Core {

/// Runs a function when it goes out of scope, on every way out that unwinds normally or by an exception. Moving
/// hands the function over, so a guard can be returned and kept in a list; a std::vector of guards runs them in
/// list order when it is destroyed.
class Defer
{
public:
    Defer() = default;
    explicit Defer(std::function<void()> function)
        : m_function(std::move(function))
    { }
    Defer(Defer&& other) noexcept
        : m_function(std::exchange(other.m_function, nullptr))
    { }
    Defer& operator=(Defer&& other) noexcept
    {
        if (this != &other) {
            run();
            m_function = std::exchange(other.m_function, nullptr);
        }
        return *this;
    }
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;
    ~Defer() { run(); }

    /// Drops the function without running it.
    void dismiss() { m_function = nullptr; }

private:
    void run() noexcept
    {
        if (auto function = std::exchange(m_function, nullptr))
            function();
    }

    std::function<void()> m_function;
};

} // namespace Merix::Core
