#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the fluid surface meshers; the geometry manager owns them and drives their frame data.
class MeshConstructor : public Spatial
{
    Q_OBJECT

public:
    explicit MeshConstructor(PluginFactory* factory = nullptr)
        : m_particlesInput(this, this)
    {
        setFactory(factory);
        addBuiltInSlot(&m_particlesInput);
    }

    /// The particle solvers whose particles are meshed.
    ParticlePostProcessorSlot::Input& particlesInputSlot() { return m_particlesInput; }

    /// Computes the mesh of the current frame; nothing yet.
    virtual void update() { }
    /// Drops the mesh held in memory; nothing yet.
    virtual void cleanInMemoryData(bool) { }

private:
    ParticlePostProcessorSlot::Input m_particlesInput;
};

} // namespace Merix::Core
