// Pathline passes over saved frames of a liquid: the particles in the box at the capture frame, one recorded item
// per frame (through the lineage of refined particles, with gaps where a particle has no position), the cache file
// and its reading, the CSV export, the refusals, and the drawn strips with playback, lifetime and automatic range.

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/message_capture.h"
#include "common/scene_time.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/pathlines.h"
#include "core/sensors/sensor_manager.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Math::vec3d;
using Math::vec3f;
using Math::vec4f;

constexpr float kNoPosition = std::numeric_limits<float>::max();

/// One particle of a saved frame.
struct Particle
{
    unsigned int id;
    vec3f position;
    vec3f velocity;
    std::uint8_t flags = 0;
};
using Frame = std::vector<Particle>;

/// A handler's scene with a liquid "Water" (spacing 0.1, so radius 0.05) connected to a pathlines object "Lines"
/// whose box is the cube [-1, 1]³, and a coarser liquid "Coarse" linked below the water for lineage cases.
struct PathlineScene
{
    PathlineScene()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        water = addLiquid(QStringLiteral("Water"));
        lines = dynamic_cast<Pathlines*>(handler.managerRoot()->sensorManager()->createObject(
            QStringLiteral("Pathlines"), QStringLiteral("Lines")));
        scene->addNodeToMap(lines, 0);
        lines->initialize(Constants::InitMode::New);
        ConnectionSlotInterface::connect_throw(&water->particlesOutputSlot(), &lines->particlesInputSlot());
        lines->setScale(vec3d(1.0, 1.0, 1.0));
    }
    ~PathlineScene()
    {
        for (Node* node : std::vector<Node*> { lines, water, coarse })
            if (node)
                scene->removeNodeFromMap(node->uniqueID());
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    SphLiquidSolver* addLiquid(const QString& name)
    {
        auto* liquid = dynamic_cast<SphLiquidSolver*>(
            handler.managerRoot()->simulationManager()->sphLiquidManager()->createObject(
                QStringLiteral("Merix Solver"), name));
        scene->addNodeToMap(liquid, 0);
        liquid->initialize(Constants::InitMode::New);
        liquid->setSpacing(0.1);
        return liquid;
    }
    /// Links "Coarse" as the simplified solver of the water.
    void addCoarse()
    {
        coarse = addLiquid(QStringLiteral("Coarse"));
        ConnectionSlotInterface::connect_throw(&water->fluidRefinementInputSlot(), &coarse->fluidRefinementOutputSlot());
        ASSERT_EQ(water->coarserSolver(), coarse);
    }

    static void place(ParticleSolver& solver, const Frame& particles)
    {
        solver.resizeParticlesVector(particles.size(), false);
        BufferSet& set = solver.particleColumns();
        for (std::size_t i = 0; i < particles.size(); ++i) {
            set.getTypedBuffer<unsigned int>("ID")->typedData()[i] = particles[i].id;
            set.getTypedBuffer<vec3f>("Position")->typedData()[i] = particles[i].position;
            set.getTypedBuffer<vec3f>("Velocity")->typedData()[i] = particles[i].velocity;
            set.getTypedBuffer<std::uint8_t>("Flags")->typedData()[i] = particles[i].flags;
        }
    }
    /// Saves `frames[f]` of the water (and `coarseFrames[f]` of the coarse liquid) as frame f.
    void save(const std::map<int, Frame>& frames, const std::map<int, Frame>& coarseFrames = {})
    {
        SceneState& state = scene->sceneState();
        for (const auto& [frame, particles] : frames) {
            setSceneTime(state, state.m_simulationFrameMapper.computeFrameTime(frame) + 1e-6);
            QDir().mkpath(QFileInfo(water->frameDataStorageItem()->absolutePath({ frame })).absolutePath());
            place(*water, particles);
            ASSERT_EQ(water->saveFrameData(state), Constants::ReturnType::ReturnSuccess);
            if (coarse) {
                QDir().mkpath(QFileInfo(coarse->frameDataStorageItem()->absolutePath({ frame })).absolutePath());
                const auto found = coarseFrames.find(frame);
                place(*coarse, found == coarseFrames.end() ? Frame {} : found->second);
                ASSERT_EQ(coarse->saveFrameData(state), Constants::ReturnType::ReturnSuccess);
            }
        }
    }
    std::vector<vec4f> line(const std::string& name) const
    {
        const auto* column = lines->lineData().getTypedBuffer<vec4f>(name);
        return std::vector<vec4f>(column->typedData(), column->typedData() + lines->lineData().numItems());
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    SphLiquidSolver* water = nullptr;
    SphLiquidSolver* coarse = nullptr;
    Pathlines* lines = nullptr;
};

vec4f point(const vec3f& p, float w)
{
    return vec4f(p[0], p[1], p[2], w);
}

/// Points that went through the object's transform and back agree to a few float steps.
void expectNear(const vec4f& actual, const vec4f& expected)
{
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(actual[c], expected[c], 1e-6f) << "component " << c;
}

TEST(PathlineGeneration, APassRecordsThePositionsOfTheParticlesInTheBoxAndCachesThem)
{
    PathlineScene s;
    // Particle 4 lies in the box at the capture frame 12, 5 outside by less than its radius, 6 by more.
    std::map<int, Frame> frames;
    for (int f : { 10, 11, 12 }) {
        const float t = float(f - 10);
        frames[f] = { { 4, vec3f(0.1f * t, 0.0f, 0.0f), vec3f(3.0f, 4.0f, 0.0f) },
            { 5, vec3f(1.04f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, t) }, { 6, vec3f(0.0f, 1.06f, 0.0f), vec3f() } };
    }
    frames[11][0].flags = 1; // deleted in frame 11: a gap
    s.save(frames);
    s.lines->setCaptureFrame(12);
    s.lines->updatePathlines(10, 12, nullptr);

    ASSERT_EQ(s.lines->lineData().numItems(), 3u);
    ASSERT_EQ(s.lines->lineData().buffers().size(), 2u);
    EXPECT_EQ(s.lines->startFrame(), 10);
    EXPECT_FALSE(s.lines->generating());
    const std::vector<vec4f> first = s.line("Line0");
    expectNear(first[0], point(vec3f(0.0f, 0.0f, 0.0f), 5.0f));
    EXPECT_EQ(first[1][0], kNoPosition) << "a particle flagged deleted has no position in that frame";
    expectNear(first[2], point(vec3f(0.2f, 0.0f, 0.0f), 5.0f));
    const std::vector<vec4f> second = s.line("Line1");
    expectNear(second[2], point(vec3f(1.04f, 0.0f, 0.0f), 2.0f));
    // The strips join across the gap; the range follows the speeds.
    EXPECT_EQ(s.lines->lineGeometry().indices().size(), 2u * (1 + 2));
    EXPECT_EQ(s.lines->minColoringRange(), 0.0);
    EXPECT_EQ(s.lines->maxColoringRange(), 5.0);

    // A fresh object of the same name reads the columns, the start frame and the colouring back.
    const QString cache = s.lines->getCacheFilePath();
    ASSERT_TRUE(QFile::exists(cache));
    s.lines->clearPathlines();
    s.lines->loadFromFileCache();
    EXPECT_EQ(s.lines->lineData().numItems(), 3u);
    EXPECT_EQ(s.line("Line0")[2], first[2]);
    EXPECT_EQ(s.lines->startFrame(), 10);
    EXPECT_EQ(s.lines->storedColoring(), Pathlines::VelocityBased);

    // CSV: one header and one row per frame, a frame without a position as empty cells.
    const std::string csv = (QFileInfo(cache).absolutePath() + QStringLiteral("/lines.csv")).toStdString();
    ASSERT_TRUE(s.lines->exportPathlinesAsCSV(csv, nullptr));
    const std::string text = readFileText(QString::fromStdString(csv));
    EXPECT_EQ(text.substr(0, text.find('\n')), "Line0X;Line0Y;Line0Z;Line0W;Line1X;Line1Y;Line1Z;Line1W");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    const std::size_t secondRow = text.find('\n', text.find('\n') + 1) + 1;
    EXPECT_EQ(text.substr(secondRow, 4), ";;;;") << text;

    // The world copy: moved with the object, NaN in the gap.
    s.lines->setPosition(vec3d(0.0, 0.0, 1.0));
    const std::unique_ptr<BufferSet> world = s.lines->getLineData();
    const vec4f* points = world->getTypedBuffer<vec4f>("Line0")->typedData();
    expectNear(points[2], point(vec3f(0.2f, 0.0f, 1.0f), 5.0f));
    EXPECT_TRUE(std::isnan(points[1][0]) && std::isnan(points[1][3]));
}

TEST(PathlineGeneration, ARefinedParticleIsDrawnAtItsParentsPlaceBeforeItExisted)
{
    PathlineScene s;
    s.addCoarse();
    // Coarse particle 3 splits into water particle 7 after frame 10; 7's own child 9 appears in frame 12.
    s.save({ { 10, {} }, { 11, { { 7, vec3f(0.1f, 0, 0), vec3f(1, 0, 0) } } },
               { 12, { { 9, vec3f(0.2f, 0, 0), vec3f(2, 0, 0) } } } },
        { { 10, { { 3, vec3f(0.5f, 0, 0), vec3f(0, 0, 0) } } } });
    s.water->getParticleHistory()->addParticles({ { 9, 7, 0 }, { 7, 3, 1 } });
    s.lines->setCaptureFrame(12);
    s.lines->updatePathlines(10, 12, nullptr);
    ASSERT_EQ(s.lines->lineData().buffers().size(), 1u);
    const std::vector<vec4f> line = s.line("Line0");
    // The grandparent in the coarse liquid, then the parent.
    expectNear(line[0], point(vec3f(0.5f, 0, 0), 0.0f));
    expectNear(line[1], point(vec3f(0.1f, 0, 0), 1.0f));
    expectNear(line[2], point(vec3f(0.2f, 0, 0), 2.0f));
}

TEST(PathlineGeneration, ALineageWithACycleEndsItsWalk)
{
    PathlineScene s;
    s.addCoarse();
    s.save({ { 10, {} }, { 11, { { 7, vec3f(0.1f, 0, 0), vec3f(1, 0, 0) } } } });
    // A stale lineage: 7 came from 8, and 8 from 7, both in the water.
    s.water->getParticleHistory()->addParticles({ { 7, 8, 0 }, { 8, 7, 0 } });
    s.lines->setCaptureFrame(11);
    s.lines->updatePathlines(10, 11, nullptr);
    ASSERT_EQ(s.lines->lineData().buffers().size(), 1u);
    const std::vector<vec4f> line = s.line("Line0");
    EXPECT_EQ(line[0][0], kNoPosition);
    expectNear(line[1], point(vec3f(0.1f, 0, 0), 1.0f));
}

TEST(PathlineGeneration, RefusedPassesSayWhyAndKeepOrClearTheData)
{
    PathlineScene s;
    std::map<int, Frame> frames;
    for (int f : { 10, 11, 12 })
        frames[f] = { { 1, vec3f(0, 0, 0), vec3f() }, { 2, vec3f(0.5f, 0, 0), vec3f() } };
    s.save(frames);
    s.lines->setCaptureFrame(12);
    s.lines->updatePathlines(10, 12, nullptr);
    ASSERT_EQ(s.lines->lineData().buffers().size(), 2u);

    struct Case
    {
        const char* what;
        int first, last, limit;
        bool kept;
        std::size_t columns;
        QString message;
    };
    const Case cases[] = {
        { "equal frames", 11, 11, 50000000, false, 0,
            QStringLiteral("Lines : No pathlines generated: Start frame must be less than last frame.") },
        { "one vertex over the limit", 10, 12, 5, true, 2,
            QStringLiteral("Lines : The vertex count of the generated lines will exceed the user-specified limit. "
                           "Consider using the thinning option to reduce the number of lines.") },
        { "the limit itself", 10, 12, 6, true, 2, QStringLiteral("Lines : Generating pathlines for 2 particles.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.lines->updatePathlines(10, 12, nullptr);
        s.lines->setLineVertexLimit(c.limit);
        MessageCapture capture;
        s.lines->updatePathlines(c.first, c.last, nullptr);
        const std::vector<CapturedMessage> messages = capture.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
            [&c](const CapturedMessage& m) { return m.text == c.message; }))
            << c.message.toStdString();
        EXPECT_EQ(s.lines->lineData().buffers().size(), c.columns);
        s.lines->setLineVertexLimit(50000000);
    }

    // An empty box removes the old columns.
    s.lines->setPosition(vec3d(10.0, 0.0, 0.0));
    MessageCapture capture;
    s.lines->updatePathlines(10, 12, nullptr);
    EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("Lines : No particles found for tracking.")));
    EXPECT_TRUE(s.lines->lineData().buffers().empty());
}

