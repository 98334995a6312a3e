#include "core/utility/math/quat.h"

#include <algorithm>

namespace Merix::Math {

template <typename T>
quat<T> quat<T>::rotationBetween(
    const vec<3, double>& from, const vec<3, float>& to, double tolerance) requires std::is_same_v<T, double>
{
    // "Not below" rather than "above", so that NaN input fails as well.
    if (!(std::abs(1.0 - from.squaredLength()) < zeroTolerance<double>()))
        Core::throwCritical<std::runtime_error>("from is not normalized!");
    const vec<3, double> target = cast<double>(to);
    const double cosine = std::clamp(from.dot(target), -1.0, 1.0);
    if (!(std::abs(1.0f - to.squaredLength()) < zeroTolerance<float>()))
        Core::throwCritical<std::runtime_error>("to is not normalized!");
    const double angle = std::acos(cosine);

    vec<3, double> axis = vec<3, double>::crossProduct(from, target);
    double axisLength = axis.length();
    if (!(axisLength > tolerance)) {
        // Parallel or opposite: turn about any axis perpendicular to `from`.
        const double ax = std::abs(from.x());
        const double ay = std::abs(from.y());
        const double az = std::abs(from.z());
        const vec<3, double> auxiliary = az > std::max(ax, ay) ? vec<3, double>(1, 0, 0)
            : ay > ax                                          ? vec<3, double>(0, 0, 1)
                                                               : vec<3, double>(0, 1, 0);
        axis = vec<3, double>::crossProduct(from, auxiliary);
        axisLength = axis.length();
        if (axisLength < zeroTolerance<double>())
            Core::throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
    }
    axis /= axisLength;
    axis.pseudoNormalize();

    quat q(std::cos(angle * 0.5), std::sin(angle * 0.5) * axis);
    q.normalize();
    return q;
}

template class quat<float>;
template class quat<double>;

} // namespace Merix::Math
