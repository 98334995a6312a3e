// Property names and values of older scene files: which names of which classes changed in which version, and
// how a value read under an old name keeps its meaning.

#include "core/persistence/legacy_property_converter.h"

#include "core/fields/drag_force.h"
#include "core/fields/point_cloud_resource.h"
#include "core/objects/spatial.h"
#include "core/objects/transform_group.h"
#include "core/persistence/legacy_rules.h"
#include "core/rendering/surface_material.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/height_field.h"
#include "core/sensors/two_dimensional_field.h"
#include "core/solids/car_suspension_model.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/sources/area_source.h"
#include "core/sources/one_time_source.h"
#include "core/utility/color32.h"

#include <QtCore/QDebug>

#include <span>
#include <utility>

namespace Merix::Core {

namespace {

using namespace Legacy;

/// One renamed property: the new name holds for files the gate admits and objects the class test admits.
struct NameRow
{
    const char* oldName;
    const char* newName;
    Gate gate = always();
    ClassTest classTest = kAnyObject;
    /// The car suspension model's spring and damper parameters changed with the rename.
    bool warnSuspensionParameters = false;
};

constexpr NameRow kForceSensorNames[] = {
    { "measurePressureForce", "displayPressureForce" },
    { "measureAdhesionForce", "displayAdhesionForce" },
    { "measureFrictionForce", "displayFrictionForce" },
};

constexpr NameRow kParticleSolverNames[] = {
    { "sphViscosityModel", "viscosityModel" },
    { "sphCohesionModel", "cohesionModel" },
    { "rjOmega", "rjOmegaDI" },
    { "rjMinIterations", "minIterationsDI" },
    { "rjMaxIterations", "maxIterationsDI" },
    { "stoppingCriterion", "stoppingCriterionDI" },
    { "allowedDensityErrorPercentage", "toleratedResidualDI" },
    { "maxToleratedHighDensityPercentage", "maxToleratedHighDensityPercentageDI" },
    { "allowNegativePressure", "negativePressureDI" },
    { "cflNumberForDeletion", "cflViolationNumber" },
    { "restDistance", "spacing" },
    { "viscosity", "dynamicShearViscosity" },
    { "shearViscosity", "dynamicShearViscosity" },
    { "bulkViscosity", "dynamicBulkViscosity" },
    { "errorRelaxation", "enableEquationOfState" },
    { "minElasticIterations", "elasticMinIterations", below({ 4, 0, 0, "beta4" }) },
    { "maxElasticIterations", "elasticMaxIterations", below({ 4, 0, 0, "beta4" }) },
    { "allowedAverageError", "elasticTolerance", below({ 4, 0, 0, "beta4" }) },
    { "initialYoungModulus", "youngModulus", atMost({ 4, 1, 0, "rc2" }), isA<SnowSolver> },
};

constexpr NameRow kAreaSourceNames[] = {
    { "velocity", "velocityMag" },
    { "shape", "areaType" },
};

constexpr NameRow kHeightFieldNames[] = {
    { "relative", "measurementType" },
};

constexpr NameRow kCarSuspensionNames[] = {
    { "bodyMass", "sprungMass", always(), kAnyObject, true },
    { "frontDeflection", "frontExpansionMax", below({ 3, 3, 0, "alpha1" }) },
    { "rearDeflection", "rearExpansionMax", below({ 3, 3, 0, "alpha1" }) },
};

constexpr NameRow kPointCloudNames[] = {
    { "units", "positionUnit" },
};

constexpr NameRow kGeneralNames[] = {
    { "killRegion", "simulationDomainRegion" },
    { "currentTimings", "timings" },
    { "totalTimings", "timings" },
    { "porousity", "porosity" },
    { "frameRate", "simulationFrameRate" },
    { "glassTransparency", "glassReflection" },
    { "airFlowPath", "tensorFieldPath" },
    { "velocityStorageImplementation", "tensorStorageImplementation" },
    { "velocityOffset", "vectorOffset" },
    { "heatTransferIgnoreDryAreas", "ignoreDryAreas" },
};

/// A class whose own table decides every name of its objects, for the files its gate admits.
struct NameBranch
{
    ClassTest classTest;
    Gate gate;
    std::span<const NameRow> rows;
};

// Tried in this order; the first branch whose class and gate hold decides alone.
const NameBranch kNameBranches[] = {
    { isA<ForceSensor>, below({ 1, 4, 0 }), kForceSensorNames },
    { isA<ParticleSolver>, always(), kParticleSolverNames },
    { isA<AreaSource>, always(), kAreaSourceNames },
    { isA<HeightField>, below({ 4, 0, 0 }), kHeightFieldNames },
    { isA<CarSuspensionModel>, always(), kCarSuspensionNames },
    { isA<PointCloudResource>, always(), kPointCloudNames },
};

bool isMovingSpatial(const QObject* object)
{
    return isA<Spatial>(object) && !isA<DragForce>(object) && !isA<OneTimeSource>(object);
}

QString mapByRows(std::span<const NameRow> rows, const QString& name, const Object* object, const Version& file)
{
    for (const NameRow& row : rows) {
        if (name != QLatin1String(row.oldName) || !row.gate.holds(file) || !passes(row.classTest, object))
            continue;
        if (row.warnSuspensionParameters && file < Version(3, 3, 0, QStringLiteral("alpha1")))
            qWarning() << "With Calvento 3.3.0 or higher, the car suspension model incorporates spring and damper "
                          "parameters. "
                       << "Please check and update the properties of object: " << object->objectName();
        return QString::fromLatin1(row.newName);
    }
    return name;
}

// Value conversions, each for one stored name; `value` is what was read for the current property.
using ValueConversion = void (*)(const Object* object, QVariant& value);

struct ValueRow
{
    const char* oldName;
    Gate gate;
    ClassTest classTest;
    ValueConversion convert;
};

const ValueRow kValueRows[] = {
    { "adhesion", below({ 0, 3, 1 }), kAnyObject, [](const Object*, QVariant& value) { value = QVariant(0.0); } },
    { "sphViscosityModel", always(), kAnyObject,
        [](const Object*, QVariant& value) {
            value = QVariant::fromValue(SphLiquidSolver::ViscosityModel::Newtonian);
        } },
    { "particleLimit", below({ 2, 1, 4 }), kAnyObject,
        [](const Object*, QVariant& value) {
            // The limit became millions of particles, at least one, truncated.
            const qlonglong count = value.toLongLong();
            value = QVariant(count >= 2000000 ? static_cast<int>(count / 1000000) : 1);
        } },
    { "color", below({ 2, 1, 4 }), isA<TransformGroup>,
        [](const Object*, QVariant& value) { value = QVariant::fromValue(Color32(255, 100, 0, 255)); } },
    { "color", below({ 3, 0, 0, "beta6" }), isA<TwoDimensionalField>,
        [](const Object*, QVariant& value) { value = QVariant::fromValue(Color32(0, 0, 0, 255)); } },
    { "shininess", below({ 3, 1, 0, "alpha1" }), isA<SurfaceMaterial>,
        [](const Object*, QVariant& value) {
            bool ok = false;
            const double shininess = value.toDouble(&ok);
            if (ok)
                value = QVariant(shininess * 10.0);
        } },
    { "trackStatistics", below({ 3, 2, 0, "alpha1" }), isA<Sensor>,
        [](const Object*, QVariant& value) { value = QVariant(true); } },
    { "enableKernelCorrection", below({ 3, 2, 0 }), kAnyObject,
        [](const Object* object, QVariant& value) {
            if (!value.toBool())
                return;
            qWarning() << object->objectName() << ": Gradient correction has been disabled.";
            value = QVariant(false);
        } },
    { "allowAdjustChildTransform", below({ 3, 3, 3 }), isA<CarSuspensionModel>,
        [](const Object*, QVariant& value) { value = QVariant(true); } },
    { "relative", below({ 4, 0, 0 }), isA<HeightField>,
        [](const Object*, QVariant& value) {
            value = QVariant::fromValue(value.toBool() ? HeightField::MaxPosition : HeightField::VolumeHeight);
        } },
};

} // namespace

LegacyPropertyConverter::LegacyPropertyConverter(Version fileVersion)
    : m_fileVersion(std::move(fileVersion))
{ }

QString LegacyPropertyConverter::mapOldPropertyNameToNew(const QString& name, const Object* object) const
{
    if (between({ 1, 5, 0 }, { 1, 7, 0 }).holds(m_fileVersion) && name == QLatin1String("velocity")
        && isMovingSpatial(object))
        return QStringLiteral("objectVelocity");
    if (object)
        for (const NameBranch& branch : kNameBranches)
            if (branch.classTest(object) && branch.gate.holds(m_fileVersion))
                return mapByRows(branch.rows, name, object, m_fileVersion);
    return mapByRows(kGeneralNames, name, object, m_fileVersion);
}

void LegacyPropertyConverter::mapOldPropertyValueToNew(
    const Object* object, const QString& oldName, const QString& /*newName*/, QVariant& value) const
{
    for (const ValueRow& row : kValueRows)
        if (oldName == QLatin1String(row.oldName) && row.gate.holds(m_fileVersion) && passes(row.classTest, object)) {
            row.convert(object, value);
            return;
        }
}

} // namespace Merix::Core
