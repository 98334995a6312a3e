// The ray march through the liquids' signed distance field: blocks of four samples, empty space skipped by
// sphere casts against the surface particles, the hit placed between the samples of the first sign change and
// shaded from the particles around it; and the clipping of objects along rays, which the other queries share.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/boundary_domain_volume.h"
#include "core/domains/clipping_object.h"
#include "core/domains/ray_mask.h"
#include "core/objects/material.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/tracer_records.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/sampling/perlin_noise_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Merix::Core::Renderer {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

namespace {

/// The smallest march step, in particle spacings: a zero or tiny zStepFactor would never get anywhere.
constexpr double kMinimumMarchStep = 1e-3;

float marchNodeBound(const BVHNode* node)
{
    return std::bit_cast<float>(node->m_userData);
}

float marchBoxDistance2(const AABB& box, const vec3f& p)
{
    float sum = 0.0f;
    for (int a = 0; a < 3; ++a) {
        const float below = box.min()[a] - p[a];
        const float above = p[a] - box.max()[a];
        if (below > 0.0f)
            sum += below * below;
        else if (above > 0.0f)
            sum += above * above;
    }
    return sum;
}

/// Visits the leaves of `root` whose boxes lie closer to `p` than their bound × `scale2` allows.
template <class Leaf>
void marchGatherLeaves(const BVHNode* root, const vec3f& p, float scale2, const Leaf& leaf)
{
    ParticleBVHQueries::forEachEnteredLeaf(
        root, [&](const BVHNode* node) { return marchBoxDistance2(node->m_aabb, p) < marchNodeBound(node) * scale2; },
        leaf);
}

float marchLargestWeight(const vec3f& v)
{
    return std::max({ v[0], v[1], v[2] });
}

} // namespace

float computeCorrectedZhouBridsonNormal(
    const vec3f& r, const Math::matrix33f& J, float c, const vec3f& g, vec3f& normal, const vec3f& perturbation)
{
    vec3f n;
    for (int k = 0; k < 3; ++k) {
        float jr = 0.0f;
        for (int m = 0; m < 3; ++m)
            jr += J(k, m) * r[m];
        n[k] = r[k] - jr;
    }
    const float h = n.length();
    n = n + perturbation;
    const float length = n.length();
    if (length > 0.0f)
        n = n / length;
    if (c < 1.0f) {
        const float gl = g.length();
        const vec3f outward = gl > 0.0f ? g * (-1.0f / gl) : g * -1.0f;
        normal = n * c + outward * (1.0f - c);
    } else {
        normal = n;
    }
    return h;
}

double MerixRenderer::fluidMarchStep(double zStepFactor, const vec3f& weight, double spacing)
{
    double step;
    if (zStepFactor >= 1.0) {
        step = zStepFactor * spacing;
    } else {
        // Weak rays march with coarser steps.
        const double w = marchLargestWeight(weight);
        if (w >= 1.0)
            step = zStepFactor * spacing;
        else if (w <= 0.0)
            step = spacing;
        else
            step = (zStepFactor * w + 1.0 - w) * spacing;
    }
    // NaN fails the comparison and takes the floor too.
    return step >= kMinimumMarchStep * spacing ? step : kMinimumMarchStep * spacing;
}