TEST(PathlineGeneration, ACacheThatCannotBeWrittenFailsThePassWithItsPathAndTheLinesStay)
{
    PathlineScene s;
    s.save({ { 10, { { 1, vec3f(0, 0, 0), vec3f() } } }, { 11, { { 1, vec3f(0.1f, 0, 0), vec3f() } } } });
    s.lines->setCaptureFrame(11);
    // A folder in the cache file's place.
    const QString cache = s.lines->getCacheFilePath();
    ASSERT_FALSE(cache.isEmpty());
    QDir().mkpath(cache);
    Merix::Test::expectCriticalThrow<IoFailure>([&] { s.lines->updatePathlines(10, 11, nullptr); },
        "Writing pathline data failed for file location: " + cache.toStdString() + " (a folder is in its place)");
    EXPECT_FALSE(s.lines->generating()) << "the pass ends";
    EXPECT_EQ(s.lines->lineData().numItems(), 2u) << "the lines stay in memory";
    EXPECT_FALSE(s.lines->lineGeometry().isEmpty());
}

TEST(PathlineDrawing, PlaybackLifetimeAndTheAutomaticRangeChooseWhatIsDrawn)
{
    PathlineScene s;
    // One line over frames 0..4 with speeds 0.2 .. 3.0, a gap at frame 2.
    BufferSet& data = s.lines->lineData();
    auto* column = data.addUniqueBuffer<vec4f>("Line0", false, nullptr, vec4f(kNoPosition, 0, 0, 0));
    column->setFlags(10);
    data.resize(5);
    const float speeds[] = { 0.2f, 1.0f, 9.0f, 2.0f, 3.0f };
    for (int k = 0; k < 5; ++k)
        column->typedData()[k] = vec4f(float(k), 0, 0, speeds[k]);
    column->typedData()[2] = vec4f(kNoPosition, kNoPosition, kNoPosition, kNoPosition);

    s.lines->updatePathlinesGeometry(0xFFFFFFFFu);
    EXPECT_EQ(s.lines->lineGeometry().indices().size(), 2u * 3) << "four points across the gap";
    EXPECT_FLOAT_EQ(float(s.lines->minColoringRange()), 0.2f);
    EXPECT_FLOAT_EQ(float(s.lines->midColoringRange()), 1.6f);
    EXPECT_FLOAT_EQ(float(s.lines->maxColoringRange()), 3.0f);

    s.lines->setPlaybackPathlines(true);
    SceneState& state = s.scene->sceneState();
    const FrameMapper& frames = s.lines->objectFrameMapper();
    struct Case
    {
        int frame;
        bool lifetime;
        std::size_t segments;
    };
    // Lifetime 1 s spans 25 frames at the default rate; 0.02 s spans none.
    const Case cases[] = { { -1, false, 0 }, { 0, false, 0 }, { 1, false, 1 }, { 3, false, 2 }, { 4, false, 3 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame);
        setSceneTime(state, c.frame < 0 ? 0.0 : frames.computeFrameTime(c.frame) + 1e-6);
        s.lines->updatePathlinesGeometry(c.frame < 0 ? 0u : s.lines->numPathlineFramesForState(state));
        EXPECT_EQ(s.lines->lineGeometry().indices().size(), 2u * c.segments);
    }
    // A short lifetime keeps only the segments of the latest frames.
    s.lines->setLineSegmentRestrictVisibility(true);
    s.lines->setLineSegmentVisibilityDuration(frames.computeFrameTime(1) - frames.computeFrameTime(0));
    setSceneTime(state, frames.computeFrameTime(4) + 1e-6);
    s.lines->updatePathlinesGeometry(s.lines->numPathlineFramesForState(state));
    EXPECT_EQ(s.lines->lineGeometry().indices().size(), 2u * 1) << "frames 3 and 4";
    // Without playback the lifetime has no effect.
    s.lines->setPlaybackPathlines(false);
    s.lines->updatePathlinesGeometry(s.lines->numPathlineFramesForState(state));
    EXPECT_EQ(s.lines->lineGeometry().indices().size(), 2u * 3);
}

