#pragma once

// C2 cubic spline through keyframe values, solved matrix-free by damped Jacobi sweeps on the
// parallel runtime.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/utility/math/tolerances.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core::SplineInterpolation {

/// Segment lengths and value steps below this count as zero.
inline constexpr double kTimeEpsilon = Math::zeroTolerance<double>();
/// Weight of the previous slope in each Jacobi update.
inline constexpr double kRelaxation = 0.5;
/// The single-precision 1e-6, widened: sweeps stop once the residual sum is not above it.
inline constexpr double kConvergenceTolerance = static_cast<double>(1e-6f);
inline constexpr int kMaximumSweeps = 100;

/// Cubic segments through `points` (h = length of the segment that starts at the point, y = value),
/// with slope 0 at the first point and, inside the system, at the last one. Segment i is (c1, c2, c3)
/// of y_i + c1 t + c2 t² + c3 t³; the last segment ends with the slope `endSlope(final slopes)`
/// returns (the slopes of points 0 ... n-2). With `zeroSlopeAtPlateaus` every inner point equal to a
/// neighbour gets slope 0. Fewer than two points change nothing. Runs one operation list on the
/// runtime's maximum thread count; residuals are folded in thread order, so a given thread count
/// gives bit-identical segments.
template <class T, class EndSlope>
void computeCubicSegments(const std::vector<Math::vec<2, T>>& points, bool zeroSlopeAtPlateaus,
    std::vector<Math::vec<3, T>>& segments, EndSlope endSlope)
{
    const std::size_t n = points.size();
    if (n < 2)
        return;
    segments.resize(n - 1);

    const T epsilon = static_cast<T>(kTimeEpsilon);
    std::vector<T> oldSlopes(n - 1, T(0));
    std::vector<T> newSlopes(n - 1, T(0));
    T residual = T(0);
    int sweeps = 0;

    auto sweep = [&points, &oldSlopes, &newSlopes, n, epsilon, zeroSlopeAtPlateaus](std::size_t i, T& localResidual) {
        if (i == 0)
            return;
        const T hBefore = points[i - 1].x();
        const T h = points[i].x();
        const T stepBefore = points[i].y() - points[i - 1].y();
        const T stepAfter = points[i + 1].y() - points[i].y();
        if ((zeroSlopeAtPlateaus && (std::abs(stepBefore) < epsilon || std::abs(stepAfter) < epsilon))
            || std::abs(hBefore) < epsilon || std::abs(h) < epsilon) {
            newSlopes[i] = T(0);
            return;
        }
        const T slopeAfter = i + 1 < n - 1 ? oldSlopes[i + 1] : T(0);
        const T rightHandSide = T(3) * (stepBefore / (hBefore * hBefore) + stepAfter / (h * h));
        const T diagonal = T(1) / hBefore + T(1) / h;
        const T neighbours = oldSlopes[i - 1] / hBefore + slopeAfter / h;
        localResidual += std::abs(rightHandSide - (T(2) * diagonal * oldSlopes[i] + neighbours));
        newSlopes[i] = (rightHandSide - neighbours) / (T(2) * diagonal) * (T(1) - T(kRelaxation))
            + T(kRelaxation) * oldSlopes[i];
    };
    auto anotherSweep = [&oldSlopes, &newSlopes, &residual, &sweeps]() {
        std::swap(oldSlopes, newSlopes);
        bool again = false;
        if (residual > T(kConvergenceTolerance)) {
            ++sweeps;
            again = sweeps <= kMaximumSweeps - 1;
        }
        residual = T(0);
        return again;
    };
    auto segment = [&points, &oldSlopes, &segments, &endSlope, n, epsilon](std::size_t i) {
        const T h = points[i].x();
        if (std::abs(h) < epsilon) {
            segments[i] = Math::vec<3, T>(T(0), T(0), T(0));
            return;
        }
        const T delta = points[i + 1].y() - points[i].y();
        const T slope = oldSlopes[i];
        const T endSlopeOfSegment = i + 2 < n ? oldSlopes[i + 1] : static_cast<T>(endSlope(std::as_const(oldSlopes)));
        segments[i] = Math::vec<3, T>(slope, (T(3) * delta - T(2) * h * slope - h * endSlopeOfSegment) / (h * h),
            (T(-2) * delta + h * slope + h * endSlopeOfSegment) / (h * h * h));
    };

    const int threads = std::max(1, OMP::get_max_threads());
    auto zeroResidual = [](int) { return T(0); };
    using SweepList = ParallelUtils::OpList<unsigned char, decltype(zeroResidual)>;
    auto sweepList = std::make_unique<SweepList>(threads, zeroResidual, anotherSweep);
    sweepList->mapWithLocalData(n - 1, sweep);
    sweepList->addFold(
        [&residual](T& localResidual) {
            residual += localResidual;
            localResidual = T(0);
        },
        ParallelUtils::FoldOrdered);

    ParallelUtils::OpList<> list(threads);
    list.append(std::move(sweepList), ParallelUtils::NoBarrier);
    list.map(n - 1, segment);
    list.execute();
}

} // namespace Merix::Core::SplineInterpolation
