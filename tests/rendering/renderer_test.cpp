// The renderer node: its settings with their records, groups and visibility rules, the colours a new renderer
// takes from its scene, and the sequence drivers with their errors, messages, progress and return to the frame.

#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/rendering/camera.h"
#include "core/rendering/merix_renderer.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/storage_item.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"
#include "rendering/render_test_support.h"

#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Test::MessageCapture;
using Merix::Test::RenderTestScene;

namespace {

/// Records the progress texts; throws from the text of `throwAtFrameText` when set.
class RecordingProgress : public ProgressInterface
{
public:
    bool getAbortRequested() override { return abortAfter >= 0 && static_cast<int>(texts.size()) >= abortAfter; }
    void setProgressRange(int minimum, int maximum) override { range = { minimum, maximum }; }
    void setProgress(int value) override { progress = value; }
    void incrementProgress(int) override { }
    void setProgressText(const QString& text) override
    {
        texts.push_back(text);
        if (!throwAt.isEmpty() && text == throwAt)
            throw std::runtime_error("frame failed");
    }
    int getProgress() const override { return progress; }
    std::pair<int, int> getProgressRange() const override { return range; }

    std::vector<QString> texts;
    std::pair<int, int> range { 0, 0 };
    int progress = -1;
    int abortAfter = -1;
    QString throwAt;
};

struct RendererScene : RenderTestScene
{
    RendererScene() { renderer = make<MerixRenderer>("Merix renderer", "Renderer"); }

    Camera* connectCamera(const char* name)
    {
        auto* camera = make<Camera>("Camera", name);
        ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        // Frames are traced for real: a tiny picture keeps the sequence tests fast.
        renderer->setProperty("imageWidth", 2);
        renderer->setProperty("imageHeight", 2);
        return camera;
    }
    int currentFrame() const
    {
        const SceneState& state = scene->sceneState();
        return state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    }
    void removeCollider() { scene->managerRoot()->simulationManager()->collisionManager()->deleteCurrentCollider(); }

