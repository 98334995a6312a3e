#include "common/expect_critical.h"
#include "core/volumes/adaptive_point_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;

namespace {

void fill(AdaptivePointCloud& cloud, const std::vector<vec3f>& positions)
{
    cloud.m_bufferSet.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        cloud.m_positions[i] = positions[i];
}

/// The stored inverse squared radius of the point now at `p`.
float storedAt(const AdaptivePointCloud& cloud, const vec3f& p)
{
    for (std::size_t i = 0; i < cloud.m_bufferSet.numItems(); ++i)
        if (cloud.m_positions[i] == p)
            return cloud.m_smoothingRadii[i];
    ADD_FAILURE() << "no point at " << p[0] << " " << p[1] << " " << p[2];
    return 0.0f;
}

TEST(AdaptivePointCloud, OnePointBlendsItsValueWithTheFallbackByWeight)
{
    AdaptivePointCloud cloud;
    fill(cloud, { vec3f(1.0f, 2.0f, 3.0f) });
    cloud.buildBVH(20);
    EXPECT_EQ(cloud.m_smoothingRadii[0], 0.25f); // radius = the factor 2.0 itself
    const float value = 5.0f;
    EXPECT_EQ(cloud.lookup(vec3f(1.0f, 2.0f, 3.0f), &value, 0.0f), 5.0f);
    // Weight (1 - 1/4)^3 = 0.421875 < 0.5: 5 x 2W.
    EXPECT_FLOAT_EQ(cloud.lookup(vec3f(1.0f, 2.0f, 4.0f), &value, 0.0f), 4.21875f);
    EXPECT_EQ(cloud.lookup(vec3f(1.0f, 4.5f, 3.0f), &value, -1.0f), -1.0f);

    AdaptivePointCloud gridless;
    gridless.m_smoothingFactor = 1.75;
    fill(gridless, { vec3f(0.0f, 0.0f, 0.0f) });
    gridless.buildBVH(20);
    EXPECT_FLOAT_EQ(gridless.m_smoothingRadii[0], 1.0f / (1.75f * 1.75f));
}

TEST(AdaptivePointCloud, RadiusIsTheFactorTimesTheSixthNeighbourDistance)
{
    AdaptivePointCloud pair;
    fill(pair, { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.3f, 0.0f, 0.0f) });
    pair.buildBVH(20);
    const float expected = 1.0f / static_cast<float>((std::sqrt(0.09f) * 2.0) * (std::sqrt(0.09f) * 2.0));
    EXPECT_FLOAT_EQ(pair.m_smoothingRadii[0], expected);
    EXPECT_FLOAT_EQ(pair.m_smoothingRadii[1], expected);
    EXPECT_NEAR(pair.m_smoothingRadii[0], 1.0f / 0.36f, 1e-4f);

    // Points on a line: the sixth neighbour of x = 0 is x = 6, whatever lies farther.
    for (float far : { 7.0f, 100.0f }) {
        AdaptivePointCloud line;
        std::vector<vec3f> points;
        for (int i = 0; i < 7; ++i)
            points.emplace_back(static_cast<float>(i), 0.0f, 0.0f);
        points.emplace_back(far, 0.0f, 0.0f);
        fill(line, points);
        line.buildBVH(2);
        EXPECT_FLOAT_EQ(storedAt(line, vec3f(0.0f, 0.0f, 0.0f)), 1.0f / 144.0f);
    }

    // Coincident neighbours count at distance 0; a point beyond sqrt(9999999) counts as unreached.
    AdaptivePointCloud stacked;
    fill(stacked, std::vector<vec3f>(7, vec3f(1.0f, 1.0f, 1.0f)));
    stacked.buildBVH(20);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(stacked.m_smoothingRadii[i], 0.25f);
    AdaptivePointCloud isolated;
    fill(isolated, { vec3f(0.0f, 0.0f, 0.0f), vec3f(4000.0f, 0.0f, 0.0f) });
    isolated.buildBVH(20);
    EXPECT_EQ(isolated.m_smoothingRadii[0], 0.25f);
    EXPECT_EQ(isolated.m_smoothingRadii[1], 0.25f);
}

