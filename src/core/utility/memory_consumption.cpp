#include "core/utility/memory_consumption.h"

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

} // namespace Merix::Core::Utility
