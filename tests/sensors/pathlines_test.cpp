// The path lines' line data handed out: a copy of the enabled columns with their names, flags and units, the
// point columns mapped to the scene and a frame without a position handed out as NaN.

#include "common/max_threads_guard.h"
#include "core/buffers/abstract_buffer.h"
#include "core/buffers/buffer_set.h"
#include "core/sensors/pathlines.h"
#include "core/units/unit.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Merix::Core::BufferSet;
using Merix::Core::Pathlines;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Math::vec4f;
namespace Units = Merix::Core::Units;

constexpr float kSeparator = std::numeric_limits<float>::max();

struct LineDataColumns
{
    std::vector<vec4f> points;
    std::vector<vec3f> directions;
    std::vector<float> ages;
};

/// Points (vec4f, flag 8, metres), directions (vec3f, flag 9), ages (float, no flags, seconds) and a disabled
/// float column; the columns' items from `columns`.
void fill(BufferSet& data, const LineDataColumns& columns)
{
    auto* points = data.addUniqueBuffer<vec4f>("Points", true);
    auto* directions = data.addUniqueBuffer<vec3f>("Directions", true);
    auto* ages = data.addUniqueBuffer<float>("Age", true);
    data.addDisabledUniqueBuffer<float>("Unused", true);
    points->setFlags(8);
    directions->setFlags(9);
    ages->setFlags(0);
    points->setUnit(Units::Registry::Instance().query("m"));
    ages->setUnit(Units::Registry::Instance().query("s"));
    data.resize(columns.points.size());
    for (std::size_t i = 0; i < columns.points.size(); ++i) {
        points->typedData()[i] = columns.points[i];
        directions->typedData()[i] = columns.directions[i];
        ages->typedData()[i] = columns.ages[i];
    }
}

template <class T>
std::vector<T> items(const BufferSet& set, const std::string& name)
{
    const auto* column = set.getTypedBuffer<T>(name);
    return std::vector<T>(column->typedData(), column->typedData() + set.numItems());
}

TEST(PathlinesLineData, IsACopyOfTheEnabledColumnsWithThePointsInTheScene)
{
    Merix::Test::SensorScene fixture;
    auto* lines = fixture.add<Pathlines>(QStringLiteral("Pathlines"), QStringLiteral("Lines"));
    ASSERT_NE(lines, nullptr);
    lines->setPosition(vec3d(1.0, 0.0, -2.0));
    lines->setScale(vec3d(2.0, 2.0, 2.0));
    lines->updateWorldTransform();

    const LineDataColumns columns {
        { vec4f(0.0f, 0.0f, 0.0f, 7.0f), vec4f(0.5f, 1.0f, 0.0f, 8.0f), vec4f(kSeparator, 3.0f, 4.0f, 5.0f),
            vec4f(0.0f, 2.0f, 1.0f, 9.0f) },
        { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f) },
        { 0.0f, 0.1f, 0.0f, 0.2f },
    };
    fill(lines->lineData(), columns);

    for (int threads : { 1, 3 }) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const Merix::Test::MaxThreadsGuard guard(threads);
        const std::unique_ptr<BufferSet> copy = lines->getLineData();
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->numItems(), 4u);
        std::vector<std::string> names;
        for (const auto& column : copy->buffers())
            names.push_back(column->name());
        EXPECT_EQ(names, (std::vector<std::string> { "Points", "Directions", "Age" }));
        EXPECT_EQ(copy->getRawBuffer("Points")->flags(), 8u);
        EXPECT_EQ(copy->getRawBuffer("Directions")->flags(), 9u);
        EXPECT_EQ(copy->getRawBuffer("Age")->unit(), Units::Registry::Instance().query("s"));
        EXPECT_EQ(copy->getRawBuffer("Points")->unit(), Units::Registry::Instance().query("m"));

        // Scaled by 2 about the origin, then moved; the fourth float stays, a frame without a position is NaN.
        const std::vector<vec4f> points = items<vec4f>(*copy, "Points");
        EXPECT_EQ(points[0], vec4f(1.0f, 0.0f, -2.0f, 7.0f));
        EXPECT_EQ(points[1], vec4f(2.0f, 2.0f, -2.0f, 8.0f));
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(std::isnan(points[2][c])) << c;
        EXPECT_EQ(points[3], vec4f(1.0f, 4.0f, 0.0f, 9.0f));
        // Only columns of four floats are points.
        EXPECT_EQ(items<vec3f>(*copy, "Directions"), columns.directions);
        EXPECT_EQ(items<float>(*copy, "Age"), columns.ages);
    }
    // The object's own data stays in object space.
    EXPECT_EQ(items<vec4f>(lines->lineData(), "Points"), columns.points);
}

TEST(PathlinesLineData, AnEmptyRecordGivesAnEmptySet)
{
    Merix::Test::SensorScene fixture;
    auto* lines = fixture.add<Pathlines>(QStringLiteral("Pathlines"), QStringLiteral("Lines"));
    ASSERT_NE(lines, nullptr);
    const std::unique_ptr<BufferSet> copy = lines->getLineData();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->numItems(), 0u);
    EXPECT_TRUE(copy->buffers().empty());
}

} // namespace