void MerixRenderer::findFluidIntersection(
    const Ray& ray, TracerIntersection* intersection, const TracerHints& hints) const
{
    if (m_fluidGroups.empty())
        return;
    float delta0 = 0.00001f;
    if (intersection->hasHit) {
        const vec3f& o = ray.origin();
        const double reach = (static_cast<double>(o[0]) * o[0] + static_cast<double>(o[1]) * o[1]
                                 + static_cast<double>(o[2]) * o[2] + intersection->hit.m_Distance)
            * 0.0000001;
        delta0 = reach > 0.00001 ? static_cast<float>(std::min(reach, 0.01)) : 0.00001f;
    }
    constexpr float kUnset = std::numeric_limits<float>::max();

    for (const auto& groupPointer : m_fluidGroups) {
        const FluidGroup& group = *groupPointer;
        const FluidData& root = *group.front();
        ParticleSolver* solver = root.solver;
        SphLiquidSolver* liquid = root.liquid;
        const float tBest = intersection->hit.m_Distance;
        Material* material = solver->getMaterial();
        const FractalPerlinNoise* noise = root.tangentFrames && material && material->noiseAmplitudeMultiplier() > 0.0
            ? material->noiseMap()
            : nullptr;

        if (hints.startsOnSurface && hints.medium.solver && static_cast<ParticleSolver*>(hints.medium.solver) != solver)
            continue;
        if (solver->excludeFromReflections() && hints.reflectionDepth > 0)
            continue;
        const double spacingD = solver->spacing();
        const auto spacing = static_cast<float>(spacingD);
        const float delta = std::min(0.5f * spacing, delta0);
        RayMask mask;
        clipRay(ray, solver, &mask);

        const auto step = static_cast<float>(fluidMarchStep(m_zStepFactor, hints.weight, spacingD));

        float prevT = 0.0f;
        float prevD = kUnset;
        float prevBlend = kUnset;
        float t = 0.0f;
        const bool onSurface = hints.startsOnSurface;
        if (onSurface) {
            prevT = 0.1f * step;
            const bool insideThis = hints.medium.solver && static_cast<ParticleSolver*>(hints.medium.solver) == solver;
            prevD = insideThis ? 0.1f * step : -0.1f * step;
            t = 1.1f * step;
        }
        const float tMax = step + tBest + 0.000001f;
        if ((onSurface && !(t < tMax)) || !(tMax > 0.0f))
            continue;

        float clipStart = -kUnset;
        vec3f clipNormal;
        vec3f lastInside = ray.origin();
        bool crossing = false;
        float t1 = 0.0f;
        float d1 = 0.0f;
        float blend1 = 0.0f;
        const auto setMedium = [&](bool inside) {
            SphLiquidSolver* wanted = inside ? liquid : nullptr;
            if (intersection->medium.solver != wanted)
                intersection->medium.setSolver(wanted);
        };

        while (t < tMax) {
            if (mask.isClipped(t)) {
                const RayMask::InsideOutEvent event = mask.getNextInsideOutEvent(t);
                if (!(event.t < RayMask::kNoEventParameter))
                    break;
                prevT = event.t - 0.000001f;
                prevD = -0.000001f;
                clipStart = prevT;
                clipNormal = event.normal;
                t = prevT + step;
                continue;
            }
            const vec3f& o = ray.origin();
            const vec3f& d = ray.direction();
            const simd_float4 ts(t, t + step, t + 2.0f * step, t + 3.0f * step);
            vec3s points(simd_float4(o[0]) + ts * simd_float4(d[0]), simd_float4(o[1]) + ts * simd_float4(d[1]),
                simd_float4(o[2]) + ts * simd_float4(d[2]));
            simd_float4 distances;
            simd_float4 blends;
            if (computeSignedDistances(group, points, distances, blends)) {
                alignas(16) float dl[4], bl[4], tl[4];
                _mm_store_ps(dl, distances.m_Value);
                _mm_store_ps(bl, blends.m_Value);
                _mm_store_ps(tl, ts.m_Value);
                for (int k = 0; k < 4; ++k) {
                    if (!onSurface) {
                        setMedium(prevD > 0.0f);
                        if (intersection->medium.solver)
                            lastInside = ray.posAt(prevT);
                    }
                    if (prevD != kUnset && (prevD > 0.0f) != (dl[k] > 0.0f)) {
                        crossing = true;
                        t1 = tl[k];
                        d1 = dl[k];
                        blend1 = bl[k];
                        break;
                    }
                    prevT = tl[k];
                    prevD = dl[k];
                    prevBlend = bl[k];
                }
                if (crossing)
                    break;
            }

            // No crossing in this block: skip ahead to the next surface particle along the ray.
            const float after = t + 4.0f * step;
            const Ray cast(ray.posAt(after), ray.direction());
            float nearest = kUnset;
            for (const FluidData* record : group) {
                if (!record->particleTree || (record->particleTree->root()->m_mask & 1u))
                    continue;
                std::pair<const vec3f*, Ray::Intersection> best { nullptr, Ray::Intersection() };
                best.second.m_Distance = tBest;
                record->particleTree->rayIntersectClosest(
                    record->particleTree->root(), cast, record->kernelRadius, best, 1u);
                if (best.first)
                    nearest = std::min(nearest, best.second.m_Distance);
            }
            if (nearest == kUnset)
                break;
            t = nearest < 0.0f ? after : after + nearest;
        }

        if (crossing) {
            const float t0 = prevT;
            const float d0 = prevD;
            const float f = -d0 / (d1 - d0);
            const float u = (1.0f - f) * t0 + f * t1;
            if (!(u > tBest)) {
                const float blend0 = prevBlend == kUnset ? blend1 : prevBlend;
                shadeFluidHit(group, ray, intersection, std::min(tBest - 2.0f * delta, u),
                    ray.posAt(t1) * f + ray.posAt(t0) * (1.0f - f), f * blend1 + (1.0f - f) * blend0, noise,
                    clipStart == t0, clipNormal, d0 > 0.0f);
                continue;
            }
        }

        // No hit from this group: an earlier hit immersed in it takes the liquid's colour around the last point
        // inside. Without a particle near that point the medium keeps its colour.
        if (!onSurface && intersection->hasHit && liquid && intersection->medium.solver == liquid && root.particleTree
            && root.colors) {
            const float r1 = root.kernelRadius;
            const float inverse2 = root.inverseKernelRadiusSquared;
            const vec3f* positions = root.particleTree->m_container.m_positions.data();
            vec3f sum(0.0f, 0.0f, 0.0f);
            float weight = 0.0f;
            const auto near
                = [&](const BVHNode* node) { return marchBoxDistance2(node->m_aabb, lastInside) < r1 * r1; };
            ParticleBVHQueries::forEachEnteredLeaf(root.particleTree->root(), near, [&](const BVHNode* node) {
                for (std::uint32_t j = node->m_begin; j < node->m_end; ++j) {
                    const float d2 = (positions[j] - lastInside).squaredLength();
                    const float a = 1.0f - d2 * inverse2;
                    if (!(a > 0.0f))
                        continue;
                    const float w = a * a * a;
                    weight += w;
                    sum = sum + root.colors[j].asRgbF() * w;
                }
            });
            if (weight > 0.0f)
                intersection->medium.color = sum / weight;
        }
    }
}

