// The renderer's closest-hit query: triangles, lines, single-particle liquids and implicit surfaces in the
// frame's scene, then the background sphere; and the proximity of solids at points.

#include "core/domains/boundary_domain_volume.h"
#include "core/domains/clipping_object.h"
#include "core/domains/ray_mask.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/material.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/light.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/surface_object.h"
#include "core/rendering/tracer_records.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_scene.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/bvh/closest_leaf_result.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core::Renderer {

using Math::vec3f;

namespace {

float largestWeight(const vec3f& v)
{
    return std::max({ v[0], v[1], v[2] });
}

/// The background where a ray leaves the scene: the sphere about `centre` of `radius`, shaded by the gradient of
/// the two colours or, for reflected rays, by the artificial hemisphere.
vec3f backgroundSphereColor(const Ray& ray, const vec3f& centre, float radius, const vec3f& first, const vec3f& second,
    bool hemisphere, float scale)
{
    const vec3f o = ray.origin() - centre;
    const vec3f& d = ray.direction();
    const float a = d.dot(d);
    const float b = 2.0f * o.dot(d);
    const float c = o.dot(o) - radius * radius;
    const float discriminant = b * b - 4.0f * a * c;
    if (discriminant < 0.0f)
        return first;
    const float root = std::sqrt(discriminant);
    const float nearT = (-b - root) / (2.0f * a);
    const float farT = (-b + root) / (2.0f * a);
    if (nearT < 0.0f && farT < 0.0f)
        return first;
    const float t = nearT < 0.0f ? farT : nearT;
    const vec3f p = o + d * t;
    vec3f color;
    if (hemisphere) {
        constexpr float k = 0.57735026f;
        const float length = p.length();
        const vec3f n = length > 0.0f ? p / length : p;
        const float g = std::max(n.dot(vec3f(-k, -k, -k)), n.dot(vec3f(k, k, k)));
        color = vec3f(0.4f, 0.4f, 0.4f) * (1.0f - g) + vec3f(1.0f, 1.0f, 1.0f) * g;
    } else {
        const float sx = -0.70710677f - p[0] / radius;
        const float sz = -0.70710677f - p[2] / radius;
        const double f = std::sqrt(sx * sx + sz * sz) / 2.0;
        double firstWeight;
        double secondWeight;
        if (!(f > 0.0)) {
            firstWeight = 0.0;
            secondWeight = 1.0;
        } else if (!(f < 1.0)) {
            firstWeight = 1.0;
            secondWeight = 0.0;
        } else {
            firstWeight = f;
            secondWeight = 1.0 - f;
        }
        color = first * static_cast<float>(firstWeight) + second * static_cast<float>(secondWeight);
    }
    return color * scale;
}

} // namespace

