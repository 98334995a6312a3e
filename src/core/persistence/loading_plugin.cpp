#include "core/persistence/loading_plugin.h"

#include "core/persistence/legacy_property_converter.h"

// The upgrade steps of older files live in the legacy_*.cpp files beside this one, one per step.

namespace Merix::Core {

LoadingPlugin::LoadingPlugin() = default;

LoadingPlugin::~LoadingPlugin() = default;

void LoadingPlugin::reset()
{
    m_scene = nullptr;
    m_parsedVersion.reset();
}

void LoadingPlugin::setParsedVersion(const Version& version)
{
    m_parsedVersion = version;
    m_legacyPropertyConverter = std::make_unique<LegacyPropertyConverter>(version);
}

const LegacyCarSuspensionModelSettings* LoadingPlugin::legacyCarSuspensionSettings(
    const CarSuspensionModel* model) const
{
    for (const std::unique_ptr<LegacyCarSuspensionModelSettings>& record : m_legacyCarSuspensionSettings)
        if (record->model == model)
            return record.get();
    return nullptr;
}

LegacyCarSuspensionModelSettings& LoadingPlugin::ensureLegacyCarSuspensionSettings(CarSuspensionModel* model)
{
    for (const std::unique_ptr<LegacyCarSuspensionModelSettings>& record : m_legacyCarSuspensionSettings)
        if (record->model == model)
            return *record;
    auto record = std::make_unique<LegacyCarSuspensionModelSettings>();
    record->model = model;
    return *m_legacyCarSuspensionSettings.emplace_back(std::move(record));
}

void LoadingPlugin::dropLegacyRecords()
{
    m_legacyLookAts.clear();
    m_removedProperties.clear();
    m_legacyWettingSensorConnections.clear();
    m_legacyViscosityModels.clear();
    m_legacyCarSuspensionSettings.clear();
}

} // namespace Merix::Core
