#pragma once

#include "core/utility/math/euler.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

namespace Merix::Test {

inline void expectNear(const Math::vec3d& actual, const Math::vec3d& expected, double tolerance = 1e-9)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

inline void expectNear(const Math::eulerd& actual, const Math::eulerd& expected, double tolerance = 1e-9)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "angle " << i;
}

/// Same rotation: q and -q describe one rotation.
inline void expectSameRotation(const Math::quatd& actual, const Math::quatd& expected, double tolerance = 1e-9)
{
    const double dot
        = actual.w() * expected.w() + actual.x() * expected.x() + actual.y() * expected.y() + actual.z() * expected.z();
    const double sign = dot < 0.0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(sign * actual[i], expected[i], tolerance) << "component " << i;
}

} // namespace Merix::Test