    MerixRenderer* renderer = nullptr;
};

struct PropertyRow
{
    const char* name;
    const char* displayName;
    const char* group;
    QVariant value;
    bool advanced;
};

TEST_F(RendererScene, RegistersItsThirtySettingsInOrderWithRecordsAndDefaults)
{
    const std::vector<PropertyRow> rows = {
        { "imageWidth", "width", "Resolution", 1280, false },
        { "imageHeight", "height", "Resolution", 720, false },
        { "sdfMethod", "sdf method", "Fluid rendering", static_cast<int>(MerixRenderer::ZB_DensityCorrected), false },
        { "zStepFactor", "z step factor", "Fluid rendering", 0.3, true },
        { "smoothingRadiusFactor", "smoothing radius factor", "Fluid rendering", 2.5, true },
        { "surfaceSmoothingRadiusFactor", "surface smoothing radius factor", "Fluid rendering", 3.0, false },
        { "isoSurfaceScale", "iso surface scale", "Fluid rendering", 1.0, false },
        { "densityCorrectionFactor", "density correction factor", "Fluid rendering", 1.0, true },
        { "minNeighborCountForCulling", "min culling neighbor count", "Fluid rendering", 20, false },
        { "fluidCastsShadows", "fluids cast shadows", "Fluid rendering", true, false },
        { "maxSolidRecursionDepth", "max. solid recursion depth", "Rendering", 10, false },
        { "maxReflectionBounces", "max. reflection bounces", "Rendering", 1, false },
        { "maxFluidRecursionDepth", "max. fluid recursion depth", "Rendering", 5, false },
        { "minContribution", "min. contribution", "Rendering", 0.01, true },
        { "antialiasing", "anti-aliasing", "Resolution", true, false },
        { "maxSubPixelDeviation", "max subpixel deviation", "Resolution", 1.0, true },
        { "maxSubPixelLevel", "max subpixel level", "Resolution", 1, true },
        { "showTime", "show time", "Rendering", true, false },
        { "showLegends", "show color legends", "Rendering", false, false },
        { "transparentBackground", "transparent background", "Rendering", false, false },
        { "useSceneBackground", "use scene background", "Rendering", true, false },
        { "backgroundColor", "background color", "Rendering", QVariant::fromValue(Color32(130, 140, 150, 255)), false },
        { "backgroundColor2", "background color 2", "Rendering", QVariant::fromValue(Color32(220, 220, 220, 255)),
            false },
        { "backgroundDitherStrength", "background dithering", "Rendering", 2.0, false },
        { "useArtificialSecondaryHemisphere", "artificial secondary hemisphere", "Rendering", true, false },
        { "enablePhotonMapping", "photon mapping", "Photon mapping", false, false },
        { "photonSpacing", "photon spacing", "Photon mapping", 0.005, false },
        { "photonsPerCell", "photons per cell", "Photon mapping", 32, true },
        { "maxNumPhotons", "max number of photons", "Photon mapping", 50000000, false },
        { "numSamplesPerFragment", "samples per fragment", "Rendering", 10, false },
    };
    ASSERT_NE(renderer, nullptr);
    // Scene files and scripts see the class's own properties in declaration order.
    const char* const declared[] = { "imageWidth", "imageHeight", "transparentBackground", "useSceneBackground",
        "backgroundColor", "backgroundColor2", "backgroundDitherStrength", "sdfMethod", "zStepFactor",
        "smoothingRadiusFactor", "surfaceSmoothingRadiusFactor", "isoSurfaceScale", "densityCorrectionFactor",
        "minNeighborCountForCulling", "maxSolidRecursionDepth", "maxReflectionBounces", "maxFluidRecursionDepth",
        "minContribution", "fluidCastsShadows", "antialiasing", "useArtificialSecondaryHemisphere",
        "maxSubPixelDeviation", "maxSubPixelLevel", "showLegends", "showTime", "photonsPerCell", "maxNumPhotons",
        "numSamplesPerFragment", "photonSpacing", "enablePhotonMapping" };
    const QMetaObject* meta = renderer->metaObject();
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), static_cast<int>(std::size(declared)));
    for (int i = 0; i < static_cast<int>(std::size(declared)); ++i)
        EXPECT_STREQ(meta->property(meta->propertyOffset() + i).name(), declared[i]);
    int advanced = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PropertyRow& row = rows[i];
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = renderer->propertyMetaInfo(row.name);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.displayName));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_FALSE(info->m_Keyable);
        EXPECT_EQ(info->m_Visibility == Visibility::Advanced, row.advanced);
        advanced += info->m_Visibility == Visibility::Advanced ? 1 : 0;
        const QVariant value = renderer->property(row.name);
        if (value.userType() == qMetaTypeId<Color32>())
            EXPECT_EQ(value.value<Color32>(), row.value.value<Color32>());
        else if (row.value.userType() == QMetaType::Double)
            EXPECT_DOUBLE_EQ(value.toDouble(), row.value.toDouble());
        else
            EXPECT_EQ(value.toInt(), row.value.toInt());
    }
    EXPECT_EQ(advanced, 7);
    EXPECT_STREQ(QMetaEnum::fromType<MerixRenderer::SdfMethod>().valueToKey(MerixRenderer::Density_Adaptive),
        "Density_Adaptive");
    EXPECT_TRUE(renderer->usesViewFramerate());
}

TEST_F(RendererScene, GroupsSettingsUnderPhotonMappingRenderingAndResolution)
{
    const auto& groups = renderer->propertyGroups();
    const auto find = [&](const char* name) -> const Object::PropertyGroup* {
        const auto found = groups.find(QString::fromLatin1(name));
        return found == groups.end() ? nullptr : &found.value();
    };
    for (const auto& [name, parent, expanded] :
        std::vector<std::tuple<const char*, const char*, bool>> { { "Photon mapping", "", false },
            { "Rendering", "", true }, { "Resolution", "", true }, { "Fluid rendering", "Rendering", false } }) {
        SCOPED_TRACE(name);
        const auto* group = find(name);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->parent, QString::fromLatin1(parent));
        EXPECT_EQ(group->expanded, expanded);
    }
}

TEST_F(RendererScene, BackgroundSwitchesShowOnlyTheSettingsThatApply)
{
    struct Case
    {
        bool transparent;
        bool sceneBackground;
        bool showsSceneSwitch;
        bool showsColors;
    };
    for (const Case& c : { Case { true, true, false, false }, Case { true, false, false, false },
             Case { false, true, true, false }, Case { false, false, true, true } }) {
        SCOPED_TRACE(testing::Message() << c.transparent << c.sceneBackground);
        renderer->setProperty("useSceneBackground", c.sceneBackground);
        renderer->setProperty("transparentBackground", c.transparent);
        EXPECT_EQ(renderer->propertyMetaInfo("useSceneBackground")->m_ShowInPropertyEditor, c.showsSceneSwitch);
        EXPECT_EQ(renderer->propertyMetaInfo("backgroundColor")->m_ShowInPropertyEditor, c.showsColors);
        EXPECT_EQ(renderer->propertyMetaInfo("backgroundColor2")->m_ShowInPropertyEditor, c.showsColors);
        EXPECT_TRUE(renderer->propertyMetaInfo("enableIndividualFramerate")->m_ShowInPropertyEditor);
    }
}

