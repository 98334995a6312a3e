#pragma once

#include "core/buffers/buffer_set.h"
#include "core/buffers/parent_id_and_level.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Particles that resampling collects (one container per thread) before it appends them to a solver with
/// addParticles_withoutmpiFiltering.
struct ParticlesToAdd
{
    BufferSet m_particles;
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
    /// Bound only when the target solver has the column enabled.
    BufferSet::TypedBufferRef<Math::vec3f> m_velocities;
    BufferSet::TypedBufferRef<float> m_pressures;
    BufferSet::TypedBufferRef<float> m_temperatures;
    BufferSet::TypedBufferRef<ParentIdAndLevel> m_parentInfos;

    /// Adds "Position" and "ParentInfos", then "Velocity", "Pressure" and "temperature" where `target` has them
    /// enabled; each reordered, with a zero default.
    void init(const BufferSet& target);
};

} // namespace Merix::Core
