// A crop of stored frames on disk, for a scene with a solid against the same scene without it: a liquid block (4^3
// particles at spacing 0.05) over frames 0 to 20, beside a Solid Volume Solver's block (4^3) in the first scene.
// The solid's fixed data lie in the file of frame 0 and every later frame refers to them, so crop_left at frame 1
// hands the data over to frame 1 and rewrites the references of frames 2 to 20; the liquid's frames are deleted
// alike in both. The reference is the same crop of the scene without the solid: the ratio is what the solid's
// references cost on top of deleting a frame of the same scene, which a crop that writes and syncs its rewritten
// references as one batch keeps near 1 (a plain copy of the rewritten files would measure the writing alone, not
// the crop's commit around it). Per repetition each scene is copied into a fresh folder and synced (untimed),
// opened, and the crop alone is timed; both scenes alternate which goes first, median of 5, on the disk of the
// folder given as the first argument (the build folder's by default; a tmpfs folder measures without the disk).

#include "core/parallel/job_thread.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/save_as_request_data.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Merix;
using Clock = std::chrono::steady_clock;

constexpr int kLastFrame = 20;
constexpr int kRepetitions = 5;
constexpr double kSpacing = 0.05;

QString g_workFolder;

/// An object made by its plug-in name.
QObject& made(Core::Scene& scene, const char* type, const char* name)
{
    Core::Node* node
        = scene.createObject(QString::fromLatin1(type), QString::fromLatin1(name), Core::Constants::InitMode::New, 0);
    if (!node)
        throw std::runtime_error(std::string("No ") + type + " could be made.");
    return *node;
}

/// A particle solver at kSpacing.
void solver(Core::Scene& scene, const char* type, const char* name)
{
    if (!made(scene, type, name).setProperty("spacing", kSpacing))
        throw std::runtime_error(std::string(type) + " takes no spacing.");
}

/// A source filling a cube of four spacings at x.
void source(Core::Scene& scene, const char* type, const char* name, double x)
{
    auto* spatial = dynamic_cast<Core::Spatial*>(&made(scene, type, name));
    if (!spatial)
        throw std::runtime_error(std::string(type) + " is not placed.");
    spatial->setScale(Math::vec3d(4 * kSpacing, 4 * kSpacing, 4 * kSpacing));
    spatial->setPosition(Math::vec3d(x, 0.0, 0.3));
    spatial->updateWorldTransform();
}

/// The scene of frames 0 to kLastFrame in `folder`, with or without the solid; returns its scene file.
QString storedScene(const QString& folder, bool withSolid)
{
    Core::SceneHandler handler;
    Core::Scene* scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(folder));
    solver(*scene, "Merix Solver", "liquid");
    source(*scene, "Volume Source", "source", 0.0);
    if (withSolid) {
        solver(*scene, "Solid Volume Solver", "solid");
        source(*scene, "Solid Volume Source", "block", 1.0);
    }
    handler.synchronizeWithModelFrame(0, true);
    handler.startSimulationRun();
    ParallelUtils::Job job([&] {
        const Core::SceneState& state = scene->sceneState();
        while (state.m_simulationFrameMapper.computeFrameNumber(state.m_time) < kLastFrame)
            handler.updateSimAndSynchronizeSceneState(true, {});
    });
    job.wait();
    handler.finishSimulation();
    Core::SceneSerializer& serializer = scene->serializer();
    const QString name = QStringLiteral("frames");
    Core::Storage::SaveAsRequestData request(
        serializer.absoluteCacheDirectory(), serializer.isUntitled(), name, folder);
    if (serializer.saveAs(name, folder, request, [](const Core::SceneSerializer::Job& job) { job(nullptr); }) != 1)
        throw std::runtime_error("The scene could not be saved.");
    const QString file = serializer.sceneFilePath();
    handler.deleteCurrentScene();
    return file;
}

/// Copies the folder's tree into `to`, then syncs the file system, so that the timed crop writes only its own.
void copyTree(const QString& from, const QString& to)
{
    QDirIterator walk(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    QDir().mkpath(to);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString target = to + path.mid(from.size());
        if (QFileInfo(path).isDir())
            QDir().mkpath(target);
        else if (!QFile::copy(path, target))
            throw std::runtime_error("Cannot copy " + path.toStdString());
    }
    const int folder = ::open(to.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        ::syncfs(folder);
        ::close(folder);
    }
}

/// Seconds of crop_left at frame 1 of a fresh copy of the scene file's folder.
double timedCrop(const QString& sceneFile, int copy)
{
    const QFileInfo file(sceneFile);
    const QString to = QStringLiteral("%1/copy%2").arg(g_workFolder).arg(copy);
    copyTree(file.absolutePath(), to);
    Core::SceneHandler handler;
    Core::Scene* scene = handler.openScene(Core::SceneBuilder(), to + '/' + file.fileName(), nullptr, nullptr, false);
    if (!scene)
        throw std::runtime_error("The copy could not be opened.");
    const double frameOne = scene->sceneState().m_simulationFrameMapper.computeFrameTime(1);
    const Clock::time_point start = Clock::now();
    handler.cropLeft(frameOne);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (scene->frameInfo().first != 1 || scene->frameInfo().last != kLastFrame)
        throw std::runtime_error("The crop did not keep frames 1 to 20.");
    handler.deleteCurrentScene();
    QDir(to).removeRecursively();
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_CropOfASolidsFrames(benchmark::State& state)
{
    QTemporaryDir stored(g_workFolder + QStringLiteral("/stored-XXXXXX"));
    const QString withSolid = storedScene(stored.path() + QStringLiteral("/solid"), true);
    const QString without = storedScene(stored.path() + QStringLiteral("/liquid"), false);
    for (auto _ : state) {
        std::vector<double> ours;
        std::vector<double> reference;
        int copy = 0;
        for (int r = 0; r < kRepetitions; ++r)
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == (r % 2 == 0))
                    ours.push_back(timedCrop(withSolid, copy++));
                else
                    reference.push_back(timedCrop(without, copy++));
            }
        state.counters["solid_ms"] = 1e3 * median(ours);
        state.counters["without_ms"] = 1e3 * median(reference);
        state.counters["ratio"] = median(ours) / median(reference);
    }
}

BENCHMARK(BM_CropOfASolidsFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    g_workFolder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QCoreApplication::applicationDirPath();
    if (argc > 2 || !QFileInfo(g_workFolder).isDir()) {
        std::fprintf(stderr, "usage: crop_bench [folder on the disk to measure] [benchmark options]\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
