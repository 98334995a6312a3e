#include "core/solvers/cohesion/surface_particles_and_normal.h"

namespace Merix::Core {

void SurfaceParticlesAndNormal::compute(
    ParticleColliderInterface&, int count, const std::function<void(int, bool, Math::vec3f, float)>& report, bool)
{
    const Math::vec3f zero(0.0f, 0.0f, 0.0f);
#pragma omp parallel for schedule(static)
    for (int i = 0; i < count; ++i)
        report(i, false, zero, 0.0f);
}

} // namespace Merix::Core
