#pragma once

#include "core/objects/connections.h"
#include "core/objects/node.h"
#include "core/utility/color32.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class BoundaryDomainVolume;
class BVHCollider;
class BVHParticleContainer;
struct BVHNode;
template <class Container, class Node>
class BVH;
template <class T>
class BVHDefaultLeafContainer;
template <class T>
class BVHScene;
class Camera;
class ClippingObject;
class ColorGradientInterface;
class FractalPerlinNoise;
class Light;
class LineSegment;
class ParticleSolver;
class RayMask;
class SphLiquidSolver;
class Spatial;
class TransformedLineGeometry;
class Image;
class Material;
class Ray;
class ProgressInterface;
class RenderManager;
class StatisticRegisterItemBase;
namespace Storage {
struct RenderingPathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

namespace Renderer {

class BackgroundMaterial;
class DefaultColorMaterial;
struct MonteCarloSamplingDomain;
class PhotonMap;
enum PhotonMaps : int;
class RandomEngine;
class SurfaceObject;
class TriangleScene;
class TriangleSurface;
struct ShadedColor;
struct TracerHints;
struct TracerIntersection;

/// The shading normal of the density-corrected fluid surface at offset `r` from the particles' weighted mean
/// position with that mean's derivative `J`: r − J·r tilted by `perturbation`, normalised, and bent by 1 − c
/// towards the outward density gradient −g. Returns |r − J·r|.
float computeCorrectedZhouBridsonNormal(const Math::vec3f& r, const Math::matrix33f& J, float c, const Math::vec3f& g,
    Math::vec3f& normal, const Math::vec3f& perturbation);

/// The ray-tracing renderer of particle fluids and meshes: every setting of the tracer, the "Camera" input
/// through which cameras are connected, and the rendering of stored frame ranges into one PNG image per
/// camera and frame: each frame is traced per camera in 8 × 8 tiles on all threads with adaptive anti-aliasing.
class MerixRenderer : public Node
{
    Q_OBJECT
    Q_PROPERTY(int imageWidth MEMBER m_imageWidth)
    Q_PROPERTY(int imageHeight MEMBER m_imageHeight)
    Q_PROPERTY(bool transparentBackground READ transparentBackground WRITE setTransparentBackground)
    Q_PROPERTY(bool useSceneBackground READ useSceneBackground WRITE setUseSceneBackground)
    Q_PROPERTY(Merix::Core::Color32 backgroundColor MEMBER m_backgroundColor)
    Q_PROPERTY(Merix::Core::Color32 backgroundColor2 MEMBER m_backgroundColor2)
    Q_PROPERTY(double backgroundDitherStrength MEMBER m_backgroundDitherStrength)
    Q_PROPERTY(SdfMethod sdfMethod MEMBER m_sdfMethod)
    Q_PROPERTY(double zStepFactor MEMBER m_zStepFactor)
    Q_PROPERTY(double smoothingRadiusFactor MEMBER m_smoothingRadiusFactor)
    Q_PROPERTY(double surfaceSmoothingRadiusFactor MEMBER m_surfaceSmoothingRadiusFactor)
    Q_PROPERTY(double isoSurfaceScale MEMBER m_isoSurfaceScale)
    Q_PROPERTY(double densityCorrectionFactor MEMBER m_densityCorrectionFactor)
    Q_PROPERTY(int minNeighborCountForCulling MEMBER m_minNeighborCountForCulling)
    Q_PROPERTY(int maxSolidRecursionDepth MEMBER m_maxSolidRecursionDepth)
    Q_PROPERTY(int maxReflectionBounces MEMBER m_maxReflectionBounces)
    Q_PROPERTY(int maxFluidRecursionDepth MEMBER m_maxFluidRecursionDepth)
    Q_PROPERTY(double minContribution MEMBER m_minContribution)
    Q_PROPERTY(bool fluidCastsShadows MEMBER m_fluidCastsShadows)
    Q_PROPERTY(bool antialiasing MEMBER m_antialiasing)
    Q_PROPERTY(bool useArtificialSecondaryHemisphere MEMBER m_useArtificialSecondaryHemisphere)
    Q_PROPERTY(double maxSubPixelDeviation MEMBER m_maxSubPixelDeviation)
    Q_PROPERTY(int maxSubPixelLevel MEMBER m_maxSubPixelLevel)
    Q_PROPERTY(bool showLegends MEMBER m_showLegends)
    Q_PROPERTY(bool showTime MEMBER m_showTime)
    Q_PROPERTY(int photonsPerCell READ photonsPerCell WRITE setPhotonsPerCell)
    Q_PROPERTY(int maxNumPhotons MEMBER m_maxNumPhotons)
    Q_PROPERTY(int numSamplesPerFragment MEMBER m_numSamplesPerFragment)
    Q_PROPERTY(double photonSpacing READ photonSpacing WRITE setPhotonSpacing)
    Q_PROPERTY(bool enablePhotonMapping READ enablePhotonMapping WRITE setEnablePhotonMapping)

public:
    /// How the fluids' signed distance field is computed; the key names are stored in scene files.
    enum SdfMethod {
        ZB_DensityCorrected = 0,
        Density_Adaptive = 1,
    };
    Q_ENUM(SdfMethod)

