#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the sensors.
class Sensor : public Spatial
{
    Q_OBJECT

public:
    explicit Sensor(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// The sensor's results are out of date; the owner clears it when it has measured again. Raised by the
    /// solids whose new sampling a mesh-colouring sensor measures.
    bool changed() const { return m_changed; }
    void setChanged(bool changed) { m_changed = changed; }

private:
    bool m_changed = false;
};

} // namespace Merix::Core
