#include "core/sensors/thermal_sensor.h"

#include "core/fields/point_cloud_resource.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/sensor_plane.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <units.h>


namespace Merix::Core {

namespace {

Units::Unit heatFluxUnit()
{
    return Units::Unit(Units::Types::WattsPerSquareMeter {});
}

Units::Unit gradientUnitOf(ThermalSensor::ColoringMode mode)
{
    using Mode = ThermalSensor::ColoringMode;
    switch (mode) {
    case Mode::TemperatureBased:
    case Mode::AvgTemperatureBased:
        return Units::Unit(units::temperature::celsius {});
    case Mode::HeatTransferCoefficientBased:
    case Mode::AvgHTCBased:
        return Units::Unit(Units::Types::WattsPerSquareMeterKelvin {});
    default:
        return heatFluxUnit();
    }
}

/// The string item of a log line: in double quotes.
QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

ThermalSensor::ThermalSensor(PluginFactory* factory)
    : MeshSensorTypedBase(heatFluxUnit(), factory)
    , m_scalarValueSlot(this, this)
    , m_tensorFieldSlot(this, this)
{
    rigidInputSlot().registerAddCallback([this](SphRigid* rigid) { onRigidConnected(rigid); });
    rigidInputSlot().registerCleanupCallback([this](SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed) {
        onRigidCleanup(rigid, sensorDestroyed, rigidDestroyed);
    });
    particlesInputSlot().registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<SphSolver> {});
    particlesInputSlot().registerAddCallback([this](ParticleProvider*) { onLiquidsChanged(); });
    particlesInputSlot().registerRemoveCallback([this](ParticleProvider*) { onLiquidsChanged(); });

    m_scalarValueSlot.setLabel(QStringLiteral("SensorPlaneTemperature"));
    m_scalarValueSlot.setNumAllowedConnections(1);
    m_scalarValueSlot.registerCompatibilityTest(ScalarValueSlot::Input::TestTypeLamda<SensorPlane> {});
    addBuiltInSlot(&m_scalarValueSlot);
    m_scalarValueSlot.registerAddCallback([this](Spatial* peer) { onSensorPlaneConnected(peer); });
    m_scalarValueSlot.registerRemoveCallback([this](Spatial*) { onSensorPlaneDisconnected(); });

    addBuiltInSlot(&m_tensorFieldSlot);
    m_tensorFieldSlot.setNumAllowedConnections(2);
    m_tensorFieldSlot.registerCompatibilityTest(
        [this](const ConnectionSlotInterface& peer) { return acceptsTensorField(peer); });
}

ThermalSensor::~ThermalSensor()
{
    // Emptied while the sensor is whole: the solid's clean-up calls into this class, which the base's slot would
    // reach only once this part is gone.
    rigidInputSlot().deleteAllConnections(true);
    QObject::disconnect(m_sensorPlaneConnection);
    m_tensorFieldSlot.deleteAllConnections(true);
    m_scalarValueSlot.deleteAllConnections(true);
    m_mapData.reset();
}

// Connections.

void ThermalSensor::onRigidConnected(SphRigid* rigid)
{
    rigid->increasePostprocessingColliderUseCount();
    rigid->addResamplingListener(this);
    notifyResampling(rigid);
    m_mapData = std::make_unique<MapData>(MapData { rigid, 0.0f, 0.0f });
    if (m_trackSurfaceNormal)
        rigid->registerParticleNormalUser();
    updateTemperatureModeNormalUse();
    updateLazy();
}

void ThermalSensor::onRigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed)
{
    if (!rigidDestroyed) {
        if (m_trackSurfaceNormal)
            rigid->unregisterParticleNormalUser();
        setTemperatureModeNormalUse(rigid, false);
        rigid->decreasePostprocessingColliderUseCount();
        rigid->removeResamplingListener(this);
        removeRecords(*rigid);
    }
    m_temperatureModeNormalUser = false;
    if (!sensorDestroyed)
        m_mapData.reset();
}

void ThermalSensor::onSensorPlaneConnected(Spatial* peer)
{
    synchronizeSensorData();
    if (auto* plane = dynamic_cast<SensorPlane*>(peer))
        m_sensorPlaneConnection = connect(
            plane, &SensorPlane::sensorDataChanged, plane, [this] { synchronizeSensorData(); }, Qt::DirectConnection);
}

