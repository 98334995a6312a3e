// The parts of the material interface that read the tracer's records and trace on through the scene; they
// live with the renderer, whose records and query they use.

#include "core/objects/material.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/tracer_records.h"

namespace Merix::Core {

using Renderer::ShadedColor;
using Renderer::TracerHints;
using Renderer::TracerIntersection;

Math::vec3f Material::getPreviousTransmittance(const TracerIntersection& intersection) const
{
    const Material* medium = intersection.medium.material;
    if (!m_usePreviousTransmittance || !medium)
        return Math::vec3f(1.0f, 1.0f, 1.0f);
    return medium->getSpecificPreviousTransmittance(intersection);
}

ShadedColor Material::getTransmittanceColor(const Math::vec3f& point, const Math::vec3f& weight, float factor,
    Renderer::MerixRenderer* renderer, const TracerIntersection& intersection, Renderer::RandomEngine* engine) const
{
    ShadedColor result {};
    if (!intersection.hasHit || !(factor > 0.000001f))
        return result;
    const Math::vec3f& direction = intersection.ray.direction();
    const Ray behind(point + intersection.offsetEpsilon * direction, direction);
    TracerHints hints = intersection.nextHints;
    hints.weight = weight * factor;
    hints.startsOnSurface = true;
    hints.medium = intersection.nextMedium;
    const TracerIntersection next = renderer->getIntersection(behind, hints);
    const ShadedColor seen = renderer->sampleIntersectionColor(next.material, next, engine);
    result.color = seen.color * factor;
    result.transmittance = seen.transmittance * factor;
    return result;
}

} // namespace Merix::Core
