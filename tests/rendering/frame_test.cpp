// Rendered frames: the tile grid, pixel centres, dither, the adaptive anti-aliasing of one pixel, and whole
// frames of a real scene with their tile callbacks, images on disk, aborts, failures and the rendering flag.

#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/omp_wrappers.h"
#include "core/rendering/camera.h"
#include "core/rendering/frame_sampling.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/render_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/image.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/progress_interface.h"
#include "rendering/render_test_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Core::Renderer;
using Merix::Math::vec2f;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Math::vec4f;
using Merix::Test::RenderTestScene;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Pixel geometry

TEST(FrameGeometry, TilesCoverTheImageRowByRowWithNarrowLastTiles)
{
    struct Case
    {
        int width, height, perRow, count;
        int k;
        FrameTile tile;
    };
    const Case cases[] = {
        { 1280, 720, 160, 14400, 0, { 0, 0, 8, 8 } },
        { 1280, 720, 160, 14400, 14399, { 1272, 712, 1280, 720 } },
        { 1281, 720, 161, 14490, 160, { 1280, 0, 1281, 8 } },
        { 1281, 720, 161, 14490, 161, { 0, 8, 8, 16 } },
        { 1, 1, 1, 1, 0, { 0, 0, 1, 1 } },
        { 9, 9, 2, 4, 3, { 8, 8, 9, 9 } },
        { 17, 9, 3, 6, 5, { 16, 8, 17, 9 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " tile " << c.k);
        EXPECT_EQ(frameTilesPerRow(c.width), c.perRow);
        EXPECT_EQ(frameTileCount(c.width, c.height), c.count);
        const FrameTile t = frameTile(c.k, c.width, c.height);
        EXPECT_EQ(std::tie(t.x0, t.y0, t.x1, t.y1), std::tie(c.tile.x0, c.tile.y0, c.tile.x1, c.tile.y1));
    }
}

TEST(FrameGeometry, PixelCentresRunFromTheTopLeftWithYUp)
{
    const vec2f first = framePixelCentre(0, 0, 1280, 720);
    EXPECT_FLOAT_EQ(first[0], -1.0f + 1.0f / 1280.0f);
    EXPECT_FLOAT_EQ(first[1], 1.0f - 1.0f / 720.0f);
    const vec2f last = framePixelCentre(1279, 719, 1280, 720);
    EXPECT_FLOAT_EQ(last[0], 1.0f - 1.0f / 1280.0f);
    EXPECT_FLOAT_EQ(last[1], -1.0f + 1.0f / 720.0f);
    const vec2f single = framePixelCentre(0, 0, 1, 1);
    EXPECT_FLOAT_EQ(single[0], 0.0f);
    EXPECT_FLOAT_EQ(single[1], 0.0f);
}

TEST(FrameGeometry, DitherIsTheBayerMatrixIndexedByRowThenColumn)
{
    const DitherMatrix d = makeDitherMatrix(2.0);
    // Row 1 starts with index 48 and column 1 of row 0 holds 32: the row is the image row.
    EXPECT_FLOAT_EQ(d[1][0], 16.0f * 2.0f / 16384.0f);
    EXPECT_FLOAT_EQ(d[0][1], 0.0f);
    float lowest = 1.0f;
    float highest = -1.0f;
    std::set<float> values;
    for (const auto& row : d)
        for (float v : row) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
            values.insert(v);
        }
    EXPECT_FLOAT_EQ(lowest, -32.0f / 8192.0f);
    EXPECT_FLOAT_EQ(highest, 31.0f / 8192.0f);
    EXPECT_EQ(values.size(), 64u);
    EXPECT_FLOAT_EQ(makeDitherMatrix(0.0)[3][3], 0.0f);
}

// ---------------------------------------------------------------------------------------------------------------
// Anti-aliasing

