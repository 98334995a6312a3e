#include "core/utility/color32.h"

#include "common/message_capture.h"

#include <QtCore/QBuffer>
#include <QtCore/QDataStream>
#include <QtCore/QDebug>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace Merix::Core;
using Merix::Math::vec;
using Merix::Test::MessageCapture;
using vec3f = vec<3, float>;
using vec4f = vec<4, float>;

namespace {

void expectBytes(const Color32& c, int r, int g, int b, int a)
{
    EXPECT_EQ(int(c.red()), r);
    EXPECT_EQ(int(c.green()), g);
    EXPECT_EQ(int(c.blue()), b);
    EXPECT_EQ(int(c.alpha()), a);
}

void expectVec(const vec3f& actual, const vec3f& expected)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "component " << i;
}

} // namespace

TEST(Color32, DefaultAndNamedColours)
{
    expectBytes(Color32(), 0, 0, 0, 0);
    expectBytes(kOrange, 255, 127, 63, 255);
    expectBytes(kBlack, 0, 0, 0, 255);
    expectBytes(kMagenta, 255, 0, 255, 255);
    Color32 c;
    c.set(1, 2, 3, 4);
    c.setGreen(20);
    c.setAlpha(40);
    expectBytes(c, 1, 20, 3, 40);
}

TEST(Color32, FloatComponentsAreClampedAndTruncated)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expectBytes(Color32(vec4f(-0.5f, 0.5f, 1.0f, 2.0f)), 0, 127, 255, 255);
    expectBytes(Color32(vec4f(nan, 0.999f, 0.0f, 0.25f)), 0, 254, 0, 63);
    expectBytes(Color32(vec3f(0.1f, 0.2f, 0.3f)), 25, 51, 76, 255);
}

TEST(Color32, BytesSurviveTheFloatRoundTrip)
{
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        const Color32 c(byte, byte, byte, static_cast<std::uint8_t>(255 - b));
        EXPECT_EQ(Color32(c.asRgbaF()), c) << b;
        EXPECT_FLOAT_EQ(c.redF(), static_cast<float>(b / 255.0));
    }
}

TEST(Color32, GrayValue)
{
    EXPECT_EQ(kWhite.asGray(), 255);
    EXPECT_EQ(kRed.asGray(), 87);
    EXPECT_EQ(kGreen.asGray(), 127);
    EXPECT_EQ(kBlue.asGray(), 39);
}

TEST(Color32, RgbToHsv)
{
    struct Case
    {
        vec3f rgb;
        vec3f hsv;
    };
    const Case cases[] = {
        { { 1, 0, 1 }, { 300, 1, 1 } },
        { { 0, 1, 0 }, { 120, 1, 1 } },
        { { 0, 0, 1 }, { 240, 1, 1 } },
        { { 1, 0, 0 }, { 0, 1, 1 } },
        { { 0.5f, 0.5f, 0.5f }, { 0, 0, 0.5f } },
        { { 0, 0, 0 }, { 0, 0, 0 } },
        // red equals green as maximum: the red formula, (g - b) * 60 / delta
        { { 1, 1, 0 }, { 60, 1, 1 } },
        // blue equals the maximum of red and green: red wins
        { { 1, 0, 1 }, { 300, 1, 1 } },
        // green and blue tie above red: green wins, 60 * (b - r) / delta + 120
        { { 0, 1, 1 }, { 180, 1, 1 } },
        { { 1, 0.5f, 0 }, { 30, 1, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rgb[0] << " " << c.rgb[1] << " " << c.rgb[2]);
        expectVec(Color32::rgbToHsv(c.rgb), c.hsv);
    }
    const vec4f withAlpha = Color32::rgbToHsv(vec4f(0, 1, 0, 0.25f));
    EXPECT_FLOAT_EQ(withAlpha[0], 120.0f);
    EXPECT_FLOAT_EQ(withAlpha[3], 0.25f);
}

TEST(Color32, HsvToRgb)
{
    struct Case
    {
        vec3f hsv;
        vec3f rgb;
    };
    const Case cases[] = {
        { { 0, 1, 1 }, { 1, 0, 0 } },
        { { 120, 1, 1 }, { 0, 1, 0 } },
        { { 240, 1, 1 }, { 0, 0, 1 } },
        { { 300, 1, 1 }, { 1, 0, 1 } },
        { { 30, 1, 1 }, { 1, 0.5f, 0 } },
        { { 0, 0, 0.5f }, { 0.5f, 0.5f, 0.5f } },
        { { 360, 1, 1 }, { 1, 0, 0 } }, // sector 6 wraps to sector 0
        { { 390, 1, 1 }, { 1, 0.5f, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hsv[0]);
        MessageCapture capture;
        expectVec(Color32::hsvToRgb(c.hsv), c.rgb);
        EXPECT_TRUE(capture.messages().empty());
    }
    MessageCapture capture;
    const vec3f almost = Color32::hsvToRgb(vec3f(419.9f, 1, 1));
    EXPECT_FLOAT_EQ(almost[0], 1.0f);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Color32, HsvToRgbRefusesHuesOutsideTheSectors)
{
    for (float hue : { 420.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f }) {
        SCOPED_TRACE(hue);
        MessageCapture capture;
        expectVec(Color32::hsvToRgb(vec3f(hue, 1, 1)), vec3f(0, 0, 0));
        const std::vector<QString> criticals = capture.texts(QtCriticalMsg);
        ASSERT_EQ(criticals.size(), 1u);
        EXPECT_TRUE(criticals[0].startsWith("Hsv to rgb conversion failed for hsv:  vec3("))
            << criticals[0].toStdString();
        EXPECT_TRUE(criticals[0].endsWith(", 1, 1) !")) << criticals[0].toStdString();
    }
    MessageCapture capture;
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 0u);
    expectBytes(Color32::fromHsvF(vec4f(420, 1, 1, 0.5f)), 0, 0, 0, 127);
    expectBytes(Color32::fromHsvF(vec3f(-5, 1, 1)), 0, 0, 0, 255);
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 2u);
    EXPECT_EQ(
        capture.texts(QtCriticalMsg)[0].toStdString(), "Hsv to rgb conversion failed for hsv:  vec3(420, 1, 1) !");
}

