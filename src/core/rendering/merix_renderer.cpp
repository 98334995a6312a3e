#include "core/rendering/merix_renderer.h"

#include "core/context/frame_synchronizer.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/camera.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_object.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/post_processing_pass.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/exceptions.h"
#include "core/utility/precise_timer.h"

#include <chrono>

#include <QtCore/QDebug>

#include <units.h>

#include <stdexcept>

namespace Merix::Core::Renderer {

namespace {

const char* const kColliderRequired = "Merix Renderer only works with the BVH collider!";

QString noCameraText(const QString& name)
{
    return name + QStringLiteral(": No camera specified/connected.");
}

} // namespace

MerixRenderer::MerixRenderer(PluginFactory* factory)
    : m_backgroundMaterial(std::make_unique<BackgroundMaterial>())
    , m_defaultColorMaterial(std::make_unique<DefaultColorMaterial>())
    , m_photonMaps { std::make_unique<PhotonMap>(), std::make_unique<PhotonMap>() }
    , m_cameraSlot(this, this)
    , m_triangleScene(std::make_unique<TriangleScene>())
{
    setFactory(factory);
    addBuiltInSlot(&m_cameraSlot);
    // The background is what the ray finally sees, not a surface inside a medium.
    m_backgroundMaterial->setUsePreviousTransmittance(false);
    // Images lie in a folder per camera inside the renderer's folder, one file per view frame.
    m_imageItem = registerStorage(Storage::frameAndCameraBased(this, Storage::Category::Results)
                                      .objectDir()
                                      .cameraNameDir()
                                      .frameFile(QStringLiteral("png")));
}

MerixRenderer::~MerixRenderer()
{
    cleanupFluidBuffers();
    m_cameraSlot.deleteAllConnections(true);
    // The segment tree points into the line geometries, the triangle tree into the caches of the surfaces.
    m_lineGeometries.clear();
    m_lineHierarchy.reset();
    m_triangleScene.reset();
    m_surfaceObjects.clear();
}

void MerixRenderer::setTransparentBackground(bool on)
{
    m_transparentBackground = on;
    enableDisableProperties();
}

int MerixRenderer::photonsPerCell() const
{
    return photonMap(Caustics).m_photonsPerCell;
}

void MerixRenderer::setPhotonsPerCell(int count)
{
    photonMap(Caustics).m_photonsPerCell = count;
}

double MerixRenderer::photonSpacing() const
{
    return photonMap(Caustics).m_photonSpacing;
}

void MerixRenderer::setPhotonSpacing(double spacing)
{
    photonMap(Caustics).m_photonSpacing = spacing;
}

bool MerixRenderer::enablePhotonMapping() const
{
    return photonMap(Caustics).m_enabled;
}

void MerixRenderer::setEnablePhotonMapping(bool on)
{
    photonMap(Caustics).m_enabled = on;
}

void MerixRenderer::setUseSceneBackground(bool on)
{
    m_useSceneBackground = on;
    enableDisableProperties();
}

void MerixRenderer::enableDisableProperties()
{
    setShowInPropertyEditor("useSceneBackground", !m_transparentBackground);
    const bool ownColors = !m_transparentBackground && !m_useSceneBackground;
    setShowInPropertyEditor("backgroundColor", ownColors);
    setShowInPropertyEditor("backgroundColor2", ownColors);
    setShowInPropertyEditor("enableIndividualFramerate", true);
    Node::enableDisableProperties();
}

void MerixRenderer::addPropertyGroups()
{
    Node::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Photon mapping"), false);
    addTopLevelGroup(QStringLiteral("Rendering"), true);
    addTopLevelGroup(QStringLiteral("Resolution"), true);
    addChildGroup(QStringLiteral("Fluid rendering"), QStringLiteral("Rendering"), false);
}

void MerixRenderer::addProperties()
{
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool advanced;
        const char* help;
    };
    static constexpr const char* kResolution = "Resolution";
    static constexpr const char* kRendering = "Rendering";
    static constexpr const char* kFluid = "Fluid rendering";
    static constexpr const char* kPhotons = "Photon mapping";
    static const Row kRows[] = {
        { "imageWidth", "width", kResolution, false, "Sets the image width." },
        { "imageHeight", "height", kResolution, false, "Sets the image height." },
        { "sdfMethod", "sdf method", kFluid, false,
            "The method used for computing the signed distance field. If fluids with different particle diameters "
            "are rendered, Density_Adaptive will be used automatically and this property will have no effect." },
        { "zStepFactor", "z step factor", kFluid, true,
            "Sets the raymarching step size as multiplier of the particle spacing." },
        { "smoothingRadiusFactor", "smoothing radius factor", kFluid, true,
            "Sets the smoothing radius as multiplier of the particle spacing." },
        { "surfaceSmoothingRadiusFactor", "surface smoothing radius factor", kFluid, false,
            "Sets the surface smoothing radius as multiplier of the particle spacing." },
        { "isoSurfaceScale", "iso surface scale", kFluid, false,
            "Values above 1 will thicken the fluid, values below will shrink it." },
        { "densityCorrectionFactor", "density correction factor", kFluid, true,
            "Sets density correction factor. Higher values will lead to more holes." },
        { "minNeighborCountForCulling", "min culling neighbor count", kFluid, false,
            "Sets the neighbor count threshold above particles inside the fluid volume may be selected for "
            "efficient culling. In normal cases it should never be necessary to change this, but you may try to "
            "increase it when experiencing holes in the rendered fluid surface." },
        { "fluidCastsShadows", "fluids cast shadows", kFluid, false,
            "Enables or disables translucent shadows cast by fluids." },
        { "maxSolidRecursionDepth", "max. solid recursion depth", kRendering, false,
            "Sets the maximum recursion depth for solid ray tracing." },
        { "maxReflectionBounces", "max. reflection bounces", kRendering, false,
            "Sets the maximum recursion depth for reflection ray tracing." },
        { "maxFluidRecursionDepth", "max. fluid recursion depth", kRendering, false,
            "Sets the maximum recursion depth for fluid ray tracing." },
        { "minContribution", "min. contribution", kRendering, true,
            "The minimum contribution a ray must give to be traced." },
        { "antialiasing", "anti-aliasing", kResolution, false, "Enables anti-aliasing." },
        { "maxSubPixelDeviation", "max subpixel deviation", kResolution, true,
            "Sets the stopping criterion for the adaptive anti-aliasing." },
        { "maxSubPixelLevel", "max subpixel level", kResolution, true,
            "Controls the maximum subpixel precision of the adaptive anti-aliasing." },
        { "showTime", "show time", kRendering, false,
            "If set to true, the current time is printed in the top left corner of each rendered image." },
        { "showLegends", "show color legends", kRendering, false,
            "If set to true, color legends for fluids are included in the rendered images." },
        { "transparentBackground", "transparent background", kRendering, false,
            "If enabled, the background will be transparent." },
        { "useSceneBackground", "use scene background", kRendering, false,
            "If enabled, the renderer uses the same background as the scene." },
        { "backgroundColor", "background color", kRendering, false, "Defines the color of the background." },
        { "backgroundColor2", "background color 2", kRendering, false,
            "The second background color used to create a color gradient." },
        { "backgroundDitherStrength", "background dithering", kRendering, false,
            "Specifies the amount of dithering applied to the background. Dithering prevents color banding. The "
            "value should be between 0 and 5." },
        { "useArtificialSecondaryHemisphere", "artificial secondary hemisphere", kRendering, false,
            "If set to true, an artificial hemisphere will be used for secondary reflections." },
        { "enablePhotonMapping", "photon mapping", kPhotons, false, "Enables or disables photon mapping." },
        { "photonSpacing", "photon spacing", kPhotons, false, "Sets the spacing between photon samples." },
        { "photonsPerCell", "photons per cell", kPhotons, true, "Sets the target number of photons per cell." },
        { "maxNumPhotons", "max number of photons", kPhotons, false,
            "Sets the maximum number of photons that are emitted." },
        { "numSamplesPerFragment", "samples per fragment", kRendering, false,
            "Sets the number of samples per fragment." },
    };
    // An image has at least one pixel a side, and at most what the PNG writer takes (libpng's limit of a side): a size
    // outside would render nothing and write no image.
    const Properties::QuantityInfo imageSide(
        Units::Unit::dimensionless(), Properties::FloatingPointRange<double>(1.0, kLargestImageSide));
    for (const Row& row : kRows) {
        PropertyMetaInfo* info = addProperty(QString::fromLatin1(row.name), QString::fromLatin1(row.displayName),
            QString::fromLatin1(row.group), QString::fromLatin1(row.help), false);
        if (row.advanced)
            info->m_Visibility = Visibility::Advanced;
        if (QLatin1String(row.name) == QLatin1String("imageWidth")
            || QLatin1String(row.name) == QLatin1String("imageHeight"))
            info->m_QuantityInfo = imageSide;
    }
    Node::addProperties();
    enableDisableProperties();
}