TEST(FrameAntialiasing, AveragesColourByAlphaAndAlphaPlainly)
{
    struct Case
    {
        vec3f sum;
        float weight, count;
        vec4f expected;
    };
    const Case cases[] = {
        { { 0.4f, 0.2f, 0.8f }, 1.0f, 4.0f, { 0.4f, 0.2f, 0.8f, 0.25f } },
        { { 1.0f, 2.0f, 3.0f }, 2.0f, 2.0f, { 0.5f, 1.0f, 1.5f, 1.0f } },
        { { 0.0f, 0.0f, 0.0f }, 0.0f, 4.0f, { 0.0f, 0.0f, 0.0f, 0.0f } },
        { { 5.0f, 5.0f, 5.0f }, 1e-7f, 0.0f, { 0.0f, 0.0f, 0.0f, 0.0f } },
    };
    for (const Case& c : cases) {
        const vec4f r = antialiase(c.sum, c.weight, c.count);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(r[i], c.expected[i]) << "channel " << i;
    }
    const vec3f rgb = dropAlpha(vec4f(0.1f, 0.2f, 0.3f, 0.4f));
    EXPECT_FLOAT_EQ(rgb[2], 0.3f);
}

/// A colour source that records where it was asked; white right of `edge`, black left of it.
struct EdgeSource
{
    float edge = 0.0f;
    float alphaLeft = 1.0f;
    std::vector<vec2f> points;
    vec4f operator()(const vec2f& p)
    {
        points.push_back(p);
        return p[0] > edge ? vec4f(1.0f, 1.0f, 1.0f, 1.0f) : vec4f(0.0f, 0.0f, 0.0f, alphaLeft);
    }
};

TEST(FrameAntialiasing, RaysPerPixelFollowTheSettingsAndTheDeviation)
{
    struct Case
    {
        const char* name;
        AntialiasingSettings settings;
        float edge;
        std::size_t rays;
    };
    const Case cases[] = {
        { "flat pixel", { true, 1, 1.0 }, 10.0f, 4 },
        { "edge through the pixel", { true, 1, 1.0 }, 0.0f, 20 },
        { "deviation below the limit", { true, 1, 100.0 }, 0.0f, 4 },
        { "level 0 never refines", { true, 0, 1.0 }, 0.0f, 4 },
        { "deviation 0 always refines", { true, 1, 0.0 }, 10.0f, 20 },
        { "two levels", { true, 2, 0.0 }, 10.0f, 4 + 16 + 64 },
        { "anti-aliasing off", { false, 1, 0.0 }, 0.0f, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdgeSource source;
        source.edge = c.edge;
        antialiasedColor(c.settings, vec2f(0.0f, 0.0f), 0.2f, 0.4f, 0, source);
        EXPECT_EQ(source.points.size(), c.rays);
    }
}

TEST(FrameAntialiasing, SamplesSitAtAQuarterPixelAndRefinedOnesHalfAsFar)
{
    EdgeSource source;
    source.edge = 1.0f;
    const vec4f r = antialiasedColor({ true, 1, 1.0 }, vec2f(1.0f, 2.0f), 0.2f, 0.4f, 0, source);
    ASSERT_EQ(source.points.size(), 20u);
    const vec2f expected[4] = { { 0.95f, 1.9f }, { 0.95f, 2.1f }, { 1.05f, 1.9f }, { 1.05f, 2.1f } };
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(source.points[i][0], expected[i][0]);
        EXPECT_FLOAT_EQ(source.points[i][1], expected[i][1]);
    }
    // The first refined sample lies at ±pw/8 around the first sample point.
    EXPECT_FLOAT_EQ(source.points[4][0], 0.95f - 0.025f);
    EXPECT_FLOAT_EQ(source.points[4][1], 1.9f - 0.05f);
    // Half the pixel white, half black, all opaque: grey, opaque.
    EXPECT_NEAR(r[0], 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(r[3], 1.0f);
}

TEST(FrameAntialiasing, TransparentSamplesDoNotDarkenThePixel)
{
    EdgeSource source;
    source.edge = 0.0f;
    source.alphaLeft = 0.0f;
    // Level 0: one opaque white sample column against transparent ones.
    const vec4f r = antialiasedColor({ true, 0, 1.0 }, vec2f(0.0f, 0.0f), 0.2f, 0.2f, 0, source);
    EXPECT_FLOAT_EQ(r[0], 1.0f);
    EXPECT_FLOAT_EQ(r[3], 0.5f);

    EdgeSource transparent;
    transparent.edge = 10.0f;
    transparent.alphaLeft = 0.0f;
    const vec4f none = antialiasedColor({ true, 1, 1.0 }, vec2f(0.0f, 0.0f), 0.2f, 0.2f, 0, transparent);
    EXPECT_EQ(std::tie(none[0], none[3]), std::make_tuple(0.0f, 0.0f));
}

// ---------------------------------------------------------------------------------------------------------------
// Whole frames

class AbortingProgress : public ProgressInterface
{
public:
    bool getAbortRequested() override { return abort; }
    void setProgressRange(int, int) override { }
    void setProgress(int) override { }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return 0; }
    std::pair<int, int> getProgressRange() const override { return { 0, 0 }; }
    std::atomic<bool> abort { false };
};

