// Defaults for properties that older scene files lack: set after an object's stored values were read, so that
// the object behaves as the version that wrote the file made it behave.

#include "core/domains/outflow_domain.h"
#include "core/fields/air_flow.h"
#include "core/keyframes/color_mapper.h"
#include "core/persistence/legacy_rules.h"
#include "core/persistence/loading_plugin.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/surface_material.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/volume_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/area_source.h"
#include "core/sources/volume_source.h"

#include <QtCore/QDebug>

#include <cmath>

namespace Merix::Core {

namespace {

using namespace Legacy;

/// The mid key of a three-key colouring recomputed from its two ends, as the old two-key ramps showed it.
template <class T>
void correctMidRangeColor(T* object)
{
    const auto [color, mid] = LoadingPlugin::computeMidRangeColor(object->minRangeColor(), object->minColoringRange(),
        object->maxRangeColor(), object->maxColoringRange(), object->coloringExponent());
    object->setMidRangeColor(color);
    object->setMidColoringRange(static_cast<double>(mid));
}

/// A correction of one row; the object passed its class test.
using Correction = void (*)(Object* object);

struct DefaultRow
{
    Gate gate;
    ClassTest classTest;
    Correction correct;
};

bool isMerixSolver(const QObject* object)
{
    return isA<MerixSolver>(object);
}

bool isGlassSurfaceMaterial(const QObject* object)
{
    const auto* material = dynamic_cast<const SurfaceMaterial*>(object);
    return material && material->glassReflection();
}

bool isConeAreaSource(const QObject* object)
{
    // With a pipe flow the area reads as a circle whatever is stored.
    const auto* source = dynamic_cast<const AreaSource*>(object);
    return source && source->storedAreaType() == AreaSource::Cone && source->velocityProfile() != AreaSource::PipeFlow;
}

bool isWettingTimeSensorWithFixedRange(const QObject* object)
{
    const auto* sensor = dynamic_cast<const MeshSensor*>(object);
    return sensor && sensor->wettingTimeEnabled() && !sensor->automaticRange();
}

bool isRefinedMerixSolver(const QObject* object)
{
    auto* solver = dynamic_cast<MerixSolver*>(const_cast<QObject*>(object));
    return solver && (solver->fluidRefinementInputSlot().size() > 0 || solver->fluidRefinementOutputSlot().size() > 0);
}

bool isIsolatedLiquid(const QObject* object)
{
    const auto* liquid = dynamic_cast<const SphLiquidSolver*>(object);
    return liquid && liquid->thermodynamicSystemType() == ThermoEnums::ThermodynamicSystemType::Isolated;
}

/// An old cone area source was scaled by its opening: the scale that keeps its cone. A cone angle whose half
/// has no sine (0 degrees, which a file may hold) gives no scale; the source keeps its own.
void scaleConeSource(Object* object)
{
    auto* source = static_cast<AreaSource*>(object);
    const double divisor = std::sin(source->coneAngle() * 0.017453292519943295 * 0.5);
    const double scale = 0.5 * source->scaleX() / divisor;
    if (divisor == 0.0 || !std::isfinite(scale)) {
        qWarning() << "The cone angle" << source->coneAngle() << "of" << source->objectName()
                   << "gives no uniform scale; the scale of the file is kept.";
        return;
    }
    source->setScale(Math::vec3d(scale, scale, scale));
}

template <class T>
T* as(Object* object)
{
    return static_cast<T*>(object);
}

// Tested in this order; several rows can apply to one object.
const DefaultRow kDefaultRows[] = {
    { below({ 1, 1, 0 }), isA<SphLiquidSolver>, [](Object* o) { correctMidRangeColor(as<SphLiquidSolver>(o)); } },
    { below({ 2, 0, 3 }), isA<SphLiquidSolver>, [](Object* o) { as<SphLiquidSolver>(o)->setPredefinedStuckValues(); } },
    { below({ 1, 5, 0 }), isA<SphLiquidSolver>, [](Object* o) { as<SphLiquidSolver>(o)->setNoBoundaryGap(false); } },
    { below({ 3, 1, 0, "alpha1" }), isMerixSolver,
        [](Object* o) { o->setProperty("enableInitializationDamping", false); } },
    { below({ 3, 3, 0, "alpha2" }), isA<SphLiquidSolver>,
        [](Object* o) {
            auto* liquid = as<SphLiquidSolver>(o);
            liquid->setProperty("shearFriction", liquid->dynamicShearViscosity());
            liquid->setProperty("bulkFriction", liquid->dynamicBulkViscosity());
            if (liquid->useTemperatureBasedViscosity())
                liquid->setUseViscosityForFriction(true);
        } },
    { below({ 3, 0, 0, "beta5" }), isA<SphRigid>, [](Object* o) { correctMidRangeColor(as<SphRigid>(o)); } },
    { below({ 1, 5, 0 }), isA<VolumeSensor>, [](Object* o) { as<VolumeSensor>(o)->setSubParticlePrecision(false); } },
    { below({ 2, 2, 0 }), isA<VolumeSource>,
        [](Object* o) { as<VolumeSource>(o)->volumeComponent().setSpecifyBorderSize(true); } },
    { sameRelease({ 2, 3, 0 }), isA<AreaSource>,
        [](Object* o) { as<AreaSource>(o)->rainDropDistribution().setSpecifyDropDiameters(true); } },
    { below({ 3, 0, 0, "beta5" }), isA<Renderer::MerixRenderer>,
        [](Object* o) {
            o->setProperty("backgroundColor2", QVariant::fromValue(as<Renderer::MerixRenderer>(o)->backgroundColor()));
        } },
    { below({ 3, 1, 0, "alpha1" }), isA<Renderer::MerixRenderer>,
        [](Object* o) { as<Renderer::MerixRenderer>(o)->setUseSceneBackground(false); } },
    { below({ 3, 2, 0, "beta4" }), isGlassSurfaceMaterial,
        [](Object* o) {
            auto* material = as<SurfaceMaterial>(o);
            material->setOverrideColor(true);
            Color32 color = material->color();
            color.setAlpha(15);
            material->setColor(color);
        } },
    { below({ 3, 2, 0, "beta5" }), isConeAreaSource, scaleConeSource },
    { below({ 3, 3, 0, "alpha1" }), isA<CarSuspensionModel>,
        [](Object* o) {
            for (const char* name : { "frontDamperConstant", "rearDamperConstant", "frontSpringConstant",
                     "rearSpringConstant", "frontCompressionMax", "rearCompressionMax" })
                o->setProperty(name, 0.0);
        } },
    { below({ 3, 3, 0, "alpha1" }), isWettingTimeSensorWithFixedRange,
        [](Object* o) {
            auto* sensor = as<MeshSensor>(o);
            sensor->setSaturationThreshold(sensor->maxColoringRange());
        } },
    { below({ 4, 0, 0, "alpha1" }), isA<AirFlow>, [](Object* o) { as<AirFlow>(o)->setNormalizeArrows(true); } },
    { below({ 4, 2, 0, "alpha1" }), isA<AirFlow>,
        [](Object* o) { as<AirFlow>(o)->setTensorStorageImplementation(TensorField::Grid); } },
    { below({ 4, 2, 0, "alpha1" }), isA<CarSuspensionModel>,
        [](Object* o) { as<CarSuspensionModel>(o)->setMappedUnit(CarSuspensionModel::Coefficient); } },
    { below({ 4, 3, 0, "alpha2" }), isMerixSolver,
        [](Object* o) {
            auto* solver = as<MerixSolver>(o);
            solver->setClampMinimumPressureDF(true);
            solver->setEnableAdaptiveRjOmegaDF(true);
        } },
    { below({ 5, 0, 0, "beta7" }), isRefinedMerixSolver,
        [](Object* o) {
            auto* solver = as<MerixSolver>(o);
            solver->setRjOmegaDI(0.5);
            solver->setToleratedResidualDI(0.15);
        } },
    { below({ 5, 0, 0, "beta3" }), isMerixSolver,
        [](Object* o) {
            as<MerixSolver>(o)->setSamplingCorrectionMethod(MerixSolver::SamplingCorrectionMethod::Instant);
        } },
    { below({ 5, 0, 0, "beta16" }), isA<AirFlow>, [](Object* o) { as<AirFlow>(o)->vectorField().resetTimes(); } },
    { below({ 5, 0, 0, "beta18" }), isIsolatedLiquid,
        [](Object* o) {
            qWarning() << "Thermodynamics system type `Isolated` is no longer supported. Disabling thermodynamics for: "
                       << o->objectName();
            as<SphLiquidSolver>(o)->setThermodynamicsEnabled(false);
        } },
    { below({ 5, 1, 0, "alpha1" }), isA<OutflowDomain>,
        [](Object* o) {
            auto* domain = as<OutflowDomain>(o);
            domain->storeFlowrateCorrectionMethod(OutflowDomain::none);
            domain->enableDisableProperties();
        } },
};

} // namespace

void LoadingPlugin::correctDefaultValueForNewProperties_AfterParsing(Object* object) const
{
    if (!object)
        return;
    for (const DefaultRow& row : kDefaultRows)
        if (row.gate.holds(m_parsedVersion) && row.classTest(object))
            row.correct(object);
}

std::pair<Color32, float> LoadingPlugin::computeMidRangeColor(
    const Color32& minColor, double minValue, const Color32& maxColor, double maxValue, double exponent)
{
    ColorMapper ramp({ ColorMapper::ColorKey(minColor, minValue), ColorMapper::ColorKey(maxColor, maxValue) });
    ramp.m_exponent = exponent;
    const float mid = static_cast<float>((minValue + maxValue) * 0.5);
    return { ramp.interpolateColor(static_cast<double>(mid)), mid };
}

} // namespace Merix::Core