    using ImageCallback = std::function<void(Camera*, const Image&, int, int, int, int)>;

    explicit MerixRenderer(PluginFactory* factory);
    ~MerixRenderer() override;

    bool transparentBackground() const { return m_transparentBackground; }
    void setTransparentBackground(bool on);
    /// The renderer takes the scene's background instead of its own colours.
    bool useSceneBackground() const { return m_useSceneBackground; }
    void setUseSceneBackground(bool on);
    const Color32& backgroundColor() const { return m_backgroundColor; }
    const Color32& backgroundColor2() const { return m_backgroundColor2; }
    /// The largest side of an image, in pixels: libpng's limit (PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX).
    static constexpr int kLargestImageSide = 1000000;
    int imageWidth() const { return m_imageWidth; }
    int imageHeight() const { return m_imageHeight; }
    SdfMethod sdfMethod() const { return m_sdfMethod; }
    int maxNumPhotons() const { return m_maxNumPhotons; }
    // The caustic photon map's settings: reads and writes go to the map itself.
    int photonsPerCell() const;
    void setPhotonsPerCell(int count);
    double photonSpacing() const;
    void setPhotonSpacing(double spacing);
    bool enablePhotonMapping() const;
    void setEnablePhotonMapping(bool on);

    /// "useSceneBackground" is shown without a transparent background, the two colours also only without the
    /// scene's background; "enableIndividualFramerate" is always shown.
    void enableDisableProperties() override;
    /// A renderer made new takes the scene's two background colours; one read from a file or copied keeps its own.
    bool initInstance(Constants::InitMode mode) override;
    /// The frames follow the scene's view frame rate (unless the node has its own).
    bool usesViewFramerate() const override;
    /// True while at least one camera is connected.
    bool gathersStatsInPostprocessing() const override;
    /// The timings of the frame's stages ("Preprocess", "Photon Map Generation", "Raytracing") and, advanced, of
    /// the tree builds and the surface-particle pass with its count of culled particles.
    void registerStatistics() override;

    CameraSlot::Input& cameraSlot() { return m_cameraSlot; }
    /// The connected cameras in connection order.
    std::vector<Camera*> connectedCameras() const;
    /// The BVH collider of the last render; null before one and when the scene's collider is of another kind.
    BVHCollider* collider() const { return m_collider; }

    /// Renders frames `first` to `last` for `cameras`. An empty list throws NoCameraConnectedError
    /// ("<name>: No camera specified/connected."), a scene collider that is not a BVH collider
    /// std::runtime_error "Merix Renderer only works with the BVH collider!", both before any frame is loaded. The
    /// frames are the view frames the scene has (FrameSynchronizer::walkableViewFrames): clamped to its frames, and a
    /// reversed range, one beside them or beyond 2147483647 refused before anything is rendered. The scene is back at
    /// its frame afterwards, also when a frame throws.
    void tryRenderSequence(
        std::int64_t first, std::int64_t last, std::vector<Camera*> cameras, ProgressInterface* progress);
    /// The same for the connected cameras.
    void tryRenderSequence(std::int64_t first, std::int64_t last, ProgressInterface* progress);
    /// tryRenderSequence that logs instead of throwing: a missing camera as a warning, other runtime errors as
    /// critical messages.
    void renderSequence(
        std::int64_t first, std::int64_t last, std::vector<Camera*> cameras, ProgressInterface* progress);