void ThermalSensor::onSensorPlaneDisconnected()
{
    synchronizeSensorData();
    QObject::disconnect(m_sensorPlaneConnection);
}

bool ThermalSensor::acceptsTensorField(const ConnectionSlotInterface& peer) const
{
    const auto* field = dynamic_cast<const TensorFieldInterface*>(peer.getNode());
    if (!field)
        return false;
    if (!isInitialized())
        return true;
    const TensorFieldEnums::QuantityType quantity = field->quantityType();
    if (connectedPointCloudRessource(quantity))
        return false;
    if (quantity == TensorFieldEnums::HeatTransferCoefficient)
        return true;
    if (m_operatingMode == Temperature)
        return quantity == TensorFieldEnums::Temperature;
    return quantity == TensorFieldEnums::HeatFlux;
}

PointCloudResource* ThermalSensor::connectedPointCloudRessource(TensorFieldEnums::QuantityType quantity) const
{
    TensorFieldInterface* match = nullptr;
    m_tensorFieldSlot.forEachConnectedObject([&match, quantity](TensorFieldInterface* field) {
        if (!match && field->quantityType() == quantity)
            match = field;
    });
    return dynamic_cast<PointCloudResource*>(match);
}

double ThermalSensor::getValueToInject(TensorFieldEnums::QuantityType quantity, const Math::vec3d& position) const
{
    const PointCloudResource* cloud = connectedPointCloudRessource(quantity);
    return cloud ? cloud->getScalarAtPos(position, 0.0) : static_cast<double>(NO_MEASURED_DATA);
}

// Records and operating mode.

void ThermalSensor::notifyResampling(SphRigid* rigid)
{
    MeshSensorHelper::forEachLevelZeroCell(*rigid, [](RigidParticleSubsampling* cell) {
        if (!cell->findComponent<ThermoMapSamplingExtension>())
            cell->addComponent(std::make_unique<ThermoMapSamplingExtension>(cell));
    });
    ensureRequiredBuffers(rigid);
}

void ThermalSensor::ensureRequiredBuffers(SphRigid* rigid)
{
    MeshSensorHelper::forEachLevelZeroCell(*rigid, [this](RigidParticleSubsampling* cell) {
        ThermoMapSamplingExtension::enableDisableBuffers(*cell, m_operatingMode, m_trackAvgTemperature,
            m_trackAvgHeatFlux, m_trackAvgHTC);
    });
}

void ThermalSensor::updateOperatingMode()
{
    if (SphRigid* rigid = connectedRigid()) {
        using Type = ThermoEnums::ThermodynamicSystemType;
        const ThermoSolverRigid* thermo = rigid->thermoSolver();
        switch (thermo ? thermo->thermodynamicSystemType() : Type::None) {
        case Type::ConstantTemperature:
            m_operatingMode = HeatFlux;
            break;
        case Type::ConstantHeatflux:
            m_operatingMode = Temperature;
            break;
        case Type::None:
            m_operatingMode = supportsCHTSensing(getFilterMaskForConnectedSolvers()) ? CHT : HeatFlux;
            break;
        default:
            logCritical("None of the thermal system types of the connected solid object can be observed by the "
                        "connected thermal sensor.");
            break;
        }
        ensureRequiredBuffers(rigid);
        enableDisableProperties();
        updateTemperatureModeNormalUse();
    }
    if (m_operatingMode == HeatFlux
        && (m_coloringMode == ColoringMode::TemperatureBased || m_coloringMode == ColoringMode::AvgTemperatureBased)) {
        qWarning().noquote() << quoted(objectName())
                             << ": Switched the coloring mode to 'heat flux' to match the thermal boundary condition "
                                "of the connected rigid.";
        setColoringMode(ColoringMode::HeatFluxBased);
    } else if (m_operatingMode == Temperature
        && (m_coloringMode == ColoringMode::HeatFluxBased || m_coloringMode == ColoringMode::AvgHeatFluxBased)) {
        qWarning().noquote() << quoted(objectName())
                             << ": Switched the coloring mode to 'temperature' to match the thermal boundary "
                                "condition of the connected rigid.";
        setColoringMode(ColoringMode::TemperatureBased);
    }
}