TracerIntersection MerixRenderer::getIntersection(const Ray& ray, const TracerHints& hints) const
{
    TracerIntersection result(ray, hints, m_transparentBackground);
    result.material = m_backgroundMaterial.get();
    // A ray that would add too little to its pixel is not traced: black background.
    if (m_minContribution >= static_cast<double>(largestWeight(hints.weight)))
        return result;

    const auto toBackground = [&]() {
        const vec3f first = m_frameBackgroundSet ? m_frameBackgroundColor : firstBackgroundColor().asRgbF();
        const vec3f second = m_frameBackgroundSet
            ? m_frameBackgroundColor2
            : (m_useSceneBackground && scene() ? sceneContext()->backgroundColor2() : m_backgroundColor2).asRgbF();
        const float radius = hints.depth != 0 ? m_farDistance : m_nearExtent;
        result.color = backgroundSphereColor(ray, m_eyePoint, radius, first, second,
            m_useArtificialSecondaryHemisphere && hints.isReflectedRay, hints.backgroundScale);
        result.material = m_backgroundMaterial.get();
        result.hasHit = false;
        return result;
    };

    if (hints.reflectionDepth > m_effectiveMaxReflectionBounces || !(hints.maxDistance > 0.0f))
        return toBackground();

    const std::int32_t secondary = hints.reflectionDepth > 0 ? 1 : 0;
    if (hints.medium.solver || hints.solidDepth < m_effectiveMaxSolidDepth) {
        TriangleHit triangle { nullptr, Ray::Intersection() };
        triangle.second.m_Distance = hints.maxDistance;
        triangle.second.m_Flags = secondary;
        closestTriangleHit(*m_triangleScene, ray, triangle);
        if (triangle.first) {
            const TriangleSurface& record = *triangle.first;
            const MeshCache<TriangleSurface>& cache = *record.meshCache;
            const SurfaceObject* surface = cache.m_Owner;
            result.hit = triangle.second;
            result.hit.m_Distance = triangle.second.m_Distance - surface->tracedIntersectionOffset();
            const TriangleIndexed& corners = cache.m_Mesh->getTriangles()[record.triangleIndex];
            const vec3f normal = cache.m_Vertices[corners.second].normal * triangle.second.m_Coordinate
                + cache.m_Vertices[corners.third].normal * triangle.second.m_Coordinate2
                + cache.m_Vertices[corners.first].normal * triangle.second.m_Coordinate3;
            for (int k = 0; k < 3; ++k)
                result.hit.m_Auxiliary[k] = normal[k];
            result.hasHit = true;
            result.transparency = 0.0f;
            result.material = nullptr;
            surface->getSurfaceProperties(&result);
            if (!result.material)
                result.material = m_defaultColorMaterial.get();
        }

        const float bound = result.hit.m_Distance;
        if (m_lineHierarchy && bound > 0.0f) {
            SegmentHit segment { nullptr, Ray::Intersection() };
            segment.second.m_Distance = bound;
            segment.second.m_Flags = secondary;
            closestSegmentHit(*m_lineHierarchy, ray, segment);
            if (segment.first) {
                result.hit = segment.second;
                result.hasHit = true;
                result.material = m_defaultColorMaterial.get();
                const TransformedLineGeometry& geometry = *segment.first->owner();
                const auto& indices = geometry.indices();
                const auto& colors = geometry.source().colors();
                const Color32& c0 = colors[indices[segment.first->indexPosition()]];
                const Color32& c1 = colors[indices[segment.first->indexPosition() + 1]];
                const float u = segment.second.m_Coordinate;
                const auto mix = [u](std::uint8_t a, std::uint8_t b) {
                    return ((1.0f - u) * static_cast<float>(a) + u * static_cast<float>(b)) / 255.0f;
                };
                result.color = vec3f(mix(c0.red(), c1.red()), mix(c0.green(), c1.green()), mix(c0.blue(), c1.blue()));
                result.transparency = 1.0f - mix(c0.alpha(), c1.alpha());
            }
        }
    }

    bool searchFluids;
    if (!hints.isShadowRay)
        searchFluids = hints.fluidDepth < m_effectiveMaxFluidDepth;
    else if (photonMap(Caustics).m_enabled && hints.light && hints.light->enablePhotonMapping())
        searchFluids = true;
    else
        searchFluids = m_fluidCastsShadows && hints.fluidDepth < m_effectiveMaxFluidDepth;
    if (searchFluids) {
        findParticleIntersection(ray, &result, hints);
        findFluidIntersection(ray, &result, hints);
    } else {
        result.medium.setSolver(nullptr);
    }

    if (!result.hasHit)
        return toBackground();

    vec3f normal(result.hit.m_Auxiliary[0], result.hit.m_Auxiliary[1], result.hit.m_Auxiliary[2]);
    const float length = normal.length();
    if (length > 0.0f)
        normal = normal / length;
    if (normal.dot(ray.direction()) > 0.0f)
        normal = normal * -1.0f;
    for (int k = 0; k < 3; ++k)
        result.hit.m_Auxiliary[k] = normal[k];

    const float t = result.hit.m_Distance;
    result.nextHints.maxDistance = hints.maxDistance - t;
    if (!hints.medium.material && !result.nextMedium.material && result.material->isVolumetric()) {
        result.nextMedium.setMaterial(result.material);
        result.nextMedium.color = result.color;
    }
    if (result.medium.solver || result.nextMedium.solver)
        ++result.nextHints.fluidDepth;
    else
        ++result.nextHints.solidDepth;

    const vec3f& o = ray.origin();
    const double reach
        = (static_cast<double>(o[0]) * o[0] + static_cast<double>(o[1]) * o[1] + static_cast<double>(o[2]) * o[2] + t)
        * 0.0000001;
    const auto epsilon = static_cast<float>(reach);
    result.offsetEpsilon = epsilon > 0.00001f ? std::min(epsilon, 0.01f) : 0.00001f;
    return result;
}

