#pragma once

#include "core/objects/connections.h"
#include "core/objects/physical.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/utility/obb.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace Merix::Core {

class StatisticRegisterItemBase;

/// Ambient air on an implicit level (no particles): one or more boxes of space with a temperature, thermal
/// properties, a pressure, a wind speed and a water-vapour budget. Liquids and solids reach it through their "Air"
/// inputs; the liquids' heat exchange treats it as a constant-temperature partner and their evaporation adds the
/// evaporated water to its vapour. Its region is its own transformed unit cube, or in the mode TriMesh the fitted
/// boxes of the solids on its "TriangleMesh" input.
class Air : public Physical
{
    Q_OBJECT
    Q_PROPERTY(double temperature READ temperature WRITE setTemperature)
    Q_PROPERTY(bool thermodynamicsEnabled READ thermodynamicsEnabled WRITE setThermodynamicsEnabled STORED false)
    Q_PROPERTY(Merix::Core::ThermoEnums::ThermodynamicSystemType thermodynamicSystemType READ thermodynamicSystemType
            WRITE setThermodynamicSystemType)
    Q_PROPERTY(double heatCapacity READ heatCapacity WRITE setHeatCapacity)
    Q_PROPERTY(double thermalConductivity READ thermalConductivity WRITE setThermalConductivity)
    Q_PROPERTY(double pressure READ pressure WRITE setPressure)
    Q_PROPERTY(double windSpeed READ windSpeed WRITE setWindSpeed)
    Q_PROPERTY(WaterVaporControlMode waterVaporControlMode READ waterVaporControlMode WRITE setWaterVaporControlMode)
    Q_PROPERTY(double relativeHumidity READ relativeHumidity WRITE setRelativeHumidity)
    Q_PROPERTY(double volume READ volume WRITE setVolume)

public:
    /// How the humidity is found: fixed, or from the vapour in a volume (given, or that of the connected solids).
    /// Key names are stored in scene files.
    enum WaterVaporControlMode : std::int32_t { Humidity = 0, Volume = 1, TriMesh = 2 };
    Q_ENUM(WaterVaporControlMode)

    /// The specific gas constant of dry air, J/(kg·K).
    static constexpr double kGasConstant = 287.05;
    /// What getAirObjectIndex yields when no air object contains the position.
    static constexpr std::size_t kNoAirObject = std::numeric_limits<std::size_t>::max();

    explicit Air(PluginFactory* factory);
    ~Air() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Physical::addPropertyGroups;
    /// Heat capacity and conductivity are shown while thermodynamics is on; "Time Stepping" is disabled.
    void enableDisableProperties() override;
    /// Marks the statistics changed and, once after loading a volume-based object, reads the humidity recorded
    /// at the start of its history.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    bool initInstance(Constants::InitMode mode) override;
    /// The two-corner box of the unit cube under the world matrix; in the modes Humidity and Volume the region
    /// follows. True when max ≥ min on every axis.
    bool updateAABB() override;
    /// Rebuilds the region, then sets the working humidity (resuming a recorded volume-based history where it
    /// matches) and the initial water vapour.
    void prepareForSimulation() override;
    /// Turns vapour into humidity (or humidity into vapour in the mode Humidity) and logs the five statistics.
    void computeStatistics() override;
    /// Air is not accelerated by force fields, so none connects to it by default.
    bool makeForceFieldDefaultConnection() const override { return false; }

    AirSlot::Output& airOutputSlot() { return m_airOutput; }
    TriangleMeshSlot::Input& triangleMeshInputSlot() { return m_triangleMeshInput; }

    /// Whether the behaviour is active; with `update` the world transform is brought up to date first.
    bool isActive(bool update);
    /// Whether `point` lies in one of the boxes (a point on a face is inside). Does not rebuild the boxes;
    /// read-only, called from parallel particle loops.
    bool isInside(const Math::vec3f& point) const
    {
        for (const OBB& box : m_geometricBoundaries)
            if (box.contains(point))
                return true;
        return false;
    }
    /// The index of the first element of `items` whose air object (`airOf`) is not null and contains `position`;
    /// kNoAirObject when none does.
    template <class T, class AirOf>
    static std::size_t getAirObjectIndex(const std::vector<T>& items, const Math::vec3f& position, const AirOf& airOf)
    {
        for (std::size_t k = 0; k < items.size(); ++k)
            if (const Air* air = airOf(items[k]); air && air->isInside(position))
                return k;
        return kNoAirObject;
    }
    static std::size_t getAirObjectIndex(const std::vector<Air*>& airs, const Math::vec3f& position)
    {
        return getAirObjectIndex(airs, position, [](Air* air) { return air; });
    }

