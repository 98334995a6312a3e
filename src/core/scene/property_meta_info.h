#pragma once

#include "core/scene/quantity_info.h"

namespace Merix::Core {

/// What Qt's meta-object system does not know about a property. Least form: its physical quantity;
/// the property system adds the display texts, flags, defaults, enumeration entries and keyframe mapping.
class PropertyMetaInfo
{
public:
    Properties::QuantityInfo m_QuantityInfo;
};

} // namespace Merix::Core
