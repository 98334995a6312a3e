#include "core/rendering/tracer_records.h"

#include "core/objects/material.h"
#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core::Renderer {

void Medium::setSolver(SphLiquidSolver* fluid)
{
    solver = fluid;
    material = nullptr;
    if (fluid)
        fluid->materialInputSlot().forEachConnectedObject([this](Material* connected) {
            if (!material)
                material = connected;
        });
}

TracerIntersection::TracerIntersection(const Ray& traced, const TracerHints& hints, bool transparentBackground)
    : ray(traced)
    , transparency(transparentBackground && !hints.isReflectedRay ? 1.0f : 0.0f)
    , nextHints(hints)
    , medium(hints.medium)
{
    hit.m_Distance = hints.maxDistance;
    nextHints.depth = hints.depth + 1;
    nextHints.startsOnSurface = false;
    nextHints.medium = Medium();
    nextHints.maxDistance = kNoHitDistance;
}

void TracerIntersection::setHitDistance(float t, const TracerHints& hints)
{
    hit.m_Distance = t;
    nextHints.maxDistance = hints.maxDistance - t;
}

} // namespace Merix::Core::Renderer
