// The height sensor's march along one ray: the smoothed field of the measured liquids is evaluated at four steps
// at once, a sign change between neighbouring values places the surface by linear interpolation, and stretches
// without liquid are crossed in one jump to the next surface particle's sphere.

#include "core/sensors/height_sensor.h"

#include "core/solvers/sph_solver.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"

#include <algorithm>
#include <limits>

namespace Merix::Core {

using Math::simd_float4;
using Math::vec3f;

namespace {

constexpr float kSearchEnd = 9999999.0f;
/// Marks a missing previous value.
constexpr float kNoValue = std::numeric_limits<float>::max();

} // namespace

bool HeightSensor::computeSignedDistances(
    const FluidData* data, const Math::vec<3, simd_float4>& points, simd_float4& phi) const
{
    phi = simd_float4(-0.5f * static_cast<float>(data->solver->spacing()));
    simd_float4 density;
    for (const FluidData& entry : m_fluidData) {
        const SurfaceParticles::WeightedFluid fluid { entry.tree->root(),
            entry.solver->particleColumns().positions().data(), entry.squaredInverseKernelRadius, entry.volumeScale,
            entry.smoothingRadius };
        SurfaceParticles::accumulateWeightedDensity(fluid, points, density);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, density.m_Value);
    if (lanes[0] == 0.0f && lanes[1] == 0.0f && lanes[2] == 0.0f && lanes[3] == 0.0f)
        return false;
    phi = density - simd_float4(data->isoLevel);
    return true;
}

void HeightSensor::findFluidIntersection(const Ray& ray, FluidIntersection& result) const
{
    if (m_fluidData.size() == 0) {
        result.entrySearch = false;
        return;
    }
    const FluidData* finest = &m_fluidData[0];
    const FluidData* coarsest = &m_fluidData[0];
    for (const FluidData& entry : m_fluidData) {
        if (entry.solver->spacing() < finest->solver->spacing())
            finest = &entry;
        if (entry.solver->spacing() > coarsest->solver->spacing())
            coarsest = &entry;
    }
    const double sMax = coarsest->solver->spacing();
    const auto step
        = static_cast<float>(static_cast<double>(static_cast<float>(finest->solver->spacing())) * m_zStepFactor);
    const double base = finest->solver->noBoundaryGap() ? sMax : 1.25 * sMax;

    double t;
    double end;
    float previous = kNoValue;
    double previousDistance = 0.0;
    // The exit search's deepest distance that still saw liquid: what it reports when it ends without a crossing.
    float deepestInside = 0.0f;
    if (result.entrySearch) {
        t = base - 1.25 * sMax;
        end = sMax * (m_heightThreshold - 1.0) + base;
    } else {
        previous = 0.1f * step;
        previousDistance = previous;
        deepestInside = previous;
        t = 1.1 * step;
        end = kSearchEnd;
    }
    const bool exitSearch = !result.entrySearch;
    const auto endWithoutCrossing = [&] {
        if (exitSearch && result.distance == kSearchEnd)
            result.distance = deepestInside;
        result.entrySearch = false;
    };

    const vec3f& origin = ray.origin();
    const vec3f& direction = ray.direction();
    const auto endSingle = static_cast<float>(end);
    while (t < end) {
        float distances[4];
        for (int k = 0; k < 4; ++k)
            distances[k] = static_cast<float>(t + k * static_cast<double>(step));
        Math::vec<3, simd_float4> points;
        for (int axis = 0; axis < 3; ++axis)
            points[axis] = simd_float4(origin[axis] + direction[axis] * distances[0],
                origin[axis] + direction[axis] * distances[1], origin[axis] + direction[axis] * distances[2],
                origin[axis] + direction[axis] * distances[3]);
        simd_float4 phi;
        if (computeSignedDistances(coarsest, points, phi)) {
            alignas(16) float values[4];
            _mm_store_ps(values, phi.m_Value);
            if (result.entrySearch && values[0] > 0.0f) {
                result.distance = distances[0];
                result.notFound = false;
                result.entrySearch = false;
                return;
            }
            float a = previous;
            double ta = previousDistance;
            for (int k = 0; k < 4; ++k) {
                const float b = values[k];
                if (b > 0.0f)
                    deepestInside = distances[k];
                if (a != kNoValue && (a > 0.0f) != (b > 0.0f)) {
                    const float weight = b / (b - a);
                    const auto crossing = static_cast<float>(
                        static_cast<double>(weight) * ta + (1.0 - static_cast<double>(weight)) * distances[k]);
                    if (crossing > end) {
                        endWithoutCrossing();
                        return;
                    }
                    result.distance = std::min(endSingle, crossing);
                    result.notFound = false;
                    result.entrySearch = false;
                    return;
                }
                a = b;
                ta = distances[k];
            }
            result.entrySearch = false;
            previous = values[3];
            previousDistance = distances[3];
            t += 4.0 * step;
            if (t >= end) {
                endWithoutCrossing();
                return;
            }
        } else {
            if (!result.notFound) {
                endWithoutCrossing();
                return;
            }
            t += 4.0 * step;
            if (t >= end) {
                endWithoutCrossing();
                return;
            }
        }

        // Jump over empty space to the next surface particle's sphere ahead.
        Ray cast = ray;
        cast.setOrigin(origin + direction * static_cast<float>(t));
        float nearest = endSingle;
        for (const FluidData& entry : m_fluidData) {
            if (entry.tree->root()->m_mask & 1u)
                continue;
            std::pair<const vec3f*, Ray::Intersection> best { nullptr, Ray::Intersection() };
            best.second.m_Distance = nearest;
            entry.tree->rayIntersectClosest(entry.tree->root(), cast, entry.surfaceParticleRadius, best, 1u);
            if (best.first)
                nearest = std::min(nearest, best.second.m_Distance);
        }
        if (nearest >= endSingle) {
            endWithoutCrossing();
            return;
        }
        if (nearest < 0.0f)
            continue;
        if (t + nearest < end) {
            t += nearest;
            continue;
        }
        endWithoutCrossing();
        return;
    }
    endWithoutCrossing();
}

} // namespace Merix::Core
