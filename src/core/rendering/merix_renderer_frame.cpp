// The frame step of the renderer: per camera the camera set-up, the clipping of single-particle liquids, the
// pixel pass over 8 × 8 tiles on all threads with adaptive anti-aliasing, the on-screen text and the PNG image.

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_impl.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/clipping_object.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/camera.h"
#include "core/rendering/frame_sampling.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/render_manager.h"
#include "core/rendering/tracer_records.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/defer.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/image.h"
#include "core/utility/precise_timer.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace Merix::Core::Renderer {

using Math::vec2f;
using Math::vec3f;
using Math::vec4f;

namespace {

constexpr int kFrameBayerIndices[8][8] = {
    { 0, 32, 8, 40, 2, 34, 10, 42 },
    { 48, 16, 56, 24, 50, 18, 58, 26 },
    { 12, 44, 4, 36, 14, 46, 6, 38 },
    { 60, 28, 52, 20, 62, 30, 54, 22 },
    { 3, 35, 11, 43, 1, 33, 9, 41 },
    { 51, 19, 59, 27, 49, 17, 57, 25 },
    { 15, 47, 7, 39, 13, 45, 5, 37 },
    { 63, 31, 55, 23, 61, 29, 53, 21 },
};

void logFrameTiming(StatisticRegisterItemBase* statistic, const std::chrono::system_clock::time_point& start)
{
    if (!statistic)
        return;
    statistic->updateForAverageReduction();
    statistic->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
}

bool frameAbortRequested(ProgressInterface* progress)
{
    return progress && progress->getAbortRequested();
}

} // namespace

vec4f antialiase(const vec3f& weightedSum, float weightSum, float sampleCount)
{
    const float alpha = sampleCount > 1e-6f ? weightSum / sampleCount : 0.0f;
    const vec3f color = weightSum > 1e-6f ? weightedSum / weightSum : vec3f(0.0f, 0.0f, 0.0f);
    return vec4f(color[0], color[1], color[2], alpha);
}

vec3f dropAlpha(const vec4f& color)
{
    return vec3f(color[0], color[1], color[2]);
}

FrameTile frameTile(int k, int width, int height)
{
    const int perRow = frameTilesPerRow(width);
    FrameTile tile;
    tile.x0 = kFrameTileSize * (k % perRow);
    tile.y0 = kFrameTileSize * (k / perRow);
    tile.x1 = std::min(width, tile.x0 + kFrameTileSize);
    tile.y1 = std::min(height, tile.y0 + kFrameTileSize);
    return tile;
}

vec2f framePixelCentre(int column, int row, int width, int height)
{
    const float pw = 2.0f / static_cast<float>(width);
    const float ph = 2.0f / static_cast<float>(height);
    return vec2f(static_cast<float>(column) * pw - 1.0f + 0.5f * pw,
        static_cast<float>(height - row - 1) * ph - 1.0f + 0.5f * ph);
}

DitherMatrix makeDitherMatrix(double strength)
{
    DitherMatrix matrix {};
    const float scale = 0x1p-14f * static_cast<float>(strength);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            matrix[i][j] = static_cast<float>(kFrameBayerIndices[i][j] - 32) * scale;
    return matrix;
}

vec4f MerixRenderer::getCameraRayColor(const CameraData& camera, const vec2f& uv, RandomEngine* engine)
{
    const Ray ray = Camera::computeRay(camera.rayMatrix, uv[0], uv[1]);
    TracerHints hints;
    hints.maxDistance = camera.farClip;
    const TracerIntersection intersection = getIntersection(ray, hints);
    const ShadedColor shaded = sampleIntersectionColor(intersection.material, intersection, engine);
    const vec3f& t = shaded.transmittance;
    return vec4f(shaded.color[0], shaded.color[1], shaded.color[2], 1.0f - std::min({ t[0], t[1], t[2] }));
}

