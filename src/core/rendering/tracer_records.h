#pragma once

// The records that every part of the ray tracer passes along: what travels with a ray, the medium on either
// side of a surface, the result of one scene query, the colour that shading returns and the number of an
// independent stream of samples.

#include "core/utility/math/vec.h"
#include "core/utility/ray.h"

#include <cstdint>

namespace Merix::Core {

class Light;
class Material;
class SphLiquidSolver;

namespace Renderer {

/// 1 / π in single precision, the diffuse normalisation every material and the liquid surface use.
inline constexpr float kOneOverPi = 0.31830987f;

/// The participating medium on one side of a surface.
struct Medium
{
    /// The fluid that fills it, or none.
    SphLiquidSolver* solver = nullptr;
    Material* material = nullptr;
    Math::vec3f color;

    /// Stores the solver and takes its first connected material (none without solver or material).
    void setSolver(SphLiquidSolver* fluid);
    void setMaterial(Material* own) { material = own; }
};

/// What the caller knows about a ray before it is traced; copied by value.
struct TracerHints
{
    /// Hits on surfaces that border no medium along the path so far.
    std::int32_t solidDepth = 0;
    /// Hits at which the ray was in a medium or entered one.
    std::int32_t fluidDepth = 0;
    /// Reflection bounces so far; above 0 the ray is secondary for objects excluded from reflections.
    std::int32_t reflectionDepth = 0;
    /// Intersection queries made along the path so far.
    std::int32_t depth = 0;
    /// The ray is one sample of a multi-sample estimate: it starts no further multi-sampling.
    bool isPathTracingSample = false;
    /// Random decisions use the engine's plain generator instead of its per-depth sample sequences.
    bool pseudoRandomSampling = false;
    /// The ray's RGB throughput; its largest component decides whether the ray is still worth tracing.
    Math::vec3f weight { 1.0f, 1.0f, 1.0f };
    /// The ray leaves a surface that was just hit.
    bool startsOnSurface = false;
    Medium medium;
    bool isShadowRay = false;
    /// The light of a shadow or photon ray, or none.
    Light* light = nullptr;
    /// Reflected rays see no transparent background and may see the artificial secondary hemisphere.
    bool isReflectedRay = false;
    float backgroundScale = 1.0f;
    /// The largest ray parameter that counts as a hit.
    float maxDistance = 0.0f;
};

/// The result of one scene query; returned by value and copied freely by materials.
struct TracerIntersection
{
    /// The hints' maximum distance while nothing is hit.
    static constexpr float kNoHitDistance = 9999999.0f;

    TracerIntersection() = default;
    /// The record of `traced` before the query: the hit parameter at the hints' maximum distance, transparent
    /// when the renderer's background is and the ray is not reflected, the hints' medium between origin and
    /// hit, and the hints of continuing rays one query deeper.
    TracerIntersection(const Ray& traced, const TracerHints& hints, bool transparentBackground);

    /// Records a hit at parameter `t`: continuing rays may travel what the incoming one had left beyond it.
    void setHitDistance(float t, const TracerHints& hints);
    /// The surface normal at the hit, which the query keeps in the hit's auxiliary values.
    Math::vec3f hitNormal() const { return Math::vec3f(hit.m_Auxiliary[0], hit.m_Auxiliary[1], hit.m_Auxiliary[2]); }
    /// The point that was hit.
    Math::vec3f hitPoint() const { return ray.origin() + ray.direction() * hit.m_Distance; }

    Ray ray;
    Ray::Intersection hit;
    /// The surface colour at the hit, RGB in 0..1.
    Math::vec3f color;
    /// 1 minus the opacity of what was hit.
    float transparency = 0.0f;
    Material* material = nullptr;
    TracerHints nextHints;
    /// Fluid hits: particle density relative to a full fluid, the transparency of sparse fluid and the mean
    /// particle speed.
    float surfaceDensity = 1.0f;
    float densityTransparency = 1.0f;
    float surfaceSpeed = 0.0f;
    /// Rays that leave the hit start this far off the surface.
    float offsetEpsilon = 0.00001f;
    /// Between the ray origin and the hit, and behind the hit.
    Medium medium;
    Medium nextMedium;
    bool hasHit = false;
    /// The hit object asks for lighting of both sides.
    bool twoSidedLighting = false;
};

/// What shading returns: linear RGB (unbounded) and, per channel, the fraction of the view not covered.
struct ShadedColor
{
    Math::vec3f color;
    Math::vec3f transmittance;
};

/// The kind of a photon map: the caustics of light through volumetric liquids, or the light that surface
/// materials scatter under their surface.
enum PhotonMaps : int {
    Caustics = 0,
    Subsurface = 1,
};

/// One independent stream of samples: the domain's position in the renderer's list of sampling domains,
/// which selects 16 sample counters (one per recursion depth) of every random engine.
struct MonteCarloSamplingDomain
{
    std::uint32_t index = 0;
};

} // namespace Renderer
} // namespace Merix::Core