bool MerixRenderer::initInstance(Constants::InitMode mode)
{
    const bool initialized = Node::initInstance(mode);
    if (initialized && mode == Constants::InitMode::New && scene()) {
        m_backgroundColor = sceneContext()->backgroundColor();
        m_backgroundColor2 = sceneContext()->backgroundColor2();
    }
    return initialized;
}

Color32 MerixRenderer::firstBackgroundColor() const
{
    return m_useSceneBackground && scene() ? sceneContext()->backgroundColor() : m_backgroundColor;
}

bool MerixRenderer::usesViewFramerate() const
{
    return true;
}

bool MerixRenderer::gathersStatsInPostprocessing() const
{
    return m_cameraSlot.size() > 0;
}

void MerixRenderer::registerStatistics()
{
    Object::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    const auto timing = [this](const char* name) {
        return registerTiming<units::time::milliseconds, float>(Identifier(name, StatisticType::None()), " ");
    };
    m_preprocessStatistic = timing("Preprocess");
    m_photonMapStatistic = timing("Photon Map Generation");
    m_raytracingStatistic = timing("Raytracing");
    m_triangleBvhStatistic = timing("Triangle BVH Building");
    m_lineBvhStatistic = timing("Line BVH Building");
    m_culledParticlesStatistic = registerStatistic<units::dimensionless::scalar, float>(
        Identifier("Culled Non-surface Particles", StatisticType::None()), " ");
    m_surfaceParticlesStatistic = timing("Identify Surface Particles");
    for (StatisticRegisterItemBase* advanced :
        { m_triangleBvhStatistic, m_lineBvhStatistic, m_culledParticlesStatistic, m_surfaceParticlesStatistic })
        advanced->setAdvancedImpl(true);
}