struct RenderedFrame : RenderTestScene
{
    RenderedFrame()
    {
        renderer = make<MerixRenderer>("Merix renderer", "Renderer");
        camera = make<Camera>("Camera", "Camera");
        ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        renderer->setProperty("imageWidth", 17);
        renderer->setProperty("imageHeight", 9);
        renderer->setProperty("showTime", false);
        box = make<SphRigid>("Cuboid", "Cuboid");
        // Looks straight down on the box, which fills the middle of the picture.
        camera->setOrthographic(true);
        camera->setOrthoWidth(3.0);
        camera->setProperty("position", QVariant::fromValue(vec3d(0.0, 0.0, 20.0)));
        camera->setGlobalLookAt(vec3d(0.0, 0.0, 0.0), vec3d(0.0, 1.0, 0.0));
    }

    RenderManager* manager() const { return scene->managerRoot()->renderManager(); }

    using Rect = std::tuple<int, int, int, int>;
    /// Renders frame 5 and returns the rectangles the callback saw, in the order of their corners.
    std::vector<Rect> render(ProgressInterface* progress = nullptr, std::function<void()> onTile = {})
    {
        std::vector<Rect> seen;
        std::mutex mutex;
        renderer->renderCurrentFrame(
            5, { camera }, progress, [&](Camera* c, const Image& image, int x0, int y0, int x1, int y1) {
                EXPECT_EQ(c, camera);
                EXPECT_EQ(image.m_Width, renderer->imageWidth());
                if (onTile)
                    onTile();
                std::lock_guard<std::mutex> lock(mutex);
                seen.emplace_back(x0, y0, x1, y1);
            });
        return seen;
    }
    QString path() const { return renderer->imagePath(*camera, 5); }

    MerixRenderer* renderer = nullptr;
    Camera* camera = nullptr;
    SphRigid* box = nullptr;
};