TEST(AdaptivePointCloud, LookupEqualsTheKernelSumOverEveryPoint)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    AdaptivePointCloud cloud;
    std::vector<vec3f> points;
    for (int i = 0; i < 2003; ++i) // not a multiple of four: masked tails in many leaves
        points.emplace_back(u(random), u(random), u(random) * 0.2f);
    fill(cloud, points);
    cloud.m_bufferSet.addUniqueBuffer<float>("Value", true);
    BufferSet::TypedBufferRef<vec3f> velocity;
    cloud.m_bufferSet.addUniqueBuffer<vec3f>("Velocity", true, &velocity);
    auto* valueColumn = cloud.m_bufferSet.getTypedBuffer<float>("Value");
    for (std::size_t i = 0; i < points.size(); ++i) {
        valueColumn->typedData()[i] = points[i][0] * 3.0f - points[i][1];
        velocity[i] = vec3f(points[i][2], 1.0f, -points[i][0]);
    }
    cloud.buildBVH(20);

    // Owner columns followed the reorder.
    const float* values = cloud.m_bufferSet.getTypedBuffer<float>("Value")->typedData();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const vec3f& p = cloud.m_positions[i];
        ASSERT_FLOAT_EQ(values[i], p[0] * 3.0f - p[1]);
        ASSERT_EQ(velocity[i], vec3f(p[2], 1.0f, -p[0]));
    }

    for (int n = 0; n < 300; ++n) {
        const vec3f q(u(random) * 1.4f - 0.2f, u(random) * 1.4f - 0.2f, u(random) * 0.6f - 0.2f);
        double w = 0.0, v = 0.0;
        double vv[3] = { 0.0, 0.0, 0.0 };
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float s = 1.0f - (cloud.m_positions[i] - q).squaredLength() * cloud.m_smoothingRadii[i];
            if (s > 0.0f) {
                const double k = double(s) * s * s;
                w += k;
                v += values[i] * k;
                for (int axis = 0; axis < 3; ++axis)
                    vv[axis] += velocity[i][axis] * k;
            }
        }
        const float fallback = -7.0f;
        const vec3f fallbackVector(0.5f, 0.5f, 0.5f);
        const float result = cloud.lookup(q, values, fallback);
        const vec3f vectorResult = cloud.lookup(q, velocity.data(), fallbackVector);
        if (w <= 1e-6) {
            EXPECT_EQ(result, fallback);
            EXPECT_EQ(vectorResult, fallbackVector);
            continue;
        }
        double expected = v / w;
        const double fade = std::min(1.0, 2.0 * w);
        expected = expected * fade + fallback * (1.0 - fade);
        EXPECT_NEAR(result, expected, 2e-4 * (1.0 + std::abs(expected)));
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(vectorResult[axis], vv[axis] / w * fade + fallbackVector[axis] * (1.0 - fade), 2e-4);
    }
}

TEST(AdaptivePointCloud, EmptyResizedOrResetCloudsGiveTheFallback)
{
    AdaptivePointCloud cloud;
    cloud.buildBVH(20);
    const float none = 0.0f;
    EXPECT_EQ(cloud.lookup(vec3f(0.0f, 0.0f, 0.0f), &none, 3.0f), 3.0f);

    fill(cloud, { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f), vec3f(0.0f, 0.1f, 0.0f) });
    cloud.buildBVH(20);
    std::vector<float> values(3, 1.0f);
    ASSERT_EQ(cloud.lookup(vec3f(0.0f, 0.0f, 0.0f), values.data(), 3.0f), 1.0f);

    // The tree still spans three points; a smaller set must not be read through it.
    cloud.m_bufferSet.resize(1);
    EXPECT_EQ(cloud.lookup(vec3f(0.0f, 0.0f, 0.0f), values.data(), 3.0f), 3.0f);
    cloud.resetBufferset();
    EXPECT_EQ(cloud.lookup(vec3f(0.0f, 0.0f, 0.0f), values.data(), 3.0f), 3.0f);
    EXPECT_NE(cloud.m_bufferSet.findBuffer("Position"), nullptr);
    EXPECT_NE(cloud.m_bufferSet.findBuffer("SmoothingRadius"), nullptr);
    EXPECT_EQ(cloud.m_bufferSet.buffers().size(), 2u);
}

TEST(AdaptivePointCloud, PositionOfAnotherTypeIsRefusedWithSetAndTreeUnchanged)
{
    AdaptivePointCloud cloud;
    fill(cloud, { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    cloud.buildBVH(20);

    cloud.m_bufferSet.removeBuffer(cloud.m_bufferSet.findBuffer("Position"));
    cloud.m_bufferSet.addUniqueBuffer<float>("Position", true);
    expectCriticalThrow<std::invalid_argument>([&] { cloud.buildBVH(20); }, "Buffer has wrong type!");
    EXPECT_EQ(cloud.m_bufferSet.numItems(), 2u);
    EXPECT_EQ(cloud.m_bvh.m_container.m_numElements, 2u);
    EXPECT_EQ(cloud.m_smoothingRadii[0], 0.25f);
    EXPECT_EQ(cloud.m_bvh.root()->numElements(), 2u);
}

} // namespace