    /// Renders the current frame for the connected cameras that are not inactive; nothing when the scene's
    /// previous time lies in the same frame.
    void renderCurrentFrame(int frame, ProgressInterface* progress, const ImageCallback& callback);
    /// Renders the current frame for `cameras`: an empty list is a warning and a collider that is not a BVH
    /// collider a critical message; nothing is rendered then. Otherwise each camera's image is traced tile by
    /// tile (the callback gets each finished tile, then the whole image when on-screen text is drawn) and saved
    /// as `imagePath(camera, frame)`, replacing an earlier image only once the new one is complete. An abort
    /// through `progress` skips the remaining tiles and writes no image; an error from a tile leaves the call
    /// with the render manager's rendering flag lowered again.
    void renderCurrentFrame(
        int frame, const std::vector<Camera*>& cameras, ProgressInterface* progress, const ImageCallback& callback);

    /// What the pixel pass needs of a camera, taken once per camera under its mutex.
    struct CameraData
    {
        Math::matrix44d rayMatrix;
        /// Becomes the maximum distance of every camera ray.
        float farClip = 0.0f;
    };
    /// Colour and alpha of the one camera ray through the normalised device point `uv`: alpha is 1 minus the
    /// least transmittance channel.
    Math::vec4f getCameraRayColor(const CameraData& camera, const Math::vec2f& uv, RandomEngine* engine);
    /// The adaptively anti-aliased colour of the pixel area centred at `uv`; `level` is 0 for a whole pixel.
    Math::vec4f getCameraRayColor_AA(const CameraData& camera, const Math::vec2f& uv, float pixelWidth,
        float pixelHeight, RandomEngine* engine, int level);
    /// Sets up `camera` for a width × height image: its projection and the ray data, the background sphere's
    /// eye point, near extent and far distance, which clipping objects act, and the clipped particles of the
    /// single-particle liquids.
    void prepareCamera(Camera& camera, int width, int height, CameraData* data);

    /// The legends with "showLegends", then the time with "showTime".
    void drawOSD(Image* image) const;
    /// "Time: " and the time at 11 points in the top left corner.
    void drawTime(Image* image, double time) const;
    /// Black on a light first background colour, light grey (200, 200, 200) on a dark one.
    Color32 getTextColor() const;
    /// One legend per colouring object of the frame along the left edge: title, colour bar and key values.
    void drawColorLegends(Image* image) const;
    /// The legends of `legends` in `textColor`: blocks of at most 300 rows stacked around the middle of the left
    /// edge. A colour mapper with one key draws no bar and its value at the block start.
    static void drawColorLegendList(Image* image,
        const std::vector<std::pair<QString, ColorGradientInterface*>>& legends, const Color32& textColor);

    /// Where the image of `camera` for `frame` is stored. The renderer's and the camera's names become folder
    /// names: an invalid one is refused (critical message and std::runtime_error "Invalid object name ...").
    QString imagePath(const Camera& camera, int frame) const;
    Storage::StorageItem<Storage::RenderingPathValues>* imageStorageItem() const { return m_imageItem; }

    /// The renderer's own materials: rays that hit nothing, and hits without a scene material.
    BackgroundMaterial* backgroundMaterial() const { return m_backgroundMaterial.get(); }
    DefaultColorMaterial* defaultColorMaterial() const { return m_defaultColorMaterial.get(); }
    /// The closest hit of `ray` among the frame's triangles, lines and liquids, with the material that shades
    /// it, the media on both sides and the offset continuing rays keep; the background sphere when nothing is
    /// hit. A ray whose weight is at most minContribution ends on black background at once.
    TracerIntersection getIntersection(const Ray& ray, const TracerHints& hints) const;
    /// The hit's colour through `material`: the mean of numSamplesPerFragment × the largest weight component
    /// samples when the material asks for path tracing on a ray that is not itself a sample, else one sample.
    /// Every sample's colour is limited to a largest component of 3.
    ShadedColor sampleIntersectionColor(
        Material* material, const TracerIntersection& intersection, RandomEngine* engine);