vec4f MerixRenderer::getCameraRayColor_AA(
    const CameraData& camera, const vec2f& uv, float pixelWidth, float pixelHeight, RandomEngine* engine, int level)
{
    const AntialiasingSettings settings { m_antialiasing, m_maxSubPixelLevel, m_maxSubPixelDeviation };
    auto sample = [&](const vec2f& point) { return getCameraRayColor(camera, point, engine); };
    return antialiasedColor(settings, uv, pixelWidth, pixelHeight, level, sample);
}

RenderManager* MerixRenderer::renderManager() const
{
    return sceneContext() ? sceneContext()->renderManager() : nullptr;
}

void MerixRenderer::prepareCamera(Camera& camera, int width, int height, CameraData* data)
{
    {
        std::lock_guard<std::mutex> lock(camera.mutex());
        camera.computeProjection(width, height);
        camera.updateWorldTransform();
        data->rayMatrix = camera.inverseViewProjectionMatrix();
        data->farClip = static_cast<float>(camera.farClip());
    }
    if (camera.orthographic()) {
        m_eyePoint = Camera::computeRay(data->rayMatrix, 0.0, 0.0).origin();
        const double aspect = width == 0 || height == 0 ? 1.0 : static_cast<double>(width) / height;
        const double o = camera.orthoWidth();
        const float across = static_cast<float>(o / aspect);
        m_nearExtent = static_cast<float>(std::sqrt(o * o + static_cast<double>(across) * across));
    } else {
        const Math::vec3d position = camera.globalPosition();
        m_eyePoint = vec3f(position[0], position[1], position[2]);
        m_nearExtent = std::max(2.0f * static_cast<float>(camera.nearClip()), 1.0f);
    }
    m_farDistance = static_cast<float>(camera.farClip());

    for (ClippingObject* clipping : m_clippingObjects)
        clipping->setActiveForCurrentCamera(camera.clippingInputSlot().isConnectedTo(clipping->clippingOutputSlot()));

    // Clipped particles of single-particle liquids get radius 0, so the particle tree's ray test passes them.
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    for (FluidData* fluid : m_singleParticleFluids) {
        ParticleSolver* solver = fluid->solver;
        const std::size_t count = solver ? solver->getNumParticles() : 0;
        const auto* positionColumn
            = count > 0 ? solver->particleColumns().getTypedBuffer<vec3f>("Position", true) : nullptr;
        if (!positionColumn || !fluid->squaredRadii)
            continue;
        const vec3f* positions = positionColumn->typedData();
        float* radii = fluid->squaredRadii;
        const float squared = static_cast<float>(solver->particleRadius() * solver->particleRadius());
        const ClippingSlot::Input* slot = &solver->clippingInputSlot();
        auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
        list->map(count, [=](std::size_t i) { radii[i] = isClipped(positions[i], slot) ? 0.0f : squared; });
        lists.push_back(std::move(list));
    }
    if (!lists.empty())
        ParallelUtils::mergedExecution(lists);
}