TEST(PathlineObject, PropertiesTextsAndRefusals)
{
    PathlineScene s;
    EXPECT_EQ(s.lines->captureFrame(), s.lines->getCurrentObjectFrame()) << "a new object captures its frame";
    EXPECT_EQ(s.lines->lineVertexLimit(), 50000000);
    EXPECT_EQ(s.lines->getColorGradientLabel(), QStringLiteral("Velocity"));
    EXPECT_EQ(s.lines->setScale(vec3d(1.0, 0.0, 1.0)), Constants::ReturnType::ReturnFail);
    EXPECT_EQ(s.lines->scale(), vec3d(1.0, 1.0, 1.0));
    s.lines->setLineWidth(3.0);
    EXPECT_FLOAT_EQ(s.lines->lineGeometry().lineWidth(), 3.0f);
    // Switching the colouring with data in hand keeps the data's label and says so.
    s.lines->lineData().addUniqueBuffer<vec4f>("Line0", false)->setFlags(10);
    s.lines->lineData().resize(2);
    MessageCapture capture;
    s.lines->setColoring(Pathlines::TemperatureBased);
    EXPECT_TRUE(capture.contains(QtWarningMsg,
        QStringLiteral("Changed coloring type for Lines. Regenerate the pathlines for TemperatureBased colorization.")));
    EXPECT_EQ(s.lines->getColorGradientLabel(), QStringLiteral("Velocity"));
    // A cache file that ends before the start frame gives frame 0 and the velocity colouring.
    std::stringstream shortStream;
    s.lines->readColoringFromFile(shortStream);
    EXPECT_EQ(s.lines->storedColoring(), Pathlines::VelocityBased);
    // Disconnecting the liquid clears the lines.
    ConnectionSlotInterface::disconnect(&s.water->particlesOutputSlot(), &s.lines->particlesInputSlot());
    EXPECT_EQ(s.lines->fluid(), nullptr);
    EXPECT_TRUE(s.lines->lineData().buffers().empty());
}

} // namespace
} // namespace Merix::Test