std::vector<Camera*> MerixRenderer::connectedCameras() const
{
    std::vector<Camera*> cameras;
    cameras.reserve(m_cameraSlot.size());
    m_cameraSlot.forEachConnectedObject([&](Camera* camera) { cameras.push_back(camera); });
    return cameras;
}

void MerixRenderer::tryRenderSequence(
    std::int64_t first, std::int64_t last, std::vector<Camera*> cameras, ProgressInterface* progress)
{
    if (cameras.empty())
        throw NoCameraConnectedError(noCameraText(objectName()).toStdString());
    m_collider = scene() ? dynamic_cast<BVHCollider*>(sceneContext()->collider()) : nullptr;
    if (!m_collider)
        throw std::runtime_error(kColliderRequired);
    // The frames the scene has, as every walk over frames takes them: a reversed range, one beside the scene's frames
    // or beyond the largest frame a scene can hold is refused before anything is rendered.
    FrameSynchronizer* driver = sceneContext()->frameSynchronizer();
    const auto [from, to] = driver->walkableViewFrames(first, last);
    qInfo() << "[Merix renderer] Rendering " << to - from + 1 << " frames.";

    PostProcessingPass pass(driver, true);
    try {
        pass.loadFrames(
            QStringLiteral("Rendering sequence"), from, to,
            [&](int frame) {
                const std::vector<Camera*> frameCameras = cameras;
                renderCurrentFrame(frame, frameCameras, progress, ImageCallback());
            },
            progress);
    } catch (...) {
        pass.finish();
        throw;
    }
    qInfo() << "[Merix renderer] Finished rendering!";
    pass.finish();
}

void MerixRenderer::tryRenderSequence(std::int64_t first, std::int64_t last, ProgressInterface* progress)
{
    tryRenderSequence(first, last, connectedCameras(), progress);
}

void MerixRenderer::renderSequence(
    std::int64_t first, std::int64_t last, std::vector<Camera*> cameras, ProgressInterface* progress)
{
    try {
        tryRenderSequence(first, last, std::move(cameras), progress);
    } catch (const NoCameraConnectedError& error) {
        qWarning().noquote() << error.what();
    } catch (const std::runtime_error& error) {
        qCritical().noquote() << error.what();
    } catch (const std::logic_error&) {
        // A refused range: its critical message was logged where it was refused.
    }
}

void MerixRenderer::renderCurrentFrame(int frame, ProgressInterface* progress, const ImageCallback& callback)
{
    if (!scene())
        return;
    const SceneState& state = sceneContext()->sceneState();
    const FrameMapper& mapper = objectFrameMapper();
    if (state.m_previousTime >= 0.0
        && mapper.computeFrameNumber(state.m_previousTime) == mapper.computeFrameNumber(state.m_time))
        return;
    std::vector<Camera*> cameras;
    m_cameraSlot.forEachConnectedObject([&](Camera* camera) {
        if (camera->behavior() != NodeState::inactive)
            cameras.push_back(camera);
    });
    if (!cameras.empty())
        renderCurrentFrame(frame, cameras, progress, callback);
}

QString MerixRenderer::imagePath(const Camera& camera, int frame) const
{
    validatedObjectName();
    camera.validatedObjectName();
    return m_imageItem->absolutePath({ frame, const_cast<Camera*>(&camera) });
}

} // namespace Merix::Core::Renderer
