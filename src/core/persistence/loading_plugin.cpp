#include "core/persistence/loading_plugin.h"

#include "core/persistence/legacy_property_converter.h"

namespace Merix::Core {

// The upgrade of older files fills these hooks and passes; until then files are read as they stand.

LoadingPlugin::LoadingPlugin() = default;

LoadingPlugin::~LoadingPlugin() = default;

QString LoadingPlugin::mapOldPropertyEnumValueToNew(Object*, const QMetaProperty&, const QString& text)
{
    return text;
}

void LoadingPlugin::correctDefaultValueForNewProperties_BeforeParsing(Object*) const { }

void LoadingPlugin::correctDefaultValueForNewProperties_AfterParsing(Object*) const { }

void LoadingPlugin::correctDefaultValueForRenamedType(Object*, const QString&, const QString&) const { }

void LoadingPlugin::passOldUpAxisToScene(const QVariant&, Scene*) const { }

QString LoadingPlugin::mapOldPluginTypeToNew(const QString& typeName)
{
    return typeName;
}

bool LoadingPlugin::loadRemovedProperty(Object*, const QString&, XMLReaderHelper*)
{
    return false;
}

void LoadingPlugin::correctConnections(Node*, Node*, QString&, QString&) { }

void LoadingPlugin::correctKeyframes(Node*) const { }

void LoadingPlugin::loadSceneFramerate() { }

void LoadingPlugin::applyLegacyLookats(const Math::vec3d&) { }

void LoadingPlugin::applyLegacyRemovalsToObjects() { }

void LoadingPlugin::applyLegacyWettingSensors() { }

void LoadingPlugin::applyLegacyViscosityConversion() { }

void LoadingPlugin::applyCohesionConversion() { }

void LoadingPlugin::correctThermodynamicsDefaults() { }

void LoadingPlugin::forceNewSnowDefaults() { }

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

} // namespace Merix::Core
