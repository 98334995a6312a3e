// The colour sampling of the renderer's hits.

#include "core/objects/material.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/tracer_records.h"

#include <algorithm>

namespace Merix::Core::Renderer {

namespace {

float largestComponent(const Math::vec3f& v)
{
    return std::max({ v[0], v[1], v[2] });
}

/// Bright samples are limited so that one hot sample cannot dominate a pixel's mean.
Math::vec3f limitedColor(const Math::vec3f& color)
{
    const float largest = largestComponent(color);
    return largest > 3.0f ? color * (3.0f / largest) : color;
}

} // namespace

ShadedColor MerixRenderer::sampleIntersectionColor(
    Material* material, const TracerIntersection& intersection, RandomEngine* engine)
{
    if (!intersection.nextHints.isPathTracingSample && material->usePathtracing(intersection)) {
        const auto count = static_cast<unsigned>(
            static_cast<float>(m_numSamplesPerFragment) * largestComponent(intersection.nextHints.weight));
        if (count > 1) {
            TracerIntersection sample = intersection;
            sample.nextHints.isPathTracingSample = true;
            ShadedColor sum {};
            for (unsigned i = 0; i < count; ++i) {
                const ShadedColor shaded = material->getColor(this, sample, engine);
                sum.color += limitedColor(shaded.color);
                sum.transmittance += shaded.transmittance;
            }
            const float inverse = 1.0f / static_cast<float>(count);
            return ShadedColor { sum.color * inverse, sum.transmittance * inverse };
        }
    }
    ShadedColor shaded = material->getColor(this, intersection, engine);
    shaded.color = limitedColor(shaded.color);
    return shaded;
}

} // namespace Merix::Core::Renderer