TEST(Color32, TextForm)
{
    EXPECT_EQ(kOrange.toString(false), "#ff7f3f");
    EXPECT_EQ(kOrange.toString(true), "#ff7f3fff");
    EXPECT_EQ(Color32(0, 10, 255, 0).toString(false), "#000aff");
    EXPECT_EQ(Color32(0, 10, 255, 0).toString(true), "#000aff00");

    for (int v = 0; v < 256; v += 5) {
        const auto b = static_cast<std::uint8_t>(v);
        const Color32 c(b, static_cast<std::uint8_t>(255 - b), static_cast<std::uint8_t>(v / 2), b);
        EXPECT_EQ(Color32::fromString(c.toString(true)), c);
    }
}

TEST(Color32, ReadingTheTextForm)
{
    struct Case
    {
        const char* text;
        int r, g, b, a;
        int criticals;
    };
    const Case cases[] = {
        { "#a0b1c2", 160, 177, 194, 255, 0 },
        { "#a0b1c2d3", 160, 177, 194, 211, 0 },
        { "#a0b1c2d", 160, 177, 194, 255, 0 }, // the eighth character alone is ignored
        { "#a0b1c2d3ffff", 160, 177, 194, 211, 0 }, // characters after the ninth are ignored
        { "Xa0b1c2", 160, 177, 194, 255, 0 }, // the first character is not checked
        { "#A0B1C2", 160, 177, 194, 255, 0 },
        { "#-1 f0a", 255, 15, 10, 255, 0 }, // sign and leading blank as the standard conversion reads them
        { "#12zz56", 18, 0, 0, 255, 1 },
        { "#1234zz", 18, 52, 0, 255, 1 },
        { "#123456zz", 18, 52, 86, 255, 1 },
        { "#fff", 0, 0, 0, 255, 1 },
        { "", 0, 0, 0, 255, 1 },
        { "#ffffff", 255, 255, 255, 255, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MessageCapture capture;
        expectBytes(Color32::fromString(c.text), c.r, c.g, c.b, c.a);
        EXPECT_EQ(int(capture.texts(QtCriticalMsg).size()), c.criticals);
    }

    MessageCapture capture;
    Color32::fromString("#fff");
    Color32::fromString("#12zz56");
    const std::vector<QString> criticals = capture.texts(QtCriticalMsg);
    ASSERT_EQ(criticals.size(), 2u);
    EXPECT_EQ(criticals[0].toStdString(), "Invalid color  \"#fff\" !");
    EXPECT_EQ(criticals[1].toStdString(), "stoi");
}

TEST(Color32, ColourWithoutAlphaTextReadsBackOpaque)
{
    const std::string text = Color32(1, 2, 3, 0).toString(false);
    EXPECT_EQ(text.size(), 7u);
    expectBytes(Color32::fromString(text), 1, 2, 3, 255);
}

TEST(Color32, EqualityComparesAlpha)
{
    EXPECT_NE(Color32(1, 2, 3, 4), Color32(1, 2, 3, 5));
    EXPECT_EQ(Color32(1, 2, 3, 4), Color32(1, 2, 3, 4));
}

TEST(Color32, StreamForms)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << Color32(200, 1, 128, 255);
    }
    EXPECT_EQ(bytes, QByteArray::fromHex("c80180ff"));
    Color32 read;
    QDataStream in(bytes);
    in >> read;
    expectBytes(read, 200, 1, 128, 255);

    QString debugText;
    QDebug(&debugText) << kOrange;
    EXPECT_EQ(debugText, "255 127 63 255 ");

    std::stringstream stream;
    stream << kOrange;
    EXPECT_EQ(stream.str(), "255 127 63 255");

    EXPECT_EQ(kOrange.asRgb(), (vec<3, std::uint8_t>(255, 127, 63)));
    EXPECT_EQ(kOrange.asRgba(), Merix::Math::vec4ub(255, 127, 63, 255));
}
