#include "core/keyframes/color_mapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Merix::Core;

namespace {

float hueOf(const Color32& color)
{
    return color.asHsvF()[0];
}

TEST(ColorMapper, DefaultMapperRunsFromBlueOverGreenToRed)
{
    ColorMapper mapper = ColorMapper::createDefault3ColorMapper(0.0, 10.0);
    ASSERT_EQ(mapper.m_keys.size(), 3u);
    EXPECT_EQ(mapper.m_exponent, 1.0);
    EXPECT_FALSE(mapper.m_zeroAlphaOutOfRange);
    EXPECT_EQ(mapper.interpolateColor(0.0), Color32(0, 0, 255, 255));
    EXPECT_EQ(mapper.interpolateColor(5.0), Color32(0, 255, 0, 255));
    EXPECT_EQ(mapper.interpolateColor(10.0), Color32(255, 0, 0, 255));
    const Color32 cyan = mapper.interpolateColor(2.5);
    EXPECT_NEAR(hueOf(cyan), 180.0f, 1.0f);
    EXPECT_EQ(cyan, Color32(0, 255, 255, 255));
    EXPECT_EQ(mapper.interpolateColor(std::numeric_limits<double>::quiet_NaN()), Color32(0, 0, 255, 255));

    mapper.setZeroAlphaOutOfRange(true);
    EXPECT_EQ(mapper.interpolateColor(-1.0), Color32(0, 0, 255, 0));
    EXPECT_EQ(mapper.interpolateColor(11.0), Color32(255, 0, 0, 0));
    EXPECT_EQ(mapper.interpolateColor(0.0), Color32(0, 0, 255, 0)); // the first key counts as outside
    EXPECT_EQ(mapper.interpolateColor(10.0), Color32(255, 0, 0, 255));
}

TEST(ColorMapper, SetRangeSpreadsTheKeysEvenly)
{
    ColorMapper mapper = ColorMapper::createDefault3ColorMapper(-4.0, 7.0);
    mapper.setRange(0.0, 1.0);
    EXPECT_EQ(mapper.m_keys[0].m_value, 0.0);
    EXPECT_EQ(mapper.m_keys[1].m_value, 0.5);
    EXPECT_EQ(mapper.m_keys[2].m_value, 1.0);
    EXPECT_EQ(mapper.m_keys[1].m_color, Color32(0, 255, 0, 255));

    // A single key spans no range: it goes to min.
    ColorMapper single({ ColorMapper::ColorKey(Color32(255, 0, 0, 255), 3.0) });
    single.setRange(2.0, 5.0);
    EXPECT_EQ(single.m_keys[0].m_value, 2.0);
    EXPECT_EQ(single.interpolateColor(4.0), Color32(255, 0, 0, 255));
}

TEST(ColorMapper, AnEmptyMapperGivesTransparentBlack)
{
    ColorMapper mapper(std::vector<ColorMapper::ColorKey> {});
    mapper.setRange(0.0, 1.0);
    EXPECT_EQ(mapper.interpolateColor(0.5), Color32(0, 0, 0, 0));
}

TEST(ColorMapper, ExponentShapesTheBlend)
{
    ColorMapper mapper(
        { ColorMapper::ColorKey(Color32(0, 0, 0, 255), 0.0), ColorMapper::ColorKey(Color32(255, 255, 255, 255), 1.0) });
    mapper.m_exponent = 2.0;
    const Color32 grey = mapper.interpolateColor(0.5);
    EXPECT_NEAR(grey.asHsvF()[2], 0.25f, 0.01f);
}

TEST(ColorMapper, HueTakesTheShortWayAndIgnoresGrey)
{
    const ColorMapper redToBlue(
        { ColorMapper::ColorKey(Color32(255, 0, 0, 255), 0.0), ColorMapper::ColorKey(Color32(0, 0, 255, 255), 1.0) });
    EXPECT_NEAR(hueOf(redToBlue.interpolateColor(0.5)), 300.0f, 1.0f);

    const ColorMapper greyToRed({ ColorMapper::ColorKey(Color32(128, 128, 128, 255), 0.0),
        ColorMapper::ColorKey(Color32(255, 0, 0, 255), 1.0) });
    const Color32 blend = greyToRed.interpolateColor(0.3);
    EXPECT_GT(blend.red(), blend.green());
    EXPECT_EQ(blend.green(), blend.blue());
}

TEST(ColorMapper, KeysKeepBothColourForms)
{
    ColorMapper::ColorKey key(Color32(255, 0, 0, 255), 2.0);
    EXPECT_EQ(key.m_value, 2.0);
    EXPECT_EQ(key.m_hsva, Merix::Math::vec4f(0, 1, 1, 1));
    key.setColorAsHsv(Merix::Math::vec4f(120, 1, 1, 1));
    EXPECT_EQ(key.m_color, Color32(0, 255, 0, 255));
}

} // namespace