void ThermalSensor::updateTemperatureModeNormalUse()
{
    if (SphRigid* rigid = connectedRigid())
        setTemperatureModeNormalUse(rigid, m_operatingMode == Temperature);
}

void ThermalSensor::setTemperatureModeNormalUse(SphRigid* rigid, bool use)
{
    if (use == m_temperatureModeNormalUser)
        return;
    m_temperatureModeNormalUser = use;
    if (use)
        rigid->registerParticleNormalUser();
    else
        rigid->unregisterParticleNormalUser();
}

std::string ThermalSensor::quantityName() const
{
    return m_operatingMode == Temperature ? "Temperature" : "HeatFlux";
}

const BufferSet::TypedBufferRef<float>& ThermalSensor::visualizedData(ThermoMapSamplingExtension* record)
{
    const BufferSet::TypedBufferRef<float>* column = &record->m_heatFlux;
    switch (m_coloringMode) {
    case ColoringMode::TemperatureBased:
        column = &record->m_solidTemperature;
        break;
    case ColoringMode::HeatTransferCoefficientBased:
        column = &record->m_heatTransferCoefficient;
        break;
    case ColoringMode::AvgTemperatureBased:
        column = &record->m_avgTemperatures;
        break;
    case ColoringMode::AvgHeatFluxBased:
        column = &record->m_avgHeatFlux;
        break;
    case ColoringMode::AvgHTCBased:
        column = &record->m_avgHtc;
        break;
    default:
        break;
    }
    // A disabled column has no storage: the coefficient stands in until the mode or the tracking gives it one.
    const BufferSet::TypedBuffer<float>* buffer = column->buffer();
    return buffer && buffer->isEnabled() ? *column : record->m_heatTransferCoefficient;
}

QString ThermalSensor::getColorGradientLabel() const
{
    switch (m_coloringMode) {
    case ColoringMode::TemperatureBased:
        return QStringLiteral("Solid temperature");
    case ColoringMode::HeatTransferCoefficientBased:
        return QStringLiteral("Heat transfer coefficient");
    case ColoringMode::AvgTemperatureBased:
        return QStringLiteral("Time-avg. solid temperature");
    case ColoringMode::AvgHeatFluxBased:
        return QStringLiteral("Time-avg. heat flux");
    case ColoringMode::AvgHTCBased:
        return QStringLiteral("Time-avg. heat transfer coefficient");
    default:
        return QStringLiteral("Heat flux");
    }
}

// Properties.

void ThermalSensor::setColoringMode(ColoringMode mode)
{
    if (mode == m_coloringMode)
        return;
    m_coloringMode = mode;
    setColorGradientUnit(gradientUnitOf(mode));
    if (isInitialized()) {
        if (mode == ColoringMode::AvgHeatFluxBased && !m_trackAvgHeatFlux) {
            setTrackAvgHeatFlux(true);
            qWarning().noquote() << "Automatically enabled property 'track avg. heat flux' as this is required to "
                                    "visualize 'AvgHeatFlux'. If you are not interested in it, then disable it again "
                                    "to improve the performance.";
        } else if (mode == ColoringMode::AvgHTCBased && !m_trackAvgHTC) {
            setTrackAvgHTC(true);
            qWarning().noquote() << "Automatically enabled property 'track avg. HTC' as this is required to visualize "
                                    "'AvgHTC'. If you are not interested in it, then disable it again to improve the "
                                    "performance.";
        } else if (mode == ColoringMode::AvgTemperatureBased && !m_trackAvgTemperature) {
            setTrackAvgTemperature(true);
            qWarning().noquote() << "Automatically enabled property 'track avg. temperature' as this is required to "
                                    "visualize 'AvgTemperature'. If you are not interested in it, then disable it "
                                    "again to improve the performance.";
        }
    }
    synchronizeSensorData();
}

void ThermalSensor::setIgnoreDryAreas(bool ignore)
{
    if (ignore == m_ignoreDryAreas)
        return;
    m_ignoreDryAreas = ignore;
    synchronizeSensorData();
}

