#include "core/scene/scene.h"

#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/particle_world_state.h"
#include "core/units/units_manager.h"
#include "core/utility/error_reporting.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace Merix::Core {

Scene::Scene()
    : m_unitsManager(std::make_unique<UnitsManager>(this))
    , m_ThreadInformation(this)
    , m_particleWorldState(std::make_unique<ParticleWorldState>())
    , m_serializer(std::make_unique<SceneSerializer>())
{
    setIndividualNrOfThreads(false);
    setThreads(ParallelUtils::CpuTopology::Instance()->validateNumThreads(std::numeric_limits<int>::max()));
    resetDefaultValue(QStringLiteral("threads"));
    // Automatic: direct when the settings emit on this scene's thread, queued otherwise.
    connect(ExecutableSettings::Instance(), &ExecutableSettings::threadsChanged, this,
        [this] { m_ThreadInformation.updateNumThreads(); });
}

Scene::~Scene()
{
    m_beingDestroyed = true;
}

// Each unit property reads the default unit of its category.
#define MERIX_SCENE_UNIT_PROPERTY(PROPERTY, CATEGORY)                                                                  \
    Units::Unit Scene::PROPERTY() const                                                                                \
    {                                                                                                                  \
        return m_unitsManager->queryDefaultUnit(CATEGORY);                                                             \
    }
MERIX_SCENE_UNIT_PROPERTY(accelerationUnit, "acceleration")
MERIX_SCENE_UNIT_PROPERTY(angleUnit, "angle")
MERIX_SCENE_UNIT_PROPERTY(angularVelocityUnit, "angular_velocity")
MERIX_SCENE_UNIT_PROPERTY(areaUnit, "area")
MERIX_SCENE_UNIT_PROPERTY(damperRateUnit, "damper_rate")
MERIX_SCENE_UNIT_PROPERTY(densityUnit, "density")
MERIX_SCENE_UNIT_PROPERTY(dynamicViscosityUnit, "dynamic_viscosity")
MERIX_SCENE_UNIT_PROPERTY(energyUnit, "energy")
MERIX_SCENE_UNIT_PROPERTY(forceUnit, "force")
MERIX_SCENE_UNIT_PROPERTY(frequencyUnit, "frequency")
MERIX_SCENE_UNIT_PROPERTY(heatCapacityUnit, "isobaric_mass_heat_capacity")
MERIX_SCENE_UNIT_PROPERTY(heatFluxUnit, "heat_flux")
MERIX_SCENE_UNIT_PROPERTY(heatTransferCoefficientUnit, "heat_transfer_coefficient")
MERIX_SCENE_UNIT_PROPERTY(lengthUnit, "length")
MERIX_SCENE_UNIT_PROPERTY(massUnit, "mass")
MERIX_SCENE_UNIT_PROPERTY(memoryUnit, "data")
MERIX_SCENE_UNIT_PROPERTY(momentumUnit, "momentum")
MERIX_SCENE_UNIT_PROPERTY(momentOfInertiaUnit, "moment_of_inertia")
MERIX_SCENE_UNIT_PROPERTY(precipitationRateUnit, "precipitation_rate")
MERIX_SCENE_UNIT_PROPERTY(pressureUnit, "pressure")
MERIX_SCENE_UNIT_PROPERTY(surfaceTensionUnit, "surface_tension")
MERIX_SCENE_UNIT_PROPERTY(temperatureUnit, "temperature")
MERIX_SCENE_UNIT_PROPERTY(thermalConductivityUnit, "thermal_conductivity")
MERIX_SCENE_UNIT_PROPERTY(torqueUnit, "torque")
MERIX_SCENE_UNIT_PROPERTY(timeUnit, "time")
MERIX_SCENE_UNIT_PROPERTY(velocityUnit, "velocity")
MERIX_SCENE_UNIT_PROPERTY(volumeUnit, "volume")
MERIX_SCENE_UNIT_PROPERTY(volumeFlowRateUnit, "volume_flow_rate")
#undef MERIX_SCENE_UNIT_PROPERTY

void Scene::setDefaultUnit(const Units::Unit& unit)
{
    m_unitsManager->setDefaultUnit(unit);
}

void Scene::addProperties()
{
    m_unitsManager->addProperties();
    Node::addProperties();
}

void Scene::addPropertyGroups()
{
    Node::addPropertyGroups();
    m_unitsManager->addPropertyGroups();
}

void Scene::setIndividualNrOfThreads(bool individual)
{
    m_IndividualNrOfThreads = individual;
    setShowInPropertyEditor("threads", individual);
    m_ThreadInformation.updateNumThreads();
}

void Scene::setThreads(int threads)
{
    m_Threads = ParallelUtils::CpuTopology::Instance()->validateNumThreads(threads);
    m_ThreadInformation.updateNumThreads();
}

void Scene::addNode(Node* node)
{
    const auto [position, added] = m_Nodes.try_emplace(node->uniqueID(), node);
    if (!added && position->second != node)
        throwCritical<std::invalid_argument>(
            "A node with unique id " + std::to_string(node->uniqueID()) + " is already in the scene");
}

Node* Scene::retrieveObject(const QString& name) const
{
    for (const auto& [uniqueId, node] : m_Nodes)
        if (node->objectName() == name)
            return node;
    return nullptr;
}

Node* Scene::findNode(uint32_t uniqueId) const
{
    const auto found = m_Nodes.find(uniqueId);
    return found == m_Nodes.end() ? nullptr : found->second;
}

void Scene::removeNode(Node* node)
{
    const auto position = m_Nodes.find(node->uniqueID());
    if (position != m_Nodes.end() && position->second == node)
        m_Nodes.erase(position);
}

} // namespace Merix::Core
