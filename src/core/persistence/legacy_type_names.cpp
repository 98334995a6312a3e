// Object types of older scene files: the names of renamed, merged and split types, and the settings an area
// source needs to behave like the source type it replaced.

#include "core/persistence/loading_plugin.h"
#include "core/sources/area_source.h"

#include <optional>

namespace Merix::Core {

namespace {

struct TypeRename
{
    const char* oldName;
    const char* newName;
};

constexpr TypeRename kTypeRenames[] = {
    { "Mesh sensor", "Wetting sensor" },
    { "Dual Contouring Mesher", "Merix Mesher" },
    { "IISPH solver", "Merix Solver" },
    { "Heat flux sensor", "Thermal sensor" },
    { "Seed point", "Point" },
    { "Box sink", "Box domain" },
    { "Cylinder sink", "Cylindrical domain" },
    { "Velocity particle killer", "Maximum velocity condition" },
    { "Block source", "Volume Source" },
    { "Clipping plane", "Clipping object" },
    { "Phong material", "Surface material" },
    { "Texture material", "Textured surface material" },
    { "Water material", "Volumetric material" },
    { "Square source", "Area source" },
    { "Circle source", "Area source" },
    { "Flat jet source", "Area source" },
    { "Rain source", "Area source" },
    { "Rigid Volume", "Solid Volume Solver" },
    { "Rigid Volume Solver", "Solid Volume Solver" },
    { "Air Flow Visualizer", "Vector field visualizer" },
    { "Rigid Volume Source", "Solid Volume Source" },
};

/// The shape and emission kind an old source type implied for the area source made in its place.
struct SourceTypeDefaults
{
    const char* oldName;
    AreaSource::AreaType areaType;
    std::optional<AreaSource::EmitType> emitType;
};

constexpr SourceTypeDefaults kSourceTypeDefaults[] = {
    { "Circle source", AreaSource::Circle, std::nullopt },
    { "Square source", AreaSource::Rectangle, std::nullopt },
    { "Flat jet source", AreaSource::FlatJet, std::nullopt },
    { "Rain source", AreaSource::Rectangle, AreaSource::Rain },
};

} // namespace

QString LoadingPlugin::mapOldPluginTypeToNew(const QString& typeName)
{
    for (const TypeRename& rename : kTypeRenames)
        if (typeName == QLatin1String(rename.oldName))
            return QString::fromLatin1(rename.newName);
    return typeName;
}

void LoadingPlugin::correctDefaultValueForRenamedType(
    Object* object, const QString& oldTypeName, const QString& /*newTypeName*/) const
{
    auto* source = dynamic_cast<AreaSource*>(object);
    if (!source)
        return;
    for (const SourceTypeDefaults& defaults : kSourceTypeDefaults) {
        if (oldTypeName != QLatin1String(defaults.oldName))
            continue;
        // Stored without the property's notification; the file's own "areaType" and "emitType" come later.
        source->storeAreaType(defaults.areaType);
        source->onAreaImplementationChanged();
        source->resetMaxSpeed();
        if (defaults.emitType)
            source->setEmitType(*defaults.emitType);
        return;
    }
}

} // namespace Merix::Core