void MerixRenderer::shadeFluidHit(const FluidGroup& group, const Ray& ray, TracerIntersection* intersection, float tHit,
    const vec3f& p, float blend, const FractalPerlinNoise* noise, bool fromClipping, const vec3f& clipNormal,
    bool leaving) const
{
    const FluidData& root = *group.front();
    ParticleSolver* solver = root.solver;
    SphLiquidSolver* liquid = root.liquid;
    const auto spacing = static_cast<float>(solver->spacing());
    const float c = std::clamp((blend - 0.5f) * 2.0f, 0.0f, 1.0f);
    const auto scale = static_cast<float>(m_surfaceSmoothingRadiusFactor / m_smoothingRadiusFactor);
    const float scale2 = scale * scale;
    const bool adaptive = m_effectiveSdfMethod == Density_Adaptive;
    const float rn
        = c * (spacing * static_cast<float>(m_surfaceSmoothingRadiusFactor)) + (1.0f - c) * root.kernelRadius;
    const float rn2 = rn * rn;
    const float inverseRn2 = 1.0f / rn2;

    float W = 0.0f;
    float E = 0.0f;
    vec3f gradient(0.0f, 0.0f, 0.0f);
    float spacingSum = 0.0f;
    vec3f gradientW(0.0f, 0.0f, 0.0f);
    vec3f S[3] = { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f) };
    vec3f P(0.0f, 0.0f, 0.0f);
    vec3f colorSum(0.0f, 0.0f, 0.0f);
    float speedSum = 0.0f;
    float noiseWeight = 0.0f;
    vec3f noiseTilt(0.0f, 0.0f, 0.0f);

    for (const FluidData* record : group) {
        if (!record->particleTree || !record->colors)
            continue;
        BufferSet& particles = record->solver->particleColumns();
        const auto* velocityColumn = particles.getTypedBuffer<vec3f>("Velocity", true);
        const vec3f* velocities = velocityColumn && velocityColumn->isEnabled() ? velocityColumn->typedData() : nullptr;
        const auto* idColumn = particles.getTypedBuffer<unsigned int>("ID", true);
        const unsigned int* ids = idColumn && idColumn->isEnabled() ? idColumn->typedData() : nullptr;
        const vec3f* positions = record->particleTree->m_container.m_positions.data();
        const float* scales = record->volumeScales;
        const float* k = record->squaredInverseKernelRadii;
        const auto recordSpacing = static_cast<float>(record->solver->spacing());
        const bool useNoise = noise && record->noiseStrengths && record->tangents && record->bitangents;
        if (adaptive && (!k || !scales))
            continue;

        // The density-corrected sums skip every particle beyond R_n: nodes farther away need no visit.
        const float reach2 = adaptive
            ? scale2
            : std::min(scale2, rn2 / std::max(marchNodeBound(record->particleTree->root()), 1e-30f));
        marchGatherLeaves(record->particleTree->root(), p, reach2, [&](const BVHNode* node) {
            for (std::uint32_t j = node->m_begin; j < node->m_end; ++j) {
                if (record->colors[j].alpha() == 0)
                    continue;
                const vec3f x = positions[j];
                const vec3f r = p - x;
                const float d2 = r.squaredLength();
                float weight;
                if (adaptive) {
                    const float kj = k[j] / scale2;
                    const float a = 1.0f - d2 * kj;
                    const float e = a * a * a;
                    if (!(e > 0.0f) || e < 0.000001f)
                        continue;
                    E += e;
                    weight = e * scales[j];
                    gradient = gradient + r * (2.0f * (-3.0f * a * a * kj) * scales[j]);
                    spacingSum += e * scales[j] * recordSpacing;
                } else {
                    if (d2 > rn2)
                        continue;
                    const float a = 1.0f - d2 * inverseRn2;
                    const float e = std::max(0.0f, a * a * a);
                    const vec3f g = a > 0.0f ? r * (2.0f * (-3.0f * a * a * inverseRn2)) : vec3f(0.0f, 0.0f, 0.0f);
                    weight = e;
                    gradientW = gradientW + g;
                    for (int axis = 0; axis < 3; ++axis)
                        S[axis] = S[axis] + g * x[axis];
                    P = P + x * e;
                }
                W += weight;
                // Bytes here, scaled to 0..1 once at the end.
                const Color32& display = record->colors[j];
                colorSum = colorSum
                    + vec3f(static_cast<float>(display.red()), static_cast<float>(display.green()),
                          static_cast<float>(display.blue()))
                        * weight;
                if (velocities)
                    speedSum += weight * velocities[j].length();
                if (useNoise && record->noiseStrengths[j] > 0.000001f) {
                    const vec3f& tj = record->tangents[j];
                    const vec3f& bj = record->bitangents[j];
                    const unsigned int id = ids ? ids[j] : 0u;
                    const Math::vec2f uv(tj.dot(r) + static_cast<float>(id % 5252u) * spacing,
                        bj.dot(r) + static_cast<float>((id + 100u) % 5252u) * spacing);
                    Math::vec2f g(0.0f, 0.0f);
                    for (const PerlinNoiseMap& map : noise->maps())
                        g = g + map.gradientAt(uv);
                    const float n = weight * record->noiseStrengths[j];
                    noiseWeight += n;
                    noiseTilt = noiseTilt + (tj * g[0] + bj * g[1]) * n;
                }
            }
        });
    }

    vec3f normal(0.0f, 0.0f, 0.0f);
    vec3f color(0.5f, 0.5f, 0.5f);
    if (W > 0.000001f) {
        vec3f q(0.0f, 0.0f, 0.0f);
        if (noiseWeight > 0.000001f)
            q = (noiseTilt / noiseWeight) * std::min(noiseWeight / (0.5f * W), 1.0f);
        if (adaptive) {
            const vec3f v = gradient * (spacingSum / W) + q;
            const float length = v.length();
            if (length > 0.000001f)
                normal = v / length;
            intersection->surfaceDensity = root.isoGradientScale > 0.0f ? length / root.isoGradientScale : length;
            intersection->densityTransparency
                = solver->densityBasedTransparency() ? std::clamp(E / (3.0f * root.isoThreshold), 0.0f, 1.0f) : 1.0f;
        } else {
            const vec3f mean = P / W;
            Math::matrix33f J;
            for (int row = 0; row < 3; ++row)
                for (int column = 0; column < 3; ++column)
                    J(row, column) = (W * S[column][row] - P[column] * gradientW[row]) / (W * W);
            q = q * (0.5f * spacing);
            const float h = computeCorrectedZhouBridsonNormal(p - mean, J, c, gradientW, normal, q);
            intersection->surfaceDensity = h / (0.5f * spacing);
            const float length = normal.length();
            if (length > 0.0f)
                normal = normal / length;
            float transparency = 1.0f;
            if (solver->densityBasedTransparency()) {
                const float a = 1.0f - (0.25f * spacing * spacing) * inverseRn2;
                const float kernel = a * a * a;
                transparency = kernel > 0.0f ? std::clamp(W / (4.0f * kernel), 0.0f, 1.0f) : 1.0f;
            }
            intersection->densityTransparency = transparency;
        }
        intersection->surfaceSpeed = speedSum / W;
        color = colorSum / (W * 255.0f);
    } else {
        normal = ray.direction() * -1.0f;
    }

    if (fromClipping) {
        normal = clipNormal;
        intersection->surfaceDensity = 1.0f;
    }
    intersection->hit.m_Distance = tHit;
    for (int axis = 0; axis < 3; ++axis)
        intersection->hit.m_Auxiliary[axis] = normal[axis];
    intersection->hasHit = true;
    Material* material = solver->getMaterial();
    intersection->material = material ? material : m_defaultColorMaterial.get();
    intersection->ray = ray;
    intersection->color = color;
    if (leaving) {
        intersection->medium.setSolver(liquid);
        intersection->nextMedium.setSolver(nullptr);
        intersection->medium.color = color;
    } else {
        intersection->medium.setSolver(nullptr);
        intersection->nextMedium.setSolver(liquid);
        intersection->nextMedium.color = color;
    }
    intersection->transparency = static_cast<float>(1.0 - solver->opacity());
    intersection->twoSidedLighting = false;
}

void MerixRenderer::clipRay(const Ray& ray, Spatial* object, RayMask* mask) const
{
    *mask = RayMask();
    mask->invert();
    object->clippingInputSlot().forEachConnectedObject([&](ClippingObject* clipping) {
        if (clipping->activeForCurrentCamera() && clipping->behavior() != NodeState::inactive)
            mask->intersect(clipping->getRayMask(ray));
    });
    auto* solver = dynamic_cast<ParticleSolver*>(object);
    if (solver && !solver->renderInactiveParticles()) {
        const auto margin = static_cast<float>(-solver->spacing());
        for (const BoundaryDomainVolume* domain : m_domainVolumes)
            mask->intersect(domain->getRayMask(ray, margin));
    }
}

} // namespace Merix::Core::Renderer
