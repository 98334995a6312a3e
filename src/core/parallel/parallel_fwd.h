#pragma once

#include "core/utility/host_build_check.h"

// Names of the parallel runtime for headers that only pass them on.

namespace ParallelUtils {

class AbstractPerThreadOperation;
class PerThreadOperationWithoutLocalData;
template <class T>
class PerThreadOperation;
class AbstractQueue;
struct NoThreadLocalData;
struct ScheduleHints;
template <class Tag, class LocalDataCreator>
class OpList;
class CpuTopology;

} // namespace ParallelUtils

namespace Merix::Core {

class ExecutableSettings;
class ThreadInformation;

} // namespace Merix::Core
