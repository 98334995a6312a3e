#include "core/utility/ray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Merix::Core::Ray;
using Merix::Math::vec3f;

TEST(Ray, ReciprocalDirectionAndSignFlags)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        vec3f direction;
        vec3f inverse;
        int signs[3];
    };
    const Case cases[] = {
        { { 1, -2, 4 }, { 1, -0.5f, 0.25f }, { 0, 1, 0 } },
        { { 0, -0.0f, -1 }, { inf, -inf, -1 }, { 0, 1, 1 } }, // a zero component gives an infinite reciprocal
    };
    for (const Case& c : cases) {
        const Ray ray(vec3f(1, 2, 3), c.direction);
        EXPECT_EQ(ray.origin(), vec3f(1, 2, 3));
        EXPECT_EQ(ray.direction(), c.direction);
        EXPECT_EQ(ray.inverseDirection(), c.inverse) << c.direction;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ray.sign(i), c.signs[i]) << c.direction << " axis " << i;
    }
}

TEST(Ray, PosAtAndDefaultHitRecord)
{
    const Ray ray(vec3f(1, 2, 3), vec3f(0, 0.6f, -0.8f));
    EXPECT_EQ(ray.posAt(0.0f), vec3f(1, 2, 3));
    EXPECT_EQ(ray.posAt(2.5f), vec3f(2.5f * 0.0f + 1.0f, 2.5f * 0.6f + 2.0f, 2.5f * -0.8f + 3.0f));

    const Ray::Intersection hit;
    EXPECT_EQ(hit.m_Distance, std::numeric_limits<float>::max());
    EXPECT_EQ(hit.m_Flags, 0);
    EXPECT_EQ(hit.m_Coordinate, 0.0f);
}
