#include "core/meshing/mesh_constructor.h"

#include "core/context/render_manager_interface.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/material.h"
#include "core/objects/quantity_info.h"
#include "core/units/unit.h"

#include <exception>

namespace Merix::Core {

MeshConstructor::MeshConstructor(PluginFactory* factory)
    : m_particlesSlot(this, this)
    , m_materialSlot(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_particlesSlot);
    addBuiltInSlot(&m_materialSlot);
}

MeshConstructor::~MeshConstructor() = default;

Material* MeshConstructor::getMaterial() const
{
    Material* material = nullptr;
    m_materialSlot.forEachConnectedObject([&material](Material* peer) {
        if (!material)
            material = peer;
    });
    return material;
}

void MeshConstructor::setOpacity(double opacity)
{
    m_opacity = opacity;
}

void MeshConstructor::setMeshPrefix(const QString& val)
{
    m_meshPrefix = val;
}

void MeshConstructor::addProperties()
{
    addProperty(QStringLiteral("meshPrefix"), QStringLiteral("mesh prefix"), QStringLiteral("General"),
        QStringLiteral("General prefix of the mesh files, e.g., geo_ for geo_000001.obj."), false);
    PropertyMetaInfo* info = addProperty(QStringLiteral("opacity"), QStringLiteral("opacity"),
        QStringLiteral("Appearance"), QStringLiteral("Sets the opacity of the object."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::UnitInterval));
    Spatial::addProperties();
}

bool MeshConstructor::initInstance(Constants::InitMode mode)
{
    const bool initialized = Spatial::initInstance(mode);
    if (!initialized || m_materialSlot.size() > 0)
        return initialized;
    // Spatial::initInstance succeeds only in a scene. A scene without the default material leaves the mesh
    // without one.
    RenderManagerInterface* render = sceneContext()->renderManagerInterface();
    Material* material = render ? render->getMaterialFromName(QStringLiteral("DefaultMaterial")) : nullptr;
    if (material) {
        try {
            ConnectionSlotInterface::connect(&material->materialOutputSlot(), &m_materialSlot);
        } catch (const std::exception&) {
            // Reported by the connection; initialisation goes on without a material.
        }
    }
    return initialized;
}

void MeshConstructor::cleanInMemoryData(bool clearStatistics)
{
    Spatial::cleanInMemoryData(clearStatistics);
    m_mesh.resize(0, 0);
}

Utility::MemoryConsumption MeshConstructor::memoryConsumption() const
{
    Utility::MemoryConsumption consumption = Object::memoryConsumption();
    consumption.addSubConsumer(QStringLiteral("Mesh"), m_mesh.memoryConsumption());
    return consumption;
}

bool MeshConstructor::isVisible() const
{
    return renderMode() != RenderMode::invisible && m_opacity > 0.0;
}

void MeshConstructor::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    drawables.push_back(&m_mesh);
}

} // namespace Merix::Core