TEST_F(RendererScene, ANewRendererTakesTheScenesBackgroundAndAReadOneKeepsItsOwn)
{
    scene->setBackgroundColor(Color32(1, 2, 3, 255));
    scene->setBackgroundColor2(Color32(4, 5, 6, 255));
    auto* created = make<MerixRenderer>("Merix renderer", "Created");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->backgroundColor(), Color32(1, 2, 3, 255));
    EXPECT_EQ(created->backgroundColor2(), Color32(4, 5, 6, 255));

    auto* read = qobject_cast<MerixRenderer*>(scene->createObject(
        QStringLiteral("Merix renderer"), QStringLiteral("Read"), Constants::InitMode::FromData, 0));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->backgroundColor(), Color32(130, 140, 150, 255));
    EXPECT_EQ(read->backgroundColor2(), Color32(220, 220, 220, 255));
}

TEST_F(RendererScene, RegistersTheFrameStageTimingsAfterTheObjectsOwnStatistics)
{
    const std::vector<const StatisticRegisterItemBase*> items = renderer->registeredStatistics();
    struct Expected
    {
        const char* name;
        bool timing;
        bool advanced;
    };
    const Expected expected[] = {
        { "Preprocess", true, false },
        { "Photon Map Generation", true, false },
        { "Raytracing", true, false },
        { "Triangle BVH Building", true, true },
        { "Line BVH Building", true, true },
        { "Culled Non-surface Particles", false, true },
        { "Identify Surface Particles", true, true },
    };
    ASSERT_GE(items.size(), std::size(expected));
    const std::size_t first = items.size() - std::size(expected);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const StatisticMetaInfo& info = *items[first + i]->metaInfos().at(0);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(info.identifier().name(), expected[i].name);
        EXPECT_EQ(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgTiming), expected[i].timing);
        EXPECT_EQ(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgAdvanced), expected[i].advanced);
    }
}

TEST_F(RendererScene, GathersStatisticsWhileACameraIsConnected)
{
    EXPECT_FALSE(renderer->gathersStatsInPostprocessing());
    Camera* first = connectCamera("First");
    Camera* second = connectCamera("Second");
    EXPECT_TRUE(renderer->gathersStatsInPostprocessing());
    EXPECT_EQ(renderer->connectedCameras(), (std::vector<Camera*> { first, second }));
    first->cameraOutputSlot().deleteAllConnections(true);
    EXPECT_TRUE(renderer->gathersStatsInPostprocessing());
    second->cameraOutputSlot().deleteAllConnections(true);
    EXPECT_FALSE(renderer->gathersStatsInPostprocessing());
}

