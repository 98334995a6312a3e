#pragma once

#include "core/sensors/data_field_wrapper.h"

#include <cstdint>

namespace Merix::Core {

/// Fluid height projected onto an area. Its measurement is not built yet.
class HeightField : public DataFieldWrapper<float>
{
    Q_OBJECT
    Q_PROPERTY(MeasurementType measurementType MEMBER m_measurementType)

public:
    enum MeasurementType : std::int32_t { MaxPosition = 0, VolumeHeight = 1 };
    Q_ENUM(MeasurementType)

    explicit HeightField(PluginFactory* factory)
        : DataFieldWrapper<float>(factory)
    { }

    MeasurementType measurementType() const { return m_measurementType; }

private:
    MeasurementType m_measurementType = MaxPosition;
};

} // namespace Merix::Core
