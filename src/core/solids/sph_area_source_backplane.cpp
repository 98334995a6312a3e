#include "core/solids/sph_area_source_backplane.h"

#include "core/buffers/buffer_set.h"
#include "core/solids/area_source_backplane_owner.h"
#include "core/solids/bullet_pointers.h"
#include "core/utility/error_reporting.h"

#include <BulletCollision/CollisionShapes/btEmptyShape.h>

#include <memory>
#include <stdexcept>

namespace Merix::Core {

BulletPointers SphAreaSourceBackplane::computeBulletCollisionShape()
{
    BulletPointers pointers;
    // Bullet's shapes bring their own aligned operator new.
    pointers.m_shape = std::make_unique<btEmptyShape>();
    return pointers;
}

void SphAreaSourceBackplane::generateBoundaryParticles()
{
    // Only the sampling driver sets up the single cell; outside it there is nothing to fill.
    BufferSet* particles = samplings().empty() ? nullptr : singularParticles(false);
    if (particles)
        particles->resize(0);
    const auto* owner = dynamic_cast<const AreaSourceBackplaneOwner*>(transformParent());
    if (!owner || !particles) {
        setDirtyParticleSampling(true);
        return;
    }
    const BackplanePointProvider* points = owner->backplanePointProvider();
    if (!points)
        throwCritical<std::runtime_error>("SphAreaSourceBackplane is only compatible with CachedParticleSourceArea!");
    points->fillBackplaneBufferSet(particles, "objectSpacePosition");
    postProcessParticleGeneration(true, 0);
}

} // namespace Merix::Core
