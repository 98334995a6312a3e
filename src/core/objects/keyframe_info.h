#pragma once

#include "core/units/unit.h"

#include <QtCore/QString>

namespace Merix::Core::Properties {

/// What the keyframes of a property are positioned over: time in seconds unless the property is keyed
/// over another quantity of its object.
class KeyframeInfo
{
public:
    /// "time" in seconds.
    KeyframeInfo();

    /// Exactly "time" (case-sensitive).
    bool mappedAgainstTime() const;

    QString m_MappedQuantity;
    Units::Unit m_MappedUnit;
};

} // namespace Merix::Core::Properties
