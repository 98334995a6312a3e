#pragma once

#include "core/objects/spatial.h"
#include "core/rendering/tracer_records.h"

namespace Merix::Core {

/// Base of the lights.
class Light : public Spatial
{
    Q_OBJECT

public:
    explicit Light(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// The light's photons feed the caustic photon map; shadow rays towards it then always see the liquids.
    virtual bool enablePhotonMapping() const { return false; }
    /// The independent sample stream of the light's area samples.
    Renderer::MonteCarloSamplingDomain& samplingDomain() { return m_samplingDomain; }

private:
    Renderer::MonteCarloSamplingDomain m_samplingDomain;
};

} // namespace Merix::Core
