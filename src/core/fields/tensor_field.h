#pragma once

#include <QtCore/QObject>

#include <cstdint>
#include <limits>

namespace Merix::Core {

/// The kinds of quantity a field answers; the key names are scene-file vocabulary.
class TensorFieldEnums
{
    Q_GADGET

public:
    enum QuantityType : std::int32_t {
        Acceleration = 0,
        Temperature = 1,
        Velocity = 2,
        HeatFlux = 3,
        HeatTransferCoefficient = 4,
    };
    Q_ENUM(QuantityType)
};

/// Imported field data of an object, possibly transient over a time window. Its import and lookups are not
/// built yet.
class TensorField
{
    Q_GADGET

public:
    /// How the samples of imported field data are stored. Key names are stored in scene files.
    enum TensorStorageImplementation : std::int32_t { Grid = 0, Gridless = 1 };
    Q_ENUM(TensorStorageImplementation)

    TensorStorageImplementation tensorStorageImplementation() const { return m_storage; }
    /// Selects grid or gridless storage of the field data.
    void setTensorStorageImplementation(TensorStorageImplementation storage) { m_storage = storage; }

    /// Resets the time window of transient data: no time is loaded.
    void resetTimes()
    {
        m_firstTime = std::numeric_limits<double>::quiet_NaN();
        m_lastTime = std::numeric_limits<double>::quiet_NaN();
    }
    double firstTime() const { return m_firstTime; }
    double lastTime() const { return m_lastTime; }
    /// The time window of the loaded transient data.
    void setTimes(double first, double last)
    {
        m_firstTime = first;
        m_lastTime = last;
    }

private:
    TensorStorageImplementation m_storage = Gridless;
    double m_firstTime = std::numeric_limits<double>::quiet_NaN();
    double m_lastTime = std::numeric_limits<double>::quiet_NaN();
};

} // namespace Merix::Core