    /// The region's boxes, rebuilt first when needed.
    const std::vector<OBB>& getGeometricBoundaries();
    /// The boxes as they stand, without a rebuild.
    const std::vector<OBB>& boxes() const { return m_geometricBoundaries; }
    /// Sets the region directly (an owner that places the air without a transform); kept until a boundary changes.
    void setBoxes(std::vector<OBB> boxes);
    void updateGeometricBoundaries();
    /// A boundary transform changed: the region is rebuilt now in an initialised scene, else on next use.
    void boundingboxTransformChanged();
    void updateAABBVisibility();
    bool aabbVisible() const { return m_aabbVisible; }
    /// Whether one of this object's boxes intersects one of `other`'s; the first such pair is reported as a
    /// warning.
    bool overlaps(Air* other);
    /// Volume, ideal-gas density of dry air and air mass.
    void updatePhysicalQuantities();
    /// The physical quantities, then the vapour the working humidity stands for.
    void initializeWaterVaporMass();
    /// In the mode TriMesh without a connected solid: a warning.
    void validateWaterVaporControlMode();
    /// Adds evaporated water (kg); no check, no lock (called outside the parallel loops).
    void addWaterVaporMass(double mass) { m_waterVaporMass += mass; }

    double temperature() const { return m_temperature; }
    void setTemperature(double value) { m_temperature = value; }
    bool thermodynamicsEnabled() const { return m_systemType != ThermoEnums::ThermodynamicSystemType::None; }
    void setThermodynamicsEnabled(bool on);
    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const { return m_systemType; }
    /// Only None and ConstantTemperature: any other type logs and throws std::runtime_error, the type stays.
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type);
    double heatCapacity() const { return m_heatCapacity; }
    void setHeatCapacity(double value) { m_heatCapacity = value; }
    double thermalConductivity() const { return m_thermalConductivity; }
    void setThermalConductivity(double value) { m_thermalConductivity = value; }
    double pressure() const { return m_pressure; }
    void setPressure(double value) { m_pressure = value; }
    double windSpeed() const { return m_windSpeed; }
    void setWindSpeed(double value) { m_windSpeed = value; }
    WaterVaporControlMode waterVaporControlMode() const { return m_waterVaporControlMode; }
    void setWaterVaporControlMode(WaterVaporControlMode mode);
    /// The initial (mode Humidity: the fixed) relative humidity in percent.
    double relativeHumidity() const { return m_relativeHumidity; }
    /// Refuses values outside [0, 100] and NaN (critical message, std::runtime_error, nothing stored).
    void setRelativeHumidity(double value);
    double volume() const { return m_volume; }
    /// Refuses negative values and NaN (critical message, std::runtime_error, nothing stored).
    void setVolume(double value);

    /// The working relative humidity (percent) the evaporation sees.
    double currentRelativeHumidity() const { return m_currentRelativeHumidity; }
    double airVolume() const { return m_airVolume; }
    double airDensity() const { return m_airDensity; }
    double airMass() const { return m_airMass; }
    double waterVaporMass() const { return m_waterVaporMass; }

private:
    enum Statistic : std::size_t {
        kRelativeHumidity,
        kAirVolume,
        kAirDensity,
        kAirMass,
        kWaterVaporMass,
        kStatisticCount
    };

    void onSolidConnected(SphRigid* solid);
    void onSolidCleanup(SphRigid* solid, bool airTornDown, bool solidTornDown);
    /// Whether the object's scene has finished creating or opening.
    bool sceneInitialized() const;
    QString sceneTimeText() const;

    AirSlot::Output m_airOutput;
    TriangleMeshSlot::Input m_triangleMeshInput;
    double m_temperature = 25.0;
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
    double m_heatCapacity = 1012.0;
    double m_thermalConductivity = 0.026;
    double m_pressure = 101325.0;
    double m_windSpeed = 0.0;
    WaterVaporControlMode m_waterVaporControlMode = Humidity;
    double m_relativeHumidity = 0.0;
    double m_volume = 0.0;

    double m_airVolume = 0.0;
    double m_airDensity = 0.0;
    double m_airMass = 0.0;
    double m_currentRelativeHumidity = 0.0;
    double m_waterVaporMass = 0.0;
    double m_resumeTime = -1.0;
    double m_resumeRelativeHumidity = -1.0;
    bool m_resumeCheckPending = false;
    bool m_boundariesDirty = true;
    std::vector<OBB> m_geometricBoundaries;
    bool m_aabbVisible = true;
    StatisticRegisterItemBase* m_statistics[kStatisticCount] = {};
};

} // namespace Merix::Core