    /// The render record of one liquid for a frame: its particle tree and render columns, and the radii and
    /// thresholds of its implicit surface. Fields a method does not use stay 0.
    struct FluidData
    {
        BVH<BVHParticleContainer, BVHNode>* particleTree = nullptr;
        /// The float column "squaredParticleRadiusBuffer" the particle tree's ray test reads.
        float* squaredRadii = nullptr;
        /// The float column "rendererVolumeScale".
        float* volumeScales = nullptr;
        /// "squaredInverseKernelRadius", with Density_Adaptive only.
        float* squaredInverseKernelRadii = nullptr;
        /// "rendererTangent", "rendererBitangent" and "noiseStrength", with tangent frames only.
        /// The liquid's display colours ("Color"), refreshed by the scene build.
        const Color32* colors = nullptr;
        Math::vec3f* tangents = nullptr;
        Math::vec3f* bitangents = nullptr;
        float* noiseStrengths = nullptr;
        ParticleSolver* solver = nullptr;
        /// The solver as a liquid (null for other particle solvers), resolved once per frame for the march.
        SphLiquidSolver* liquid = nullptr;
        /// r_e = "smoothingRadiusFactor" × spacing, and (1 / r_e)².
        float surfaceRadius = 0.0f;
        float inverseSurfaceRadiusSquared = 0.0f;
        /// R = 1.6 × spacing, and (1 / R)².
        float kernelRadius = 0.0f;
        float inverseKernelRadiusSquared = 0.0f;
        float isoThreshold = 0.0f;
        /// ZB_DensityCorrected only.
        float halfIsoThreshold = 0.0f;
        /// Density_Adaptive only.
        float isoGradientScale = 0.0f;
        /// The liquid's material adds noise along a tangent frame.
        bool tangentFrames = false;
    };
    /// Liquids traced as one implicit surface.
    using FluidGroup = std::vector<FluidData*>;

    /// The caustic map (photons that passed a volumetric material) and the subsurface map.
    PhotonMap& photonMap(PhotonMaps kind) const { return *m_photonMaps[static_cast<int>(kind)]; }
    /// Regenerates `map` for the frame's scene (buildScene first): photons from the emitting lights towards the
    /// liquids whose material needs this kind of map, traced through the materials, stored in Morton order
    /// with a tree over the ones that came to rest. Without an emitting light, a receiving liquid or photon
    /// area the map stays empty; so it does, with a warning, for a spacing, photon count per cell or photon
    /// budget that is not positive or an area that is not finite.
    void generatePhotonMap(PhotonMap* map, PhotonMaps kind);
    /// The frame's photon maps: the caustic map (only while photon mapping is on), then the subsurface map.
    void generatePhotonMaps();
    /// The caustic map with the renderer's photon-mapping settings.
    void generateCausticMap();
    /// The subsurface map, enabled when a liquid's material scatters under its surface, at the least over
    /// those liquids of the material's subsurface radius and 1.5 particle spacings.
    void generateSubsurfaceMap();
    /// The fade factor of the solid whose triangle lies closest to `point` within `radius` (1 for a solid
    /// without material), 0 for field triangles and when no triangle is that close.
    float getRigidInProximityOpacity(const Math::vec3f& point, float radius) const;

    /// The radii and thresholds of a liquid of particle spacing `spacing` and particle radius `radius` under
    /// the renderer's fluid settings and `method`.
    FluidData fluidSurfaceConstants(double spacing, double radius, SdfMethod method) const;

    /// Turns the scene into the frame's working set: liquids with their render columns and groups, the surface
    /// objects of visible solids and fields in the triangle tree, visible path lines and tracks in the segment
    /// tree, lights, clipping objects, scripted-velocity domains, legends and sampling domains. Needs the
    /// scene's BVH collider (`collider()`).
    void buildScene();
    /// Prepares the implicit-surface liquids of the frame (buildScene's last step): culls the particles deep
    /// inside each liquid, writes every particle's field weight (and adaptive kernel radius) and noise frame, and
    /// marks the particle-tree nodes whose particles are all culled and the largest kernel radius below each.
    /// A member liquid without "Position" or "Color" is refused here, before any parallel work starts.
    void identifySurfaceParticles();

    /// The first material connected to the liquid is a surface material that draws single particles.
    static bool useSingleParticleRenderingForFluid(ParticleSolver* solver);
    /// The group of the liquid at the end of `solver`'s refinement chain. "Could not find fluid group for
    /// <name>" (critical message and std::runtime_error) when that liquid has none.
    FluidGroup* findFluidGroup(ParticleSolver* solver);
    /// The solver linked from `solver`'s refinement input (the coarser level of one resampled liquid), or null.
    static ParticleSolver* refinementParent(ParticleSolver* solver);

