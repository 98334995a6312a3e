#pragma once

// A clean observer of a change flag, for tests that check which operations raise it.

#include "core/utility/dirty_flag.h"

#include <memory>

namespace Merix::Test {

/// Adds an observer to `flag` and clears it, so that only later changes mark it.
inline std::shared_ptr<Core::DirtyFlag::Observer> observe(Core::DirtyFlag& flag)
{
    auto observer = std::make_shared<Core::DirtyFlag::Observer>();
    flag.addObserver(observer);
    observer->m_Dirty = false;
    return observer;
}

} // namespace Merix::Test