TEST_F(RenderedFrame, EachTileIsReportedAndTheImageReplacesTheEarlierOne)
{
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(path().endsWith(QStringLiteral("/Visualization/Renderer/Camera/000005.png"))) << qPrintable(path());

    // A stale file of the same frame is replaced.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    {
        QFile stale(path());
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("not a picture");
    }
    std::vector<Rect> seen = render();
    std::sort(seen.begin(), seen.end());
    const std::vector<Rect> tiles = {
        { 0, 0, 8, 8 },
        { 0, 8, 8, 9 },
        { 8, 0, 16, 8 },
        { 8, 8, 16, 9 },
        { 16, 0, 17, 8 },
        { 16, 8, 17, 9 },
    };
    EXPECT_EQ(seen, tiles);

    const Image first(path().toUtf8());
    ASSERT_EQ(first.m_Width, 17);
    ASSERT_EQ(first.m_Height, 9);
    // The box in the middle, the background at the corner.
    const Color32 corner = first.m_Pixels[0];
    const Color32 middle = first.m_Pixels[8 + 4 * 17];
    EXPECT_NE(corner.asRgba(), middle.asRgba());
    EXPECT_EQ(corner.alpha(), 255);

    // With the time shown, the whole picture is reported once more, last.
    renderer->setProperty("showTime", true);
    seen = render();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen.back(), Rect(0, 0, 17, 9));
    EXPECT_EQ(Image(path().toUtf8()).m_Width, 17);
}

TEST_F(RenderedFrame, OneThreadRendersTheSameImageTwice)
{
    const int threads = OMP::get_max_threads();
    OMP::set_num_threads(1);
    renderer->setProperty("imageWidth", 24);
    renderer->setProperty("imageHeight", 16);
    render();
    const std::vector<Color32> first = Image(path().toUtf8()).m_Pixels;
    render();
    const std::vector<Color32> second = Image(path().toUtf8()).m_Pixels;
    OMP::set_num_threads(threads);
    ASSERT_EQ(first.size(), 24u * 16u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin(),
        [](const Color32& a, const Color32& b) { return a.asRgba() == b.asRgba(); }));
}

TEST_F(RenderedFrame, AnAbortWritesNoImageAndSkipsTheWholePictureCall)
{
    renderer->setProperty("showTime", true);
    AbortingProgress progress;
    progress.abort = true;
    EXPECT_TRUE(render(&progress).empty());
    EXPECT_FALSE(QFile::exists(path()));

    // An abort during the pass: tiles already taken finish, nothing else follows.
    AbortingProgress late;
    const std::vector<Rect> seen = render(&late, [&] { late.abort = true; });
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LT(seen.size(), 6u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Rect(0, 0, 17, 9)), 0);
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(manager()->renderingInProgress());
}

TEST_F(RenderedFrame, TheRenderingFlagIsRaisedOnlyDuringThePassAndLoweredWhenATileFails)
{
    bool raisedDuringPass = true;
    render(nullptr, [&] { raisedDuringPass = raisedDuringPass && manager()->renderingInProgress(); });
    EXPECT_TRUE(raisedDuringPass);
    EXPECT_FALSE(manager()->renderingInProgress());
    ASSERT_TRUE(QFile::remove(path()));

    Merix::Test::MessageCapture capture;
    EXPECT_THROW(render(nullptr, [] { throw std::runtime_error("tile failed"); }), std::runtime_error);
    EXPECT_FALSE(manager()->renderingInProgress());
    EXPECT_FALSE(QFile::exists(path()));
    // Cameras move again after the failed frame.
    EXPECT_FALSE(manager()->checkAndWarnIfTransformUpdateIsBlocked(QStringLiteral("Camera")));
}

TEST_F(RenderedFrame, RefusedFramesLogTheirReasonAndWriteNothing)
{
    {
        Merix::Test::MessageCapture capture;
        renderer->renderCurrentFrame(5, {}, nullptr, {});
        EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Renderer: No camera specified/connected.")));
    }
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(RenderedFrame, TheCameraSetsTheBackgroundSphere)
{
    render();
    // Orthographic: the eye point is the origin of the centre ray, the extent the diagonal of the view.
    EXPECT_NEAR(renderer->m_eyePoint[2], 20.0f - float(camera->nearClip()), 1e-3f);
    const double across = 3.0 / (17.0 / 9.0);
    EXPECT_NEAR(renderer->m_nearExtent, std::sqrt(9.0 + across * across), 1e-4);
    EXPECT_FLOAT_EQ(renderer->m_farDistance, float(camera->farClip()));

    camera->setOrthographic(false);
    camera->setNearClip(0.2);
    render();
    EXPECT_FLOAT_EQ(renderer->m_nearExtent, 1.0f);
    // Perspective: the camera's world position (the switch may have moved it to keep the view).
    const vec3d eye = camera->globalPosition();
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(renderer->m_eyePoint[i], float(eye[i]));
    camera->setNearClip(3.0);
    render();
    EXPECT_FLOAT_EQ(renderer->m_nearExtent, 6.0f);
}

} // namespace

