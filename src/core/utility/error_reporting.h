#pragma once

#include "core/utility/host_build_check.h"

#include <string>
#include <string_view>

namespace Merix::Core {

/// Issues `text` unchanged as a critical message on Qt's message channel (the session log receives it).
void logCritical(std::string_view text);

/// The engine's error style: the text goes out as a critical message first, then an exception of
/// type E carrying the same text is thrown.
template <class E>
[[noreturn]] void throwCritical(const std::string& text)
{
    logCritical(text);
    throw E(text);
}

/// The system's text for an errno value ("Read-only file system", "No space left on device").
std::string systemReason(int errorNumber);

/// Reports a failed soft assertion at info level as the debug-stream items "assertion failed: ",
/// the expression, " in ", the source path (relative to the tree, without extension), ", line ",
/// the line number and ".". Execution continues.
void reportSoftAssertion(const char* expression, const char* file, int line);

/// The source path as the soft assertion prints it: from the tree's top-level folder ("src/...",
/// "tests/...") on, without the file extension.
std::string treeRelativeSourcePath(std::string_view file);

} // namespace Merix::Core

/// Soft assertion: checks `condition`, logs a failure at info level and goes on.
#define MERIX_SOFT_ASSERT(condition)                                                    \
    do {                                                                                \
        if (!(condition))                                                               \
            ::Merix::Core::reportSoftAssertion(#condition, __FILE__, __LINE__);         \
    } while (false)
