#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <optional>
#include <utility>
#include <vector>

namespace Merix::Core::Utility {

/// A tree of named memory sizes in megabytes (2^20 bytes). Entries are only appended, never merged or
/// sorted; names need not be unique. Copies are deep.
struct MemoryConsumption
{
    std::vector<std::pair<QString, float>> consumers;
    std::vector<std::pair<QString, MemoryConsumption>> subConsumers;

    /// Appends (name, bytes / 2^20), divided in double precision.
    void insertConsumer(const QString& name, unsigned long bytes);
    /// Appends (name, megabytes) unchanged.
    void insertConsumer(const QString& name, float megabytes);
    /// Appends (name, a copy of record).
    void addSubConsumer(const QString& name, const MemoryConsumption& record);

    /// The sub-records' totals in list order, then the own consumers in list order, summed in float.
    float consumptionInMb() const;
};

/// What an object offers to report the memory it holds.
class MemoryReporter
{
public:
    /// The base reports nothing: an empty record that implementations append to.
    virtual MemoryConsumption memoryConsumption() const;

protected:
    // Reporters are never deleted through this interface, so it needs no virtual destructor.
    ~MemoryReporter() = default;
};

/// The bytes the machine can still give (the kernel's estimate of memory available without swapping); empty
/// when it cannot tell.
std::optional<double> availableMemoryBytes();

} // namespace Merix::Core::Utility