namespace {

TEST_F(RenderedFrame, TheSceneBuildNumbersTheSamplingDomainsTheEnginesRead)
{
    make<Light>("Point light", "Lamp");
    make<Light>("Directional light", "Sun");
    render();
    const std::vector<MonteCarloSamplingDomain*>& domains = renderer->samplingDomains();
    ASSERT_GE(domains.size(), 2u);
    for (std::size_t i = 0; i < domains.size(); ++i)
        EXPECT_EQ(domains[i]->index, i);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// On-screen text

#include "core/keyframes/color_mapper.h"
#include "core/objects/color_gradient_interface.h"
#include "core/units/unit_types.h"

namespace {

struct LegendSource : ColorGradientInterfaceImpl
{
    explicit LegendSource(std::vector<ColorMapper::ColorKey> keys)
        : ColorGradientInterfaceImpl(Units::Unit(units::velocity::meters_per_second {}))
        , mapper(std::move(keys))
    { }
    const ColorMapper& getColorMapper() const override { return mapper; }
    QString getColorGradientLabel() const override { return QStringLiteral("velocity"); }
    bool showColorGradient() const override { return true; }
    ColorMapper mapper;
};

bool isBlank(const Color32& c)
{
    return c.asRgba() == Color32(0, 0, 0, 0).asRgba();
}

/// Rows in which some pixel of columns [x0, x1) is no longer blank.
std::set<int> inkedRows(const Image& image, int x0, int x1)
{
    std::set<int> rows;
    for (int y = 0; y < image.m_Height; ++y)
        for (int x = x0; x < std::min(x1, image.m_Width); ++x)
            if (!isBlank(image.m_Pixels[x + y * image.m_Width]))
                rows.insert(y);
    return rows;
}

TEST(ColorLegends, OneLegendOfThreeKeysSitsAroundTheMiddleOfTheLeftEdge)
{
    const Color32 blue(0, 0, 255, 255);
    const Color32 red(255, 0, 0, 255);
    LegendSource source({ { blue, 0.0 }, { Color32(0, 255, 0, 255), 0.5 }, { red, 1234567.0 } });
    Image image(1280, 720);
    MerixRenderer::drawColorLegendList(&image, { { QStringLiteral("Fluid"), &source } }, Color32(0, 0, 0, 255));

    // The bar: columns 20 to 49, rows 500 (first key) up to 263.
    std::set<int> barRows;
    // Text is drawn in black, the bar in the mapper's saturated colours.
    const auto isBar = [](const Color32& c) { return c.alpha() == 255 && c.red() + c.green() + c.blue() > 0; };
    for (int y = 0; y < 720; ++y) {
        const Color32& c = image.m_Pixels[30 + y * 1280];
        if (!isBar(c))
            continue;
        barRows.insert(y);
        EXPECT_EQ(c.asRgba(), image.m_Pixels[20 + y * 1280].asRgba()) << y;
        EXPECT_EQ(c.asRgba(), image.m_Pixels[49 + y * 1280].asRgba()) << y;
        EXPECT_FALSE(isBar(image.m_Pixels[50 + y * 1280])) << y;
        EXPECT_FALSE(isBar(image.m_Pixels[19 + y * 1280])) << y;
    }
    ASSERT_FALSE(barRows.empty());
    EXPECT_EQ(*barRows.begin(), 263);
    EXPECT_EQ(*barRows.rbegin(), 500);
    EXPECT_EQ(barRows.size(), 238u);
    EXPECT_EQ(image.m_Pixels[30 + 500 * 1280].asRgba(), blue.asRgba());

    if (!InlineSingleton<Image::FontManager>::Instance().isLoaded())
        GTEST_SKIP() << "no font";
    // Key values beside the bar, their baselines at rows 507, 388 and 269; the title's at 246.
    const std::set<int> keyRows = inkedRows(image, 54, 200);
    for (int baseline : { 507, 388, 269 }) {
        EXPECT_TRUE(keyRows.count(baseline - 3) || keyRows.count(baseline - 5)) << baseline;
        EXPECT_FALSE(keyRows.count(baseline + 4)) << baseline;
    }
    // The title ("Fluid: velocity (m/s)") is the only text above the bar's top key.
    std::set<int> titleRows = inkedRows(image, 20, 1280);
    titleRows.erase(titleRows.lower_bound(255), titleRows.end());
    ASSERT_FALSE(titleRows.empty());
    EXPECT_LE(*titleRows.rbegin(), 246 + 4);
    EXPECT_GE(*titleRows.rbegin(), 246 - 2);
    EXPECT_GE(*titleRows.begin(), 246 - 16);
}

TEST(ColorLegends, NothingForNoLegendAndNoBarForASingleKey)
{
    Image image(200, 400);
    MerixRenderer::drawColorLegendList(&image, {}, Color32(0, 0, 0, 255));
    EXPECT_TRUE(std::all_of(image.m_Pixels.begin(), image.m_Pixels.end(), isBlank));

    LegendSource single({ { Color32(255, 0, 0, 255), 2.0 } });
    MerixRenderer::drawColorLegendList(&image, { { QStringLiteral("One"), &single } }, Color32(0, 0, 0, 255));
    // No bar column is filled from edge to edge of the bar.
    for (int y = 0; y < 400; ++y)
        EXPECT_FALSE(!isBlank(image.m_Pixels[20 + y * 200]) && !isBlank(image.m_Pixels[49 + y * 200])
            && image.m_Pixels[20 + y * 200].asRgba() == image.m_Pixels[35 + y * 200].asRgba()
            && image.m_Pixels[35 + y * 200].red() == 255)
            << y;

    // A narrow picture cuts the bar at its right edge; one below 20 pixels starts it at the last column.
    LegendSource two({ { Color32(0, 0, 255, 255), 0.0 }, { Color32(255, 0, 0, 255), 1.0 } });
    for (int width : { 30, 10 }) {
        Image narrow(width, 400);
        MerixRenderer::drawColorLegendList(&narrow, { { QStringLiteral("N"), &two } }, Color32(0, 0, 0, 255));
        const int first = std::min(20, width - 1);
        EXPECT_FALSE(isBlank(narrow.m_Pixels[first + 200 * width])) << width;
        EXPECT_FALSE(isBlank(narrow.m_Pixels[width - 1 + 200 * width])) << width;
    }
}

TEST_F(RenderedFrame, TextIsBlackOnLightBackgroundsAndGreyOnDarkOnes)
{
    struct Case
    {
        Color32 background;
        Color32 text;
    };
    const Case cases[] = {
        { Color32(220, 220, 220, 255), Color32(0, 0, 0, 255) },
        { Color32(128, 128, 128, 255), Color32(0, 0, 0, 255) },
        { Color32(127, 128, 128, 255), Color32(200, 200, 200, 255) },
        { Color32(10, 20, 30, 255), Color32(200, 200, 200, 255) },
    };
    renderer->setUseSceneBackground(false);
    for (const Case& c : cases) {
        renderer->setProperty("backgroundColor", QVariant::fromValue(c.background));
        render();
        EXPECT_EQ(renderer->getTextColor().asRgba(), c.text.asRgba());
    }
}

} // namespace