void MerixRenderer::renderCurrentFrame(
    int frame, const std::vector<Camera*>& cameras, ProgressInterface* progress, const ImageCallback& callback)
{
    if (cameras.empty()) {
        qWarning().noquote() << objectName() + QStringLiteral(": No camera specified/connected.");
        return;
    }
    m_collider = scene() ? dynamic_cast<BVHCollider*>(sceneContext()->collider()) : nullptr;
    if (!m_collider) {
        qCritical().noquote() << "Merix Renderer only works with the BVH collider!";
        return;
    }
    const auto preprocessStart = std::chrono::system_clock::now();
    buildScene();
    logFrameTiming(m_preprocessStatistic, preprocessStart);
    if (enablePhotonMapping()) {
        const auto photonStart = std::chrono::system_clock::now();
        generateCausticMap();
        logFrameTiming(m_photonMapStatistic, photonStart);
    } else {
        photonMap(Caustics).m_enabled = false;
    }
    generateSubsurfaceMap();

    const auto tracingStart = std::chrono::system_clock::now();
    const int width = std::max(0, m_imageWidth);
    const int height = std::max(0, m_imageHeight);
    const float pixelWidth = 2.0f / static_cast<float>(width);
    const float pixelHeight = 2.0f / static_cast<float>(height);
    Image image(width, height);
    const int tileCount = frameTileCount(width, height);
    const std::size_t domainCount = m_samplingDomains.size();
    RenderManager* manager = renderManager();

    for (Camera* camera : cameras) {
        CameraData cameraData;
        prepareCamera(*camera, width, height, &cameraData);
        const DitherMatrix dither = makeDitherMatrix(m_backgroundDitherStrength);
        RandomEngine::prepareHaltonTables();

        {
            // Lowered on every way out: a raised flag would refuse every later camera or clipping-object move.
            if (manager)
                manager->setRenderingInProgress(true);
            const Defer lowerFlag([manager] {
                if (manager)
                    manager->setRenderingInProgress(false);
            });
            // The workers copy the shared parts of their engines from one made here, so that none of them waits
            // for a lock (and for the wake-up of the thread before it) at the start of the pass.
            const RandomEngine prototype(domainCount, 0);
            const auto createEngine
                = [&prototype](int thread) { return RandomEngine(prototype, static_cast<std::uint32_t>(thread)); };
            ParallelUtils::OpList<unsigned char, decltype(createEngine)> pass(OMP::get_max_threads(), createEngine);
            pass.mapWithLocalData(
                static_cast<std::size_t>(tileCount),
                [&](std::size_t k, RandomEngine& engine) {
                    if (frameAbortRequested(progress))
                        return;
                    const FrameTile tile = frameTile(static_cast<int>(k), width, height);
                    // A tile row is half a cache line of the image, and the tile beside it is often traced by
                    // another thread at the same time (a stolen chunk is the owner's next one): the pixels are
                    // gathered on the stack and copied out once per row, so the threads never write one line
                    // while the rays are traced.
                    Color32 block[kFrameTileSize][kFrameTileSize];
                    for (int i = tile.y0; i < tile.y1; ++i) {
                        Color32* blockRow = block[i - tile.y0];
                        for (int j = tile.x0; j < tile.x1; ++j) {
                            const vec2f uv = framePixelCentre(j, i, width, height);
                            engine.redrawCounters();
                            engine.setDither(dither[i % 8][j % 8]);
                            const vec4f color
                                = getCameraRayColor_AA(cameraData, uv, pixelWidth, pixelHeight, &engine, 0);
                            blockRow[j - tile.x0] = Color32(color);
                        }
                    }
                    for (int i = tile.y0; i < tile.y1; ++i) {
                        const Color32* blockRow = block[i - tile.y0];
                        const std::size_t offset
                            = static_cast<std::size_t>(tile.x0) + static_cast<std::size_t>(i) * width;
                        std::copy(blockRow, blockRow + (tile.x1 - tile.x0), image.m_Pixels.data() + offset);
                    }
                    if (callback)
                        callback(camera, image, tile.x0, tile.y0, tile.x1, tile.y1);
                },
                ParallelUtils::ScheduleHints::dynamic(1));
            pass.execute();
        }

        if (frameAbortRequested(progress))
            continue;
        if (m_showLegends || m_showTime) {
            drawOSD(&image);
            if (callback)
                callback(camera, image, 0, 0, width, height);
        }
        // Image::save writes beside the file and renames it into place: an old image stays until the new one
        // is complete.
        const QString path = imagePath(*camera, frame);
        FileSystemHelper::ensureDirForFile(path);
        // A frame whose image did not reach the disk is no rendered frame: the sequence stops with the reason.
        if (!image.save(path.toUtf8()))
            throwCritical<FileIOException>(QStringLiteral("The image \"%1\" of the camera \"%2\" could not be written "
                                                          "(the message before tells why).")
                                               .arg(path, camera->objectName())
                                               .toStdString());
    }
    logFrameTiming(m_raytracingStatistic, tracingStart);
}

} // namespace Merix::Core::Renderer