    /// Improves `intersection` with the nearest particle sphere of the single-particle liquids.
    void findParticleIntersection(const Ray& ray, TracerIntersection* intersection, const TracerHints& hints) const;
    /// Improves `intersection` with the nearest zero crossing of the grouped liquids' signed distance field
    /// along the ray, closer than its current hit: marches in blocks of four samples of max(zStepFactor-based
    /// step, 1e-3 × spacing), skips empty space by sphere casts against the surface particles, and shades the
    /// hit from the particles around it (normal, colour, speed, density measures, media). A group without a hit
    /// colours the medium an earlier hit is immersed in, keeping its colour when no particle lies near.
    void findFluidIntersection(const Ray& ray, TracerIntersection* intersection, const TracerHints& hints) const;
    /// The march step along a liquid of `spacing`: zStepFactor × spacing, for factors below 1 lengthened towards
    /// one spacing as the ray's largest weight component falls from 1 to 0; never below 1e-3 × spacing.
    static double fluidMarchStep(double zStepFactor, const Math::vec3f& weight, double spacing);
    /// The field of `group` at four points (positive inside) by the frame's method; the blend of the
    /// density-corrected surface (1 for the adaptive one). False when no particle reaches any of the points:
    /// every distance is then −0.5 × the root liquid's spacing.
    bool computeSignedDistances(const FluidGroup& group, const Math::vec3s& points, Math::simd_float4& distances,
        Math::simd_float4& blend) const;
    bool computeSignedDistances_ZBCorrected(const FluidData& record, const Math::vec3s& points,
        Math::simd_float4& distances, Math::simd_float4& blend) const;
    bool computeSignedDistances_DensityAdaptive(
        const FluidGroup& group, const Math::vec3s& points, Math::simd_float4& distances) const;
    /// Removes "rendererVolumeScale" and "squaredParticleRadiusBuffer" from the liquids of the collider (the
    /// other render columns stay), while the scene is set up and not being torn down.
    void cleanupFluidBuffers();
    /// The stretches of `ray` along which `object` is clipped by its active clipping objects and, for a liquid
    /// that hides inactive particles, by the frame's scripted-velocity domains.
    void clipRay(const Ray& ray, Spatial* object, RayMask* mask) const;

    // The frame's working set, as the last buildScene left it.
    const std::vector<FluidData>& fluidRecords() const { return m_fluidRecords; }
    const std::vector<std::unique_ptr<FluidGroup>>& fluidGroups() const { return m_fluidGroups; }
    const std::vector<FluidData*>& singleParticleFluids() const { return m_singleParticleFluids; }
    const std::vector<std::unique_ptr<SurfaceObject>>& surfaceObjects() const { return m_surfaceObjects; }
    TriangleScene& triangleScene() const { return *m_triangleScene; }
    const std::vector<std::unique_ptr<TransformedLineGeometry>>& lineGeometries() const { return m_lineGeometries; }
    /// Null while the frame has no line geometry.
    const BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>* lineHierarchy() const { return m_lineHierarchy.get(); }
    const std::vector<Light*>& lights() const { return m_lights; }
    const std::vector<ClippingObject*>& clippingObjects() const { return m_clippingObjects; }
    const std::vector<BoundaryDomainVolume*>& domainVolumes() const { return m_domainVolumes; }
    const std::vector<std::pair<QString, ColorGradientInterface*>>& colorLegends() const { return m_colorLegends; }
    const std::vector<MonteCarloSamplingDomain*>& samplingDomains() const { return m_samplingDomains; }
    /// The signed-distance method of the frame: ZB_DensityCorrected becomes Density_Adaptive with mixed spacings.
    SdfMethod effectiveSdfMethod() const { return m_effectiveSdfMethod; }
    /// The recursion limits the frame traces with: the settings, each at most kMaxRecursionLimit.
    int effectiveMaxSolidRecursionDepth() const { return m_effectiveMaxSolidDepth; }
    int effectiveMaxReflectionBounces() const { return m_effectiveMaxReflectionBounces; }
    int effectiveMaxFluidRecursionDepth() const { return m_effectiveMaxFluidDepth; }
    /// Deeper limits would let transparent surfaces recurse until the stack runs out.
    static constexpr int kMaxRecursionLimit = 64;

    /// The background sphere: centred on the eye point, the near extent for first rays, the far distance for
    /// deeper ones. The camera set-up of a frame sets them.
    Math::vec3f m_eyePoint { 0.0f, 0.0f, 0.0f };
    float m_nearExtent = 1000.0f;
    float m_farDistance = 1000.0f;

protected:
    /// The frame's first background colour: the scene's with "useSceneBackground" (in a scene), else the own one.
    Color32 firstBackgroundColor() const;

