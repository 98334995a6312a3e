#pragma once

#include "core/fields/tensor_field_interface.h"

#include <QtCore/QObject>

#include <cstdint>
#include <limits>

namespace Merix::Core {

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