TEST_F(RendererScene, AMissingCameraIsReportedBeforeAMissingCollider)
{
    removeCollider();
    MessageCapture capture;
    try {
        renderer->tryRenderSequence(0, 2, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const Renderer::NoCameraConnectedError& error) {
        EXPECT_STREQ(error.what(), "Renderer: No camera specified/connected.");
    }
    renderer->renderSequence(0, 2, {}, nullptr);
    EXPECT_EQ(capture.texts(QtWarningMsg), (std::vector<QString> { "Renderer: No camera specified/connected." }));
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
}

TEST_F(RendererScene, RefusesAColliderOtherThanTheBvhColliderBeforeLoadingAFrame)
{
    Camera* camera = connectCamera("Cam");
    removeCollider();
    RecordingProgress progress;
    MessageCapture capture;
    EXPECT_THROW(
        {
            try {
                renderer->tryRenderSequence(1, 3, { camera }, &progress);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Merix Renderer only works with the BVH collider!");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(progress.texts.empty());
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    EXPECT_EQ(renderer->collider(), nullptr);

    renderer->renderSequence(1, 3, { camera }, &progress);
    EXPECT_EQ(
        capture.texts(QtCriticalMsg), (std::vector<QString> { "Merix Renderer only works with the BVH collider!" }));
}

TEST_F(RendererScene, RendersTheRangeWithProgressAndReturnsToItsFrame)
{
    connectCamera("Cam");
    const int before = currentFrame();
    RecordingProgress progress;
    MessageCapture capture;
    renderer->tryRenderSequence(3, 5, &progress);
    EXPECT_NE(renderer->collider(), nullptr);
    EXPECT_EQ(progress.range, (std::pair<int, int> { 3, 5 }));
    EXPECT_EQ(progress.texts,
        (std::vector<QString> { "Rendering sequence (frame 3 to 5)... Current frame: 3",
            "Rendering sequence (frame 3 to 5)... Current frame: 4",
            "Rendering sequence (frame 3 to 5)... Current frame: 5" }));
    EXPECT_EQ(capture.texts(QtInfoMsg),
        (std::vector<QString> { "[Merix renderer] Rendering  3  frames.", "[Merix renderer] Finished rendering!" }));
    EXPECT_EQ(currentFrame(), before);
}

TEST_F(RendererScene, ReturnsToItsFrameWhenAFrameFails)
{
    connectCamera("Cam");
    const int before = currentFrame();
    RecordingProgress progress;
    progress.throwAt = QStringLiteral("Rendering sequence (frame 3 to 5)... Current frame: 4");
    MessageCapture capture;
    EXPECT_THROW(renderer->tryRenderSequence(3, 5, &progress), std::runtime_error);
    EXPECT_EQ(currentFrame(), before);
    EXPECT_FALSE(capture.contains(QtInfoMsg, QStringLiteral("[Merix renderer] Finished rendering!")));

    // The non-throwing driver reports the frame's error.
    renderer->renderSequence(3, 5, renderer->connectedCameras(), &progress);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("frame failed")));
    EXPECT_EQ(currentFrame(), before);
}

TEST_F(RendererScene, RendersASingleFrameAndRefusesARangeTheSceneDoesNotHaveBeforeRendering)
{
    connectCamera("Cam");
    {
        RecordingProgress progress;
        MessageCapture capture;
        renderer->tryRenderSequence(2, 2, &progress);
        EXPECT_EQ(capture.texts(QtInfoMsg).front(), QStringLiteral("[Merix renderer] Rendering  1  frames."));
        EXPECT_EQ(progress.texts.size(), 1u);
    }
    // Refused as every walk over frames refuses them, before a frame is loaded: no count wraps, nothing is rendered.
    const std::int64_t beyond = std::int64_t(1) << 31;
    for (const auto& [first, last, text] : std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> {
             { 5, 3, "The frames 5 to 3 are reversed: the first frame must not lie after the last." },
             { beyond, beyond, "Frame 2147483648 is beyond the last frame a scene can hold, 2147483647." } }) {
        SCOPED_TRACE(text);
        RecordingProgress progress;
        MessageCapture capture;
        try {
            renderer->tryRenderSequence(first, last, &progress);
            ADD_FAILURE() << "not refused";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
        EXPECT_TRUE(progress.texts.empty());
        EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    }
}

TEST_F(RendererScene, AFrameWithoutCamerasOrColliderRendersNothing)
{
    MessageCapture capture;
    renderer->renderCurrentFrame(0, {}, nullptr, {});
    EXPECT_EQ(capture.texts(QtWarningMsg), (std::vector<QString> { "Renderer: No camera specified/connected." }));
    Camera* camera = connectCamera("Cam");
    removeCollider();
    renderer->renderCurrentFrame(0, { camera }, nullptr, {});
    EXPECT_EQ(
        capture.texts(QtCriticalMsg), (std::vector<QString> { "Merix Renderer only works with the BVH collider!" }));
    EXPECT_EQ(renderer->collider(), nullptr);
}

TEST_F(RendererScene, ImagesLieInAFolderPerCameraAndRefuseInvalidNames)
{
    Camera* camera = connectCamera("Cam");
    const QString path = renderer->imagePath(*camera, 7);
    EXPECT_TRUE(path.endsWith(QStringLiteral("/Renderer/Cam/000007.png"))) << path.toStdString();
    EXPECT_TRUE(path.startsWith(scene->absoluteCacheDir())) << path.toStdString();
    // A name set past the node's own checks must not become a path out of the cache directory.
    camera->QObject::setObjectName(QStringLiteral(".."));
    MessageCapture capture;
    EXPECT_THROW(renderer->imagePath(*camera, 7), std::runtime_error);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Invalid object name \"..\".")));
    camera->QObject::setObjectName(QStringLiteral("Cam"));
}

} // namespace
