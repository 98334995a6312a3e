// Conversions of older scene files that change objects directly: defaults set before an object's stored values
// are read, the scene's old up axis, and the passes that run once every object of the file is in the scene
// (camera look-at points, wetting sensors with several solids, removed viscosity models, cohesion scaling,
// thermodynamics and snow defaults).

#include "core/objects/connection_slot_interface.h"
#include "core/persistence/loading_plugin.h"
#include "core/rendering/camera.h"
#include "core/scene/scene.h"
#include "core/sensors/mesh_sensor.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"

#include <QtCore/QDebug>

#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

constexpr double kWaterRestDensity = 998.2071;
constexpr double kRestDensityTolerance = 2.220446049250313e-15;

/// Calls `visit` with every object of class T in the scene, in ascending unique-id order.
template <class T, class F>
void forEachInScene(const Scene& scene, F&& visit)
{
    for (const auto& [uid, node] : scene.nodes())
        if (auto* object = dynamic_cast<T*>(node))
            visit(object);
}

} // namespace

void LoadingPlugin::correctDefaultValueForNewProperties_BeforeParsing(Object* object) const
{
    if (auto* liquid = dynamic_cast<SphLiquidSolver*>(object)) {
        auto* merix = dynamic_cast<MerixSolver*>(liquid);
        if (!merix || !(m_parsedVersion < Version(4, 0, 0)))
            return;
        merix->setNoBoundaryGap(false);
        merix->setFrictionDistanceCorrection(false);
        merix->setUseLegacyViscosityValues(true);
        merix->enableDisableProperties();
        merix->setDynamicBulkViscosity(0.0);
        merix->setCohesionModel(SphLiquidSolver::CohesionModel::MerixCohesion);
        merix->setCohesion(1.0);
        merix->setAdhesion(1.0);
        return;
    }
    if (auto* rigid = dynamic_cast<SphRigid*>(object))
        if (m_parsedVersion < Version(4, 0, 0, QStringLiteral("beta1")))
            rigid->setAllowLazySampling(false);
}

void LoadingPlugin::passOldUpAxisToScene(const QVariant& value, Scene* scene) const
{
    if (!value.isValid())
        return;
    switch (value.toInt()) {
    case 0:
        scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
        break;
    case 1:
        scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Z);
        break;
    default:
        qWarning() << "Found old property 'cameraUpAxis' but it was neither AXIS_Y nor AXIS_Z.";
        break;
    }
}

void LoadingPlugin::applyLegacyLookats(const Math::vec3d& upVector)
{
    for (const auto& [camera, stored] : m_legacyLookAts) {
        Math::vec3d point = stored;
        // The point was stored in the frame of the camera's transform parent.
        ConnectionSlotInterface& parentSlot = camera->transformInputSlot();
        if (parentSlot.size() > 0)
            if (auto* parent = dynamic_cast<Spatial*>(parentSlot.getConnection(0)->getNode())) {
                parent->updateWorldTransform();
                point = parent->globalOrientation().rotatedVector(point) + parent->globalPosition();
            }
        camera->setGlobalLookAt(point, upVector);
    }
    m_legacyLookAts.clear();
}

void LoadingPlugin::applyLegacyWettingSensors()
{
    for (const auto& [sensor, rigid] : m_legacyWettingSensorConnections) {
        auto* copy = dynamic_cast<MeshSensor*>(m_scene->duplicateObject(sensor, sensor->objectName()));
        if (!copy)
            continue;
        ConnectionSlotInterface& copySlot = copy->rigidSlot();
        if (copySlot.size() > 0)
            ConnectionSlotInterface::disconnect(copySlot.getConnection(0), &copySlot);
        ConnectionSlotInterface::connect(&rigid->triangleMeshOutputSlot(), &copySlot);
    }
    if (!m_legacyWettingSensorConnections.empty())
        qInfo() << "Added additional wetting sensors because multiple rigids per sensor are not supported anymore.";
    m_legacyWettingSensorConnections.clear();
}

void LoadingPlugin::applyLegacyViscosityConversion()
{
    const bool frictionFromViscosity = m_parsedVersion < Version(3, 3, 0, QStringLiteral("beta1"));
    for (const auto& [liquid, oldModel] : m_legacyViscosityModels) {
        if (!liquid)
            continue;
        liquid->convertViscosityValues(oldModel);
        if (frictionFromViscosity) {
            liquid->setProperty("shearFriction", liquid->dynamicShearViscosity());
            liquid->setProperty("bulkFriction", liquid->dynamicBulkViscosity());
        }
    }
}

void LoadingPlugin::applyCohesionConversion()
{
    if (!(m_parsedVersion < Version(4, 2, 0, QStringLiteral("alpha2"))))
        return;
    forEachInScene<SphLiquidSolver>(*m_scene, [](SphLiquidSolver* liquid) {
        if (liquid->cohesionModel() != SphLiquidSolver::CohesionModel::PotentialForce)
            return;
        const double density = liquid->restDensity();
        if (std::abs(kWaterRestDensity - density) < kRestDensityTolerance)
            return;
        // The potential force used to be scaled for water; other liquids keep their behaviour by their density.
        const double factor = density / kWaterRestDensity;
        liquid->setCohesion(liquid->cohesion() * factor);
        liquid->setAdhesion(liquid->adhesion() * factor);
        liquid->setProperty("boundaryAdhesionFactor", liquid->boundaryAdhesionFactor() * factor);
        qInfo() << liquid->objectName()
                << ": Adapted cohesion to maintain same simulation behavior as in previous versions (< 4.2.0).";
    });
}

void LoadingPlugin::correctThermodynamicsDefaults()
{
    if (!(m_parsedVersion < Version(3, 3, 0, QStringLiteral("beta3"))))
        return;
    forEachInScene<SphLiquidSolver>(*m_scene, [](SphLiquidSolver* liquid) {
        ThermoSolverFluid* thermo = liquid->thermoSolverFluid();
        if (!thermo || !liquid->thermodynamicsActiveWithinTimeRange(0.0, std::numeric_limits<double>::max()))
            return;
        thermo->setAverageConductivity(false);
        thermo->setDistanceCorrectionThermo(false);
    });
}

void LoadingPlugin::forceNewSnowDefaults()
{
    if (!(m_parsedVersion < Version(4, 0, 0, QStringLiteral("beta5"))))
        return;
    forEachInScene<SnowSolver>(*m_scene, [](SnowSolver* snow) {
        snow->setPredefinedStuckValues();
        snow->setProperty("minDensityClampValue", 0.0);
        snow->setProperty("minFluidMaxDensityCoefficient", 99999.0);
        snow->setElasticSolverType(SnowSolver::Bicgstab);
        snow->setProperty("clampBoundaryPressure", false);
        snow->setCfl(1.0);
        snow->setProperty("useSphForPlasticDet", true);
        snow->setProperty("boundaryOnlyVolume", true);
    });
}

} // namespace Merix::Core
