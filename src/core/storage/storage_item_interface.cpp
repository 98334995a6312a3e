#include "core/storage/storage_item_interface.h"

namespace Merix::Core::Storage {

QString asString(const std::pair<Category, Location>& kind)
{
    QString text;
    switch (kind.first) {
    case Category::Resources:
        text = QStringLiteral("Resources");
        break;
    case Category::SimulationData:
        text = QStringLiteral("Simulation Data");
        break;
    case Category::Results:
        text = QStringLiteral("Results");
        break;
    case Category::Statistics:
        text = QStringLiteral("Statistics");
        break;
    default:
        text = QStringLiteral("Other");
        break;
    }
    return kind.second == Location::External ? QStringLiteral("External ") + text : text;
}

StorageItemInterface::~StorageItemInterface() = default;

void StorageItemInterface::saveAsRequest(SaveAsRequestData&) { }

void StorageItemInterface::prepareSaveAs(SaveAsRequestData&) { }

} // namespace Merix::Core::Storage
