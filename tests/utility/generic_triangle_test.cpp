#include "core/utility/generic_triangle.h"

#include <gtest/gtest.h>

#include <functional>

using Merix::Core::GenericTriangle;
using Merix::Math::vec3i;

TEST(GenericTriangle, TransformMapsEveryValueInPlace)
{
    const GenericTriangle<int> indices(3, 7, 11);
    EXPECT_EQ(indices.transform([](const int& i) { return 2 * i + 1; }), GenericTriangle<int>(7, 15, 23));

    const GenericTriangle<vec3i> points(vec3i(0, 0, 0), vec3i(1, 0, 0), vec3i(0, 1, 2));
    const GenericTriangle<vec3i> moved = points.transform([](const vec3i& p) { return p + vec3i(10, 20, 30); });
    EXPECT_EQ(moved[0], vec3i(10, 20, 30));
    EXPECT_EQ(moved[1], vec3i(11, 20, 30));
    EXPECT_EQ(moved[2], vec3i(10, 21, 32));
    EXPECT_EQ(points[2], vec3i(0, 1, 2)); // the source stays
}

TEST(GenericTriangle, TransformCallsForTheThirdVertexFirst)
{
    const GenericTriangle<int> indices(3, 7, 11);
    int calls = 0;
    // Each value becomes the number of the call that mapped it.
    const GenericTriangle<int> order = indices.transform([&calls](const int&) { return calls++; });
    EXPECT_EQ(order, GenericTriangle<int>(2, 1, 0));
}

TEST(GenericTriangle, EmptyCallableThrows)
{
    const GenericTriangle<int> indices(1, 2, 3);
    EXPECT_THROW(indices.transform(std::function<int(const int&)>()), std::bad_function_call);
}