void ThermalSensor::setKernelWeightThreshold(double threshold)
{
    if (threshold == m_kernelWeightThreshold)
        return;
    m_kernelWeightThreshold = threshold;
    synchronizeSensorData();
}

void ThermalSensor::setTrackAvgTemperature(bool track)
{
    const bool value = (m_operatingMode == Temperature || m_operatingMode == CHT) && track;
    setTrackAvgQuantity(value, m_trackAvgTemperature, ColoringMode::AvgTemperatureBased,
        ColoringMode::TemperatureBased, QStringLiteral("TemperatureBased"));
}

void ThermalSensor::setTrackAvgHeatFlux(bool track)
{
    const bool value = (m_operatingMode == HeatFlux || m_operatingMode == CHT) && track;
    setTrackAvgQuantity(value, m_trackAvgHeatFlux, ColoringMode::AvgHeatFluxBased, ColoringMode::HeatFluxBased,
        QStringLiteral("HeatFluxBased"));
}

void ThermalSensor::setTrackAvgHTC(bool track)
{
    setTrackAvgQuantity(track, m_trackAvgHTC, ColoringMode::AvgHTCBased, ColoringMode::HeatTransferCoefficientBased,
        QStringLiteral("HeatTransferCoefficientBased"));
}

void ThermalSensor::setTrackAvgQuantity(
    bool value, bool& flag, ColoringMode averagedMode, ColoringMode fallbackMode, const QString& fallbackName)
{
    if (flag == value)
        return;
    flag = value;
    if (isInitialized() && !value && m_coloringMode == averagedMode) {
        setColoringMode(fallbackMode);
        qWarning().noquote() << "Automatically set property 'coloring mode' to '" << quoted(fallbackName)
                             << "' because tracking of the averaged quantity has been switched off.";
    }
    if (SphRigid* rigid = connectedRigid())
        ensureRequiredBuffers(rigid);
}

void ThermalSensor::setTrackSurfaceNormal(bool track)
{
    if (track == m_trackSurfaceNormal)
        return;
    m_trackSurfaceNormal = track;
    if (SphRigid* rigid = connectedRigid()) {
        if (track)
            rigid->registerParticleNormalUser();
        else
            rigid->unregisterParticleNormalUser();
    }
}

void ThermalSensor::addProperties()
{
    MeshSensorBase::addProperties();
    addColoringProperties();
    PropertyMetaInfo* mode = addProperty(QStringLiteral("coloringMode"), QStringLiteral("coloring mode"),
        QStringLiteral("Appearance"),
        QStringLiteral("Specifies whether the sensor should be colored according to the measured heat flux or heat "
                       "transfer coefficient."),
        false);
    mode->m_EnumInfo.m_DisplayNames[0] = "solid temperature";
    mode->m_EnumInfo.m_DisplayNames[1] = "heat flux";
    mode->m_EnumInfo.m_DisplayNames[2] = "heat transfer coefficient";
    mode->m_EnumInfo.m_DisplayNames[3] = "time-avg temperature";
    mode->m_EnumInfo.m_DisplayNames[4] = "time-avg heat flux";
    mode->m_EnumInfo.m_DisplayNames[5] = "time-avg heat transfer coefficient";
    addProperty(QStringLiteral("ignoreDryAreas"), QStringLiteral("ignore dry areas"), QStringLiteral("General"),
        QStringLiteral("If enabled, heat flux and heat transfer coefficient statistics ignore the surface areas were "
                       "no fluid is in contact with the solid."),
        true);
    PropertyMetaInfo* threshold = addProperty(QStringLiteral("kernelWeightThreshold"),
        QStringLiteral("kernel weight threshold"), QStringLiteral("General"),
        QStringLiteral("An increased threshold demands for fluid particles which are closer (or more in quantity) to "
                       "a rigid particle in order to contribute to the average heat flux and non-dry area."),
        false);
    threshold->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("trackAvgTemperature"), QStringLiteral("temperature"), QStringLiteral("track time-avg"),
        QStringLiteral("If enabled, data for recording the average solid temperature are generated and stored for "
                       "any point in time over the duration of the sensor being active."),
        true);
    addProperty(QStringLiteral("trackAvgHeatFlux"), QStringLiteral("heat flux"), QStringLiteral("track time-avg"),
        QStringLiteral("If enabled, data for recording the average heatflux are generated and stored for any point "
                       "in time over the duration of the sensor being active."),
        true);
    addProperty(QStringLiteral("trackAvgHTC"), QStringLiteral("heat transfer coefficient"),
        QStringLiteral("track time-avg"),
        QStringLiteral("If enabled, data for recording the average heat transfer coefficient are generated and stored "
                       "for any point in time over the duration of the sensor being active."),
        true);
    addProperty(QStringLiteral("trackSurfaceNormal"), QStringLiteral("track surface normal"),
        QStringLiteral("General"),
        QStringLiteral("If enabled, surface normals are computed and added to the list of quantities that can be "
                       "exported."),
        true);
    // The settings the operating mode hides are hidden from the start, as in a scene that is opened again.
    enableDisableProperties();
}

