#include "core/objects/keyframes.h"
#include "core/objects/spatial.h"
#include "core/utility/math/rotation_utils.h"

#include <vector>

// The pose queries of placed objects: they walk a transform chain and ask each object for its local pose.

namespace Merix::Core {

using Math::quatd;
using Math::vec3d;

bool Keyframes::interpolateGlobalPoseAt(
    Spatial* spatial, double time, vec3d* position, quatd* orientation, vec3d* scale)
{
    // Root first; the walk up stops where a chain closes into a loop.
    std::vector<const Spatial*> chain;
    spatial->getPathFromTransformRoot(&chain);
    vec3d parentPosition(0.0, 0.0, 0.0);
    quatd parentOrientation(1.0, 0.0, 0.0, 0.0);
    bool unkeyed = true;
    for (const Spatial* link : chain) {
        // The chain holds `spatial` and its transform parents, none of which is const.
        Spatial* level = const_cast<Spatial*>(link);
        vec3d localPosition = level->position();
        quatd localOrientation = level->localOrientationQuat();
        vec3d localScale = level->scale();
        const bool levelUnkeyed = level->interpolateLocalPoseAt(time, localPosition, localOrientation, localScale);
        unkeyed = unkeyed && levelUnkeyed;
        const quatd pivot = level->pivotOrientationQuat();
        const double pivotLength = pivot.length();
        const quatd pivotConjugate = pivot.conjugated();
        const quatd pivotInverse(pivotConjugate.w() / pivotLength, pivotConjugate.x() / pivotLength,
            pivotConjugate.y() / pivotLength, pivotConjugate.z() / pivotLength);
        *position = parentPosition
            + (parentOrientation * quatd(0.0, localPosition) * parentOrientation.conjugated()).vectorPart();
        *orientation = parentOrientation * (pivot * localOrientation * pivotInverse);
        *scale = localScale;
        parentPosition = *position;
        parentOrientation = *orientation;
    }
    return unkeyed;
}

void Keyframes::keyframeVelocities(
    Spatial* spatial, vec3d* linearVelocity, vec3d* angularVelocity, vec3d* scaleVelocity, double time, double step)
{
    vec3d positionA;
    quatd orientationA;
    vec3d scaleA;
    if (interpolateGlobalPoseAt(spatial, time, &positionA, &orientationA, &scaleA)) {
        *linearVelocity = vec3d(0.0, 0.0, 0.0);
        *angularVelocity = vec3d(0.0, 0.0, 0.0);
        *scaleVelocity = vec3d(0.0, 0.0, 0.0);
        return;
    }
    vec3d positionB;
    quatd orientationB;
    vec3d scaleB;
    interpolateGlobalPoseAt(spatial, time + step, &positionB, &orientationB, &scaleB);
    *linearVelocity = (positionB - positionA) * (1.0 / step);
    *scaleVelocity = (scaleB - scaleA) * (1.0 / step);
    *angularVelocity = Math::RotationUtils::angularVelocity(Math::RotationUtils::matrixFromQuaternions(orientationA),
        Math::RotationUtils::matrixFromQuaternions(orientationB), step);
}

} // namespace Merix::Core
