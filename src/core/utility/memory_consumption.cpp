#include "core/utility/memory_consumption.h"

#include "core/utility/file_kind.h"

#include <fstream>
#include <string>

namespace Merix::Core::Utility {

void MemoryConsumption::insertConsumer(const QString& name, unsigned long bytes)
{
    consumers.emplace_back(name, static_cast<float>(static_cast<double>(bytes) / (1024.0 * 1024.0)));
}

void MemoryConsumption::insertConsumer(const QString& name, float megabytes)
{
    consumers.emplace_back(name, megabytes);
}

void MemoryConsumption::addSubConsumer(const QString& name, const MemoryConsumption& record)
{
    subConsumers.emplace_back(name, record);
}

float MemoryConsumption::consumptionInMb() const
{
    float total = 0.0f;
    for (const auto& subConsumer : subConsumers)
        total += subConsumer.second.consumptionInMb();
    for (const auto& consumer : consumers)
        total += consumer.second;
    return total;
}

MemoryConsumption MemoryReporter::memoryConsumption() const
{
    return {};
}

std::optional<double> availableMemoryBytes()
{
    std::ifstream info;
    openDataFile(info, QStringLiteral("/proc/meminfo"));
    std::string key;
    double kilobytes = 0.0;
    std::string unit;
    while (info >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:")
            return kilobytes * 1024.0;
    }
    return std::nullopt;
}

} // namespace Merix::Core::Utility
