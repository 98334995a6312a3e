#include "core/solvers/periodic_plane_mapping.h"

#include "core/domains/periodic_boundary_plane.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

namespace Merix::Core::PeriodicBoundary {

Transformer::Transformer(PeriodicBoundaryPlane* first, PeriodicBoundaryPlane* second)
    : m_positionSecondToFirst(positionTransform(second, first))
    , m_velocitySecondToFirst(velocityTransform(second, first))
    , m_positionFirstToSecond(positionTransform(first, second))
    , m_velocityFirstToSecond(velocityTransform(first, second))
{ }

Math::matrix44d Transformer::velocityTransform(PeriodicBoundaryPlane* from, PeriodicBoundaryPlane* to) const
{
    from->updateWorldTransform();
    Math::quatd q = from->storedGlobalOrientation();
    const double length = q.length();
    q = Math::quatd(q.w() / length, q.x() / length, q.y() / length, q.z() / length);
    const Math::matrix44d inverseFrom = Math::MatrixUtils::makeRotation(q.conjugated());

    to->updateWorldTransform();
    const Math::matrix44d rotationTo = Math::MatrixUtils::makeRotation(to->storedGlobalOrientation());

    Math::matrix44d flip;
    Math::MatrixUtils::scale(&flip, Math::vec3d(-1.0, -1.0, 1.0));
    return rotationTo * flip * inverseFrom;
}

Math::matrix44d Transformer::positionTransform(PeriodicBoundaryPlane* from, PeriodicBoundaryPlane* to) const
{
    from->updateWorldTransform();
    Math::matrix44d translationFrom;
    Math::MatrixUtils::translate(&translationFrom, from->storedGlobalPosition());
    const Math::matrix44d inverseFrom = translationFrom.inverted();

    const Math::matrix44d velocity = velocityTransform(from, to);

    to->updateWorldTransform();
    Math::matrix44d translationTo;
    Math::MatrixUtils::translate(&translationTo, to->storedGlobalPosition());
    return translationTo * velocity * inverseFrom;
}

} // namespace Merix::Core::PeriodicBoundary
