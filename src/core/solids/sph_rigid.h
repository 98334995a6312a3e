#pragma once

#include "core/objects/connections.h"
#include "core/solids/particle_rigid.h"
#include "core/solvers/particle_receiver.h"

#include <utility>

namespace Merix::Core {

/// A solid of the SPH liquids: takes its particle spacing from an SPH solver, offers its triangle mesh to
/// sources and takes air.
class SphRigid : public ParticleRigid, public ParticleReceiver
{
    Q_OBJECT

public:
    explicit SphRigid(PluginFactory* factory = nullptr);
    ~SphRigid() override;

    /// "ParticleSpacing" input.
    ParticleSpacingSlot::Input& particleSpacingInputSlot() { return m_particleSpacingInput; }
    TriangleMeshSlot::Output& triangleMeshOutputSlot() { return m_triangleMeshOutput; }

    // The receiving side, until the solid's boundary particles and air exchange arrive: no particles of its
    // own (radius 0), no emission into it and no heat exchange.
    double particleRadius() const override { return 0.0; }
    bool allowsParticleEmission() const override { return false; }
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet&, bool) override { return { 0, 0 }; }
    bool thermodynamicsActive() const override { return false; }
    bool thermallyInteractsWithOtherObjects() const override { return false; }
    AirSlot::Input& airInputSlot() { return m_airInput; }

private:
    ParticleSpacingSlot::Input m_particleSpacingInput;
    TriangleMeshSlot::Output m_triangleMeshOutput;
    AirSlot::Input m_airInput;
};

} // namespace Merix::Core
