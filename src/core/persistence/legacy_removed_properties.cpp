// Properties that objects of older scene files no longer have: what each carried is taken over while the file is
// read, or recorded and applied once every object is in the scene; and the view frame rate of old files.

#include "core/fields/point_cloud_resource.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/xml_reader_helper.h"
#include "core/persistence/legacy_rules.h"
#include "core/persistence/loading_plugin.h"
#include "core/rendering/camera.h"
#include "core/scene/scene.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/units/legacy_units.h"
#include "core/units/unit_types.h"

#include <QtCore/QDebug>

#include <vector>

namespace Merix::Core {

namespace {

using namespace Legacy;
using Kind = LoadingPlugin::RemovedPropertyOrEnum;
using RecordField = double LegacyCarSuspensionModelSettings::*;

/// What the handler of one removed property reaches.
struct RemovedProperty
{
    Object* object;
    /// The "val" attribute; empty when missing.
    QString value;
    const QXmlStreamAttributes& attributes;
    std::vector<std::pair<Camera*, Math::vec3d>>& lookAts;
    std::vector<std::pair<Kind, Object*>>& removed;
    /// The object's single-axle record, for an old car suspension model.
    LegacyCarSuspensionModelSettings* record;
};

/// Takes the value over; the result says whether the name counts as known.
using Handler = bool (*)(RemovedProperty& property, RecordField field);

struct RemovedRow
{
    const char* name;
    ClassTest classTest;
    Gate gate;
    Handler handle;
    RecordField field = nullptr;
};

double number(const QString& text)
{
    // Text that is no number reads 0.
    return text.toDouble();
}

bool isTemperatureCloud(const QObject* object)
{
    const auto* cloud = dynamic_cast<const PointCloudResource*>(object);
    return cloud && cloud->quantityType() == TensorFieldEnums::QuantityType::Temperature;
}

bool isVelocityCloud(const QObject* object)
{
    const auto* cloud = dynamic_cast<const PointCloudResource*>(object);
    return cloud && cloud->quantityType() == TensorFieldEnums::QuantityType::Velocity;
}

bool recordWhen(RemovedProperty& property, const char* value, Kind kind)
{
    if (property.value == QLatin1String(value))
        property.removed.emplace_back(kind, property.object);
    return true;
}

template <unsigned Component, bool Temperature>
bool legacyColumnName(RemovedProperty& property, RecordField)
{
    return static_cast<PointCloudResource*>(property.object)
        ->handleLegacyColumnNames(property.value, Component, Temperature);
}

bool recordField(RemovedProperty& property, RecordField field)
{
    property.record->*field = number(property.value);
    return true;
}

const Gate kSingleAxleValues = below({ 5, 0, 0, "beta14" });

const RemovedRow kRemovedRows[] = {
    { "timestep", isA<SphLiquidSolver>, always(),
        [](RemovedProperty& p, RecordField) {
            p.object->setProperty("fixedTimestep", number(p.value));
            return true;
        } },
    { "lookAt", isA<Camera>, always(),
        [](RemovedProperty& p, RecordField) {
            const auto component
                = [&](const char* name) { return number(p.attributes.value(QLatin1String(name)).toString()); };
            p.lookAts.emplace_back(
                static_cast<Camera*>(p.object), Math::vec3d(component("x"), component("y"), component("z")));
            return true;
        } },
    { "twoDimensionalSolver", kAnyObject, always(),
        [](RemovedProperty& p, RecordField) {
            if (auto* solver = dynamic_cast<ParticleSolver*>(p.object))
                solver->setSolverDimension(p.value == QLatin1String("true") ? ParticleSolver::TwoDimensional
                                                                            : ParticleSolver::ThreeDimensional);
            return true;
        } },
    { "hasFilm", kAnyObject, always(),
        [](RemovedProperty& p, RecordField) { return recordWhen(p, "true", Kind::HasFilm); } },
    { "cullRigidParticles", kAnyObject, always(),
        [](RemovedProperty& p, RecordField) {
            if (p.value == QLatin1String("true"))
                qCritical() << "The property 'cull rigid particles' set for" << p.object->objectName()
                            << "has been removed with version 3.0. Before simulating, please connect "
                            << "the respective boundary domains to " << p.object->objectName();
            return true;
        } },
    { "thermodynamicModel", kAnyObject, always(),
        [](RemovedProperty& p, RecordField) {
            recordWhen(p, "Monaghan", Kind::MonaghanThermodynamicModel);
            return recordWhen(p, "MonaghanAdapted", Kind::MonaghanThermodynamicModel);
        } },
    { "displayedPhysicalValue", kAnyObject, always(),
        [](RemovedProperty& p, RecordField) { return recordWhen(p, "ShearStress", Kind::ShearStressDisplay); } },
    { "negativePressureDI", isA<MerixSolver>, always(),
        [](RemovedProperty& p, RecordField) {
            static_cast<MerixSolver*>(p.object)->setClampMinimumPressureDI(p.value == QLatin1String("false"));
            return true;
        } },
    { "negativePressureDf", isA<MerixSolver>, always(),
        [](RemovedProperty& p, RecordField) {
            static_cast<MerixSolver*>(p.object)->setClampMinimumPressureDF(p.value == QLatin1String("false"));
            return true;
        } },
    { "surfaceTensionModel", isA<MerixSolver>, always(),
        [](RemovedProperty& p, RecordField) {
            if (p.value == QLatin1String("Krimi"))
                static_cast<MerixSolver*>(p.object)->setCohesionModel(SphLiquidSolver::CohesionModel::CSS);
            return true;
        } },
    { "temperatureColumnName", isA<PointCloudResource>, always(), legacyColumnName<0, true> },
    { "velocityXColumnName", isA<PointCloudResource>, always(), legacyColumnName<0, false> },
    { "velocityYColumnName", isA<PointCloudResource>, always(), legacyColumnName<1, false> },
    { "velocityZColumnName", isA<PointCloudResource>, always(), legacyColumnName<2, false> },
    // An unknown unit name ends the load with the unit's domain error.
    { "positionUnit", isA<PointCloudResource>, always(),
        [](RemovedProperty& p, RecordField) {
            static_cast<PointCloudResource*>(p.object)->setPositionalUnit(Units::migrateLength(p.value.toStdString()));
            return true;
        } },
    { "unitTemperature", isTemperatureCloud, always(),
        [](RemovedProperty& p, RecordField) {
            static_cast<PointCloudResource*>(p.object)->setQuantityUnit(
                Units::migrateTemperature(p.value.toStdString()));
            return true;
        } },
    { "velocityDistanceUnits", isVelocityCloud, always(),
        [](RemovedProperty& p, RecordField) {
            auto* cloud = static_cast<PointCloudResource*>(p.object);
            const Units::Unit length = Units::migrateLength(p.value.toStdString());
            if (length == Units::Unit(units::length::meters()))
                cloud->setQuantityUnit(units::velocity::meters_per_second());
            else if (length == Units::Unit(units::length::millimeters()))
                cloud->setQuantityUnit(Units::Types::MillimetersPerSecond());
            return true;
        } },
    { "computeInitialDeflection", isA<CarSuspensionModel>, always(),
        [](RemovedProperty& p, RecordField) {
            if (p.value == QLatin1String("false"))
                static_cast<CarSuspensionModel*>(p.object)->setReferencePoint(CarSuspensionModel::UncompressedState);
            return true;
        } },
    { "parameterInput", isA<CarSuspensionModel>, kSingleAxleValues,
        [](RemovedProperty& p, RecordField) {
            if (p.value == QLatin1String("Uniform"))
                p.record->uniformParameters = true;
            return true;
        } },
    { "compressionMax", isA<CarSuspensionModel>, kSingleAxleValues, recordField,
        &LegacyCarSuspensionModelSettings::compressionMax },
    { "expansionMax", isA<CarSuspensionModel>, kSingleAxleValues, recordField,
        &LegacyCarSuspensionModelSettings::expansionMax },
    { "springConstant", isA<CarSuspensionModel>, kSingleAxleValues, recordField,
        &LegacyCarSuspensionModelSettings::springConstant },
    { "damperConstant", isA<CarSuspensionModel>, kSingleAxleValues, recordField,
        &LegacyCarSuspensionModelSettings::damperConstant },
    { "springNonlinear", isA<CarSuspensionModel>, kSingleAxleValues, recordField,
        &LegacyCarSuspensionModelSettings::springNonlinear },
    { "damperNonlinear", isA<CarSuspensionModel>, kSingleAxleValues, recordField,
        &LegacyCarSuspensionModelSettings::damperNonlinear },
};

/// The single values of a record and the front and rear properties each goes to.
struct AxleFields
{
    RecordField field;
    const char* front;
    const char* rear;
};

constexpr AxleFields kAxleFields[] = {
    { &LegacyCarSuspensionModelSettings::compressionMax, "frontCompressionMax", "rearCompressionMax" },
    { &LegacyCarSuspensionModelSettings::expansionMax, "frontExpansionMax", "rearExpansionMax" },
    { &LegacyCarSuspensionModelSettings::springConstant, "frontSpringConstant", "rearSpringConstant" },
    { &LegacyCarSuspensionModelSettings::damperConstant, "frontDamperConstant", "rearDamperConstant" },
    { &LegacyCarSuspensionModelSettings::springNonlinear, "frontSpringNonlinear", "rearSpringNonlinear" },
    { &LegacyCarSuspensionModelSettings::damperNonlinear, "frontDamperNonlinear", "rearDamperNonlinear" },
};

/// Moves the film display of a wetting sensor to each solid it measures, then disconnects them.
void transferFilmWetting(MeshSensor* sensor)
{
    ConnectionSlotInterface& slot = sensor->rigidSlot();
    std::vector<ConnectionSlotInterface*> peers;
    for (std::size_t i = 0; i < slot.size(); ++i)
        peers.push_back(slot.getConnection(i));
    for (ConnectionSlotInterface* peer : peers) {
        auto* rigid = dynamic_cast<SphRigid*>(peer->getNode());
        if (!rigid)
            continue;
        rigid->setColoring(ParticleRigid::WettingFilmBased);
        if (rigid->automaticRange())
            rigid->setAutomaticRange(false);
        rigid->setMinRangeColor(rigid->color());
        if (rigid->minColoringRange() != 0.0)
            rigid->setMinColoringRange(0.0);
        rigid->setMaxRangeColor(sensor->wetColor());
        if (rigid->maxColoringRange() != rigid->filmMax())
            rigid->setMaxColoringRange(rigid->filmMax());
        rigid->setHasMeshColoring(true);
    }
    for (ConnectionSlotInterface* peer : peers)
        ConnectionSlotInterface::disconnect(peer, &slot);
    qWarning() << "FilmWetting has been removed from the wetting sensor. The sensor parameters have been transferred "
                  "to the connected rigid object(s) and mesh coloring has ben set to' WettingFilmBased'. Additionally, "
                  "the sensor has been disconnected afterwards. If not used otherwise, you can remove the sensor from "
                  "the scene.";
}

} // namespace

bool LoadingPlugin::loadRemovedProperty(Object* object, const QString& name, XMLReaderHelper* reader)
{
    const QXmlStreamAttributes attributes = reader->reader().attributes();
    // Each old car suspension model gets its own record, made by the first property it no longer has.
    LegacyCarSuspensionModelSettings* record = nullptr;
    if (auto* model = dynamic_cast<CarSuspensionModel*>(object);
        model && name != QLatin1String("computeInitialDeflection") && kSingleAxleValues.holds(m_parsedVersion))
        record = &ensureLegacyCarSuspensionSettings(model);
    RemovedProperty property { object, attributes.value(QStringLiteral("val")).toString(), attributes, m_legacyLookAts,
        m_removedProperties, record };
    for (const RemovedRow& row : kRemovedRows)
        if (name == QLatin1String(row.name))
            return passes(row.classTest, object) && row.gate.holds(m_parsedVersion) && row.handle(property, row.field);
    return false;
}

void LoadingPlugin::applyLegacyRemovalsToObjects()
{
    for (const auto& [kind, object] : m_removedProperties) {
        switch (kind) {
        case RemovedPropertyOrEnum::HasFilm:
            if (auto* sensor = dynamic_cast<MeshSensor*>(object))
                transferFilmWetting(sensor);
            break;
        case RemovedPropertyOrEnum::MonaghanThermodynamicModel:
            if (auto* liquid = dynamic_cast<SphLiquidSolver*>(object);
                liquid && liquid->thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::None)
                qWarning() << "The thermodynamic model has been replaced. If you have scaled the heat capacity of the "
                              "thermodynamics solver to a value other than found in the literature, please scale it "
                              "back.";
            break;
        case RemovedPropertyOrEnum::ShearStressDisplay:
            if (auto* sensor = dynamic_cast<ForceSensor*>(object)) {
                if (sensor->coloringMode() == ForceSensor::CurrentPressure)
                    sensor->setColoringMode(ForceSensor::CurrentShearStress);
                else if (sensor->coloringMode() == ForceSensor::AccumulatedMaxPressure)
                    sensor->setColoringMode(ForceSensor::AccumulatedMaxShearStress);
            }
            break;
        }
    }
    for (const std::unique_ptr<LegacyCarSuspensionModelSettings>& record : m_legacyCarSuspensionSettings)
        record->apply();
}

void LegacyCarSuspensionModelSettings::apply() const
{
    if (!model || !uniformParameters)
        return;
    for (const AxleFields& axle : kAxleFields) {
        // The members behind these properties are plain: writing them assigns without notification.
        model->setProperty(axle.front, this->*axle.field);
        model->setProperty(axle.rear, this->*axle.field);
    }
}

void LoadingPlugin::loadSceneFramerate()
{
    if (m_parsedVersion < Version(1, 4, 0)) {
        // Older files had one frame rate: the view follows the simulation's.
        const SceneState& state = m_scene->sceneState();
        m_scene->setViewFrameRate(state.m_simulationFrameMapper.findKeyByTime(state.m_time).rate);
    }
    m_scene->updateKeyframedFramerates();
}

} // namespace Merix::Core