    void addPropertyGroups() override;
    using Node::addPropertyGroups;
    void addProperties() override;

private:
    int m_imageWidth = 1280;
    int m_imageHeight = 720;
    bool m_transparentBackground = false;
    bool m_useSceneBackground = true;
    Color32 m_backgroundColor { 130, 140, 150, 255 };
    Color32 m_backgroundColor2 { 220, 220, 220, 255 };
    double m_backgroundDitherStrength = 2.0;
    SdfMethod m_sdfMethod = ZB_DensityCorrected;
    double m_zStepFactor = 0.3;
    double m_smoothingRadiusFactor = 2.5;
    double m_surfaceSmoothingRadiusFactor = 3.0;
    double m_isoSurfaceScale = 1.0;
    double m_densityCorrectionFactor = 1.0;
    int m_minNeighborCountForCulling = 20;
    int m_maxSolidRecursionDepth = 10;
    int m_maxReflectionBounces = 1;
    int m_maxFluidRecursionDepth = 5;
    double m_minContribution = 0.01;
    bool m_fluidCastsShadows = true;
    bool m_antialiasing = true;
    bool m_useArtificialSecondaryHemisphere = true;
    double m_maxSubPixelDeviation = 1.0;
    int m_maxSubPixelLevel = 1;
    bool m_showLegends = false;
    bool m_showTime = true;
    int m_maxNumPhotons = 50000000;
    int m_numSamplesPerFragment = 10;

    // Owned for the renderer's whole life; destroyed in reverse order, the default-colour material first.
    std::unique_ptr<BackgroundMaterial> m_backgroundMaterial;
    std::unique_ptr<DefaultColorMaterial> m_defaultColorMaterial;
    /// Indexed by PhotonMaps.
    std::unique_ptr<PhotonMap> m_photonMaps[2];
    CameraSlot::Input m_cameraSlot;
    BVHCollider* m_collider = nullptr;
    Storage::StorageItem<Storage::RenderingPathValues>* m_imageItem = nullptr;
    StatisticRegisterItemBase* m_preprocessStatistic = nullptr;
    StatisticRegisterItemBase* m_photonMapStatistic = nullptr;
    StatisticRegisterItemBase* m_raytracingStatistic = nullptr;
    StatisticRegisterItemBase* m_triangleBvhStatistic = nullptr;
    StatisticRegisterItemBase* m_lineBvhStatistic = nullptr;
    StatisticRegisterItemBase* m_culledParticlesStatistic = nullptr;
    StatisticRegisterItemBase* m_surfaceParticlesStatistic = nullptr;

    // The frame's working set (buildScene).
    std::vector<FluidData> m_fluidRecords;
    std::vector<std::unique_ptr<FluidGroup>> m_fluidGroups;
    std::vector<FluidData*> m_singleParticleFluids;
    std::vector<std::unique_ptr<SurfaceObject>> m_surfaceObjects;
    std::unique_ptr<TriangleScene> m_triangleScene;
    std::vector<std::unique_ptr<TransformedLineGeometry>> m_lineGeometries;
    std::unique_ptr<BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>> m_lineHierarchy;
    std::vector<Light*> m_lights;
    std::vector<ClippingObject*> m_clippingObjects;
    std::vector<BoundaryDomainVolume*> m_domainVolumes;
    std::vector<std::pair<QString, ColorGradientInterface*>> m_colorLegends;
    std::vector<MonteCarloSamplingDomain*> m_samplingDomains;
    Math::vec3f m_frameBackgroundColor { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_frameBackgroundColor2 { 0.0f, 0.0f, 0.0f };
    bool m_frameBackgroundSet = false;
    SdfMethod m_effectiveSdfMethod = ZB_DensityCorrected;
    int m_effectiveMaxSolidDepth = 10;
    int m_effectiveMaxReflectionBounces = 1;
    int m_effectiveMaxFluidDepth = 5;

    /// The scene's render manager, whose flag marks a pixel pass in progress; null outside a scene.
    RenderManager* renderManager() const;
    /// Fills `intersection` with the fluid hit at parameter `tHit` and point `p` of the group's surface: normal,
    /// colour, speed and density measures gathered from the particles around `p`, the clipping cut's normal when
    /// the crossing began at a clipping event, material and media (`leaving`: the ray was inside before).
    void shadeFluidHit(const FluidGroup& group, const Ray& ray, TracerIntersection* intersection, float tHit,
        const Math::vec3f& p, float blend, const FractalPerlinNoise* noise, bool fromClipping,
        const Math::vec3f& clipNormal, bool leaving) const;
    /// Caps the recursion settings for the frame, with one warning when one of them is above the cap; true then.
    bool updateEffectiveRecursionLimits();
};

} // namespace Renderer
} // namespace Merix::Core