void MerixRenderer::findParticleIntersection(
    const Ray& ray, TracerIntersection* intersection, const TracerHints& hints) const
{
    for (const FluidData* record : m_singleParticleFluids) {
        ParticleSolver* solver = record->solver;
        if (!record->particleTree || !record->squaredRadii)
            continue;
        RayMask mask;
        clipRay(ray, solver, &mask);
        const auto spacing = static_cast<float>(solver->spacing());
        float t0 = hints.medium.solver ? spacing : 0.0f;
        if (mask.isClipped(t0))
            t0 = std::max(t0, mask.getNextInsideOutEvent(t0).t - spacing);
        const auto radius = static_cast<float>(solver->particleRadius());
        // A sphere hit in a clipped stretch of the ray is passed by: the search goes on from the end of that
        // stretch, so particles behind it can still be seen. Each round passes at least one event of the mask.
        std::pair<const vec3f*, Ray::Intersection> best { nullptr, Ray::Intersection() };
        Ray shifted(ray.posAt(t0), ray.direction());
        for (std::size_t round = 0; round <= mask.events.size(); ++round) {
            shifted = Ray(ray.posAt(t0), ray.direction());
            best = { nullptr, Ray::Intersection() };
            best.second.m_Distance = intersection->hit.m_Distance - t0;
            record->particleTree->rayIntersectClosest(record->particleTree->root(), shifted, radius, best, 0u);
            if (!best.first || !mask.isClipped(best.second.m_Distance + t0))
                break;
            const float next = mask.getNextInsideOutEvent(best.second.m_Distance + t0).t;
            best.first = nullptr;
            if (next >= RayMask::kNoEventParameter)
                break;
            t0 = next;
        }
        if (!best.first)
            continue;
        const float t = best.second.m_Distance;
        intersection->hit = best.second;
        vec3f normal = shifted.posAt(t) - *best.first;
        const float length = normal.length();
        if (length > 0.0f)
            normal = normal / length;
        for (int k = 0; k < 3; ++k)
            intersection->hit.m_Auxiliary[k] = normal[k];
        intersection->hit.m_Distance = t + t0;
        // A liquid without material is shaded like every other hit without one.
        Material* material = solver->getMaterial();
        intersection->material = material ? material : m_defaultColorMaterial.get();
        intersection->hasHit = true;
        const std::size_t index
            = static_cast<std::size_t>(best.first - record->particleTree->m_container.m_positions.data());
        intersection->color = record->colors ? record->colors[index].asRgbF() : vec3f(1.0f, 1.0f, 1.0f);
        intersection->transparency = static_cast<float>(1.0 - solver->opacity());
        auto* liquid = dynamic_cast<SphLiquidSolver*>(solver);
        if (hints.medium.solver && static_cast<ParticleSolver*>(hints.medium.solver) == solver) {
            intersection->medium.setSolver(liquid);
            intersection->nextMedium.setSolver(nullptr);
        } else {
            intersection->medium.setSolver(nullptr);
            intersection->nextMedium.setSolver(liquid);
        }
    }
}

bool MerixRenderer::useSingleParticleRenderingForFluid(ParticleSolver* solver)
{
    const auto* material = dynamic_cast<const SurfaceMaterial*>(solver->getMaterial());
    return material && material->renderSingleParticles();
}

float MerixRenderer::getRigidInProximityOpacity(const vec3f& point, float radius) const
{
    if (!m_triangleScene || !m_triangleScene->m_bvh || m_triangleScene->m_bvh->m_container.m_elements.empty())
        return 0.0f;
    ClosestLeafResult closest(radius * radius);
    m_triangleScene->getClosestLeaf(point, closest);
    if (!closest.found())
        return 0.0f;
    const TriangleSurface* triangle = m_triangleScene->m_bvh->m_container.m_elements[closest.m_index];
    const SurfaceObject* owner = triangle->meshCache ? triangle->meshCache->m_Owner : nullptr;
    return owner ? owner->proximityOpacity() : 0.0f;
}

} // namespace Merix::Core::Renderer