void ThermalSensor::addPropertyGroups()
{
    MeshSensorBase::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
    addChildGroup(QStringLiteral("track time-avg"), QStringLiteral("General"), false);
}

void ThermalSensor::enableDisableProperties()
{
    Sensor::enableDisableProperties();
    setShowInPropertyAndKeyframeEditor("trackAvgHeatFlux", m_operatingMode == HeatFlux || m_operatingMode == CHT);
    setShowInPropertyAndKeyframeEditor(
        "trackAvgTemperature", m_operatingMode == Temperature || m_operatingMode == CHT);
    PropertyMetaInfo* mode = propertyMetaInfo(QStringLiteral("coloringMode"));
    if (!mode)
        return;
    Properties::EnumInfo& values = mode->m_EnumInfo;
    const bool fluxShown = m_operatingMode != Temperature;
    const bool temperatureShown = m_operatingMode != HeatFlux;
    for (ColoringMode flux : { ColoringMode::HeatFluxBased, ColoringMode::AvgHeatFluxBased })
        fluxShown ? values.enable(flux) : values.disable(flux);
    for (ColoringMode temperature : { ColoringMode::TemperatureBased, ColoringMode::AvgTemperatureBased })
        temperatureShown ? values.enable(temperature) : values.disable(temperature);
}

// Per-frame data.

Constants::ReturnType ThermalSensor::saveFrameData(const SceneState&)
{
    SphRigid* rigid = connectedRigid();
    if ((!m_trackAvgTemperature && !m_trackAvgHeatFlux && !m_trackAvgHTC) || rigidInputSlot().size() == 0 || !rigid)
        return Constants::ReturnType::ReturnSuccess;
    saveRecordState(rigid, ThermoMapSamplingExtension::kFlagAverages);
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType ThermalSensor::loadFrameData(const SceneState&)
{
    if ((!m_trackAvgTemperature && !m_trackAvgHeatFlux && !m_trackAvgHTC) || rigidInputSlot().size() == 0)
        return Constants::ReturnType::ReturnSuccess;
    if (SphRigid* rigid = connectedRigid()) {
        updateOperatingMode();
        loadRecordState(rigid, ThermoMapSamplingExtension::kFlagAverages);
    }
    setStatisticsChanged();
    return Constants::ReturnType::ReturnSuccess;
}

ParticleProvider::FilterMask ThermalSensor::getFilterMaskForConnectedSolvers() const
{
    ParticleProvider::FilterMask mask { 0u, 2u };
    particlesInputSlot().forEachConnectedObject([&mask](ParticleProvider* provider) {
        if (const auto* liquid = dynamic_cast<const SphLiquidSolver*>(provider))
            if (liquid->thermodynamicsActive())
                mask.anyOf |= 0x18u;
        if (const auto* volume = dynamic_cast<const SolidVolumeSolver*>(provider))
            if (volume->thermodynamicsActive())
                mask.anyOf |= SolidVolumeSolver::kSolidVolumeObjectMask;
    });
    return mask;
}

bool ThermalSensor::supportsCHTSensing(const ParticleProvider::FilterMask& mask)
{
    return (mask.anyOf & 0x38u) == 0x38u;
}

} // namespace Merix::Core
