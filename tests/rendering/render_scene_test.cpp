// The renderer's frame scene and its query in a real scene: surface objects of solids and fields, the triangle
// and segment trees the build fills, liquids with their constants and groups, the background sphere, clipping,
// and the limits of the recursion settings.

#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/domains/box_domain.h"
#include "core/domains/clipping_object.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/objects/connection_slot_interface.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/render_manager.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/surface_object.h"
#include "core/rendering/tracer_records.h"
#include "core/rendering/volumetric_material.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/sensors/pathlines.h"
#include "core/sensors/sensor_plane.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_box.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/image.h"
#include "rendering/render_test_support.h"
#include "solvers/test_particle_solver.h"

#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using Merix::Test::RenderTestScene;

namespace {

void expectRgb(const vec3f& actual, const vec3f& expected, float tolerance = 1e-5f)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

TracerHints cameraHints()
{
    TracerHints hints;
    hints.maxDistance = TracerIntersection::kNoHitDistance;
    return hints;
}

struct RenderScene : RenderTestScene
{
    RenderScene()
    {
        renderer = make<MerixRenderer>("Merix renderer", "Renderer");
        camera = make<Camera>("Camera", "Camera");
        ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        // Each build renders a frame: one pixel is enough to look at the scene it leaves behind.
        renderer->setProperty("imageWidth", 1);
        renderer->setProperty("imageHeight", 1);
    }

    /// Without the default material the scene gives new objects: these cases choose their materials.
    template <class T>
    T* make(const char* type, const char* name)
    {
        return makeWithoutDefaultMaterial<T>(type, name);
    }
    /// The frame's scene, as a frame rendering builds it before tracing.
    void build() { renderer->renderCurrentFrame(0, { camera }, nullptr, {}); }
    TracerIntersection trace(const vec3f& origin, const vec3f& direction, TracerHints hints = cameraHints()) const
    {
        return renderer->getIntersection(Ray(origin, direction / direction.length()), hints);
    }
    static void connectMaterial(Physical* object, Material* material)
    {
        ConnectionSlotInterface::connect(&object->materialInputSlot(), &material->materialOutputSlot());
    }

    MerixRenderer* renderer = nullptr;
    Camera* camera = nullptr;
};

/// A liquid of the scene with particles at `positions`.
ParticleSolver* addLiquid(RenderScene& s, const char* name, const std::vector<vec3f>& positions);

// ---------------------------------------------------------------------------------------------------------------
// Surface objects

TEST_F(RenderScene, SolidSurfacesTakeOpacityOffsetBackFacesAndProximityFromTheSolidAndItsMaterial)
{
    struct Case
    {
        double opacity;
        bool twoSided;
        const char* material;
        float transmittance;
        float offset;
        bool backfaces;
    };
    const Case cases[] = {
        { 1.0, false, nullptr, 0.0f, 0.0f, false },
        { 0.25, false, nullptr, 0.75f, 7.5e-6f, false },
        { 1.0, true, nullptr, 0.0f, 0.0f, true },
        { 1.0, false, "Volumetric material", 0.9f, 9e-6f, true }, // the material corrects the opacity to 0.1
        { 1.0, false, "Surface material", 0.0f, 0.0f, false },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto* box = make<SphBox>("Box", qPrintable(QStringLiteral("Box%1").arg(n++)));
        ASSERT_NE(box, nullptr);
        box->setProperty("opacity", c.opacity);
        box->setTwoSidedLighting(c.twoSided);
        Material* material = nullptr;
        if (c.material) {
            material = make<Material>(c.material, qPrintable(QStringLiteral("Material%1").arg(n)));
            connectMaterial(box, material);
        }
        Renderer::RigidSurfaceObject surface(box, scene->collider());
        EXPECT_FLOAT_EQ(surface.getIntersectionOffset(), c.offset);
        EXPECT_EQ(surface.renderBackfaces(), c.backfaces);
        EXPECT_FLOAT_EQ(surface.proximityOpacity(), material ? static_cast<float>(material->fadeFactor()) : 1.0f);
        EXPECT_FLOAT_EQ(surface.colorRadius(), static_cast<float>(3.0 * box->particleRadius()));

        TracerIntersection hit(Ray(vec3f(0, 0, 5), vec3f(0, 0, -1)), cameraHints(), false);
        hit.hit.m_Distance = 4.5f;
        surface.getSurfaceProperties(&hit);
        EXPECT_FLOAT_EQ(hit.transparency, c.transmittance);
        EXPECT_EQ(hit.material, material);
        EXPECT_EQ(hit.twoSidedLighting, c.twoSided);
        expectRgb(hit.color, box->color().asRgbF());
    }
}

/// A field that holds one value everywhere on its plane.
class UniformField : public DataFieldWrapper<float>
{
public:
    bool getValueAt(const vec3f&, float* value) const override
    {
        *value = 1.0f;
        return true;
    }
};

TEST_F(RenderScene, AFieldShowsItsValuesWhereItHasDataAndElseItsOwnColourAtItsAlpha)
{
    auto* plane = make<SensorPlane>("Sensor plane", "Plane");
    ASSERT_NE(plane, nullptr);
    plane->setColor(Color32(200, 100, 50, 64));
    Renderer::FieldSurfaceObject empty(plane);
    EXPECT_EQ(empty.quad().getNumTriangles(), 2u);
    EXPECT_TRUE(empty.renderBackfaces());
    EXPECT_FLOAT_EQ(empty.proximityOpacity(), 0.0f);
    TracerIntersection hit(Ray(vec3f(0, 1, 0), vec3f(0, -1, 0)), cameraHints(), false);
    hit.hit.m_Distance = 1.0f;
    empty.getSurfaceProperties(&hit);
    expectRgb(hit.color, Color32(200, 100, 50, 64).asRgbF());
    EXPECT_FLOAT_EQ(hit.transparency, 1.0f - 64.0f / 255.0f);

    UniformField valued;
    valued.setColor(Color32(200, 100, 50, 0));
    Renderer::FieldSurfaceObject field(&valued);
    TracerIntersection mapped(Ray(vec3f(0, 1, 0), vec3f(0, -1, 0)), cameraHints(), false);
    mapped.hit.m_Distance = 1.0f;
    field.getSurfaceProperties(&mapped);
    expectRgb(mapped.color, valued.getColorMapper().interpolateColor(1.0).asRgbF());
    EXPECT_FLOAT_EQ(mapped.transparency, 0.0f);
}

// ---------------------------------------------------------------------------------------------------------------
// The query over the built scene

TEST_F(RenderScene, ASolidIsHitWithTheDefaultMaterialANormalFacingTheRayAndTheOffsetOfItsDistance)
{
    auto* box = make<SphRigid>("Cuboid", "Cuboid");
    box->setTwoSidedLighting(false);
    build();
    ASSERT_EQ(renderer->surfaceObjects().size(), 1u);
    const AABB bounds = renderer->triangleScene().getRootAABB();
    ASSERT_TRUE(bounds.isValid());
    const float top = bounds.max()[2];
    const vec3f centre = (bounds.min() + bounds.max()) * 0.5f;

    const TracerIntersection hit = trace(vec3f(centre[0], centre[1], top + 2.0f), vec3f(0, 0, -1));
    ASSERT_TRUE(hit.hasHit);
    EXPECT_NEAR(hit.hit.m_Distance, 2.0f, 1e-5f);
    EXPECT_EQ(hit.material, renderer->defaultColorMaterial());
    expectRgb(vec3f(hit.hit.m_Auxiliary[0], hit.hit.m_Auxiliary[1], hit.hit.m_Auxiliary[2]), vec3f(0, 0, 1));
    EXPECT_EQ(hit.nextHints.solidDepth, 1);
    EXPECT_FLOAT_EQ(hit.nextHints.maxDistance, TracerIntersection::kNoHitDistance - hit.hit.m_Distance);
    EXPECT_FLOAT_EQ(hit.offsetEpsilon, 0.00001f);

    // Far from the origin the offset grows with the squared distance of the ray origin, up to 0.01.
    box->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(0.0, 0.0, 600.0)));
    build();
    const AABB moved = renderer->triangleScene().getRootAABB();
    const TracerIntersection far = trace(vec3f(centre[0], centre[1], moved.max()[2] + 100.0f), vec3f(0, 0, -1));
    ASSERT_TRUE(far.hasHit);
    const vec3f o(centre[0], centre[1], moved.max()[2] + 100.0f);
    const double expected
        = (double(o[0]) * o[0] + double(o[1]) * o[1] + double(o[2]) * o[2] + far.hit.m_Distance) * 1e-7;
    EXPECT_FLOAT_EQ(far.offsetEpsilon, static_cast<float>(std::min(expected, 0.01)));
    EXPECT_LE(far.offsetEpsilon, 0.01f);

    // A back face of a two-sided solid: seen from inside, the normal still faces the ray.
    box->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(0.0, 0.0, 0.0)));
    box->setTwoSidedLighting(true);
    build();
    const TracerIntersection inside = trace(centre, vec3f(0, 0, 1));
    ASSERT_TRUE(inside.hasHit);
    expectRgb(vec3f(inside.hit.m_Auxiliary[0], inside.hit.m_Auxiliary[1], inside.hit.m_Auxiliary[2]), vec3f(0, 0, -1));
}

TEST_F(RenderScene, ClippingObjectsCutSolidsAlongTheRay)
{
    auto* box = make<SphRigid>("Cuboid", "Cuboid");
    build();
    const AABB bounds = renderer->triangleScene().getRootAABB();
    const vec3f centre = (bounds.min() + bounds.max()) * 0.5f;
    const vec3f origin(centre[0], centre[1], bounds.max()[2] + 2.0f);
    ASSERT_TRUE(trace(origin, vec3f(0, 0, -1)).hasHit);

    // A clipping box far away clips everything outside it, the whole solid.
    auto* clipping = make<ClippingObject>("Clipping object", "Clip");
    clipping->setShapeType(ClippingObject::ShapeTypes::Box);
    clipping->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(50.0, 50.0, 50.0)));
    clipping->updateIntersectionGeometry();
    // New clipping objects clip every placed object of the scene.
    ConnectionSlotInterface::tryConnect(&box->clippingInputSlot(), &clipping->clippingOutputSlot());
    ASSERT_EQ(box->clippingInputSlot().size(), 1u);
    build();
    ASSERT_EQ(renderer->clippingObjects().size(), 1u);
    EXPECT_FALSE(trace(origin, vec3f(0, 0, -1)).hasHit);
    EXPECT_TRUE(Renderer::isClipped(centre, &box->clippingInputSlot()));
    // Inactive for the current camera, it clips nothing.
    clipping->setActiveForCurrentCamera(false);
    EXPECT_TRUE(trace(origin, vec3f(0, 0, -1)).hasHit);
    EXPECT_FALSE(Renderer::isClipped(centre, &box->clippingInputSlot()));
}

TEST_F(RenderScene, LinesAreTracedOnlyWhileThereAreAnyAndBlendTheirVertexColours)
{
    const vec3f down(0, 0, -1);
    // Both tree builds are timed in every frame, also when there is nothing to build.
    int treeTimings = 0;
    for (const StatisticRegisterItemBase* item : renderer->registeredStatistics()) {
        const std::string name = item->metaInfos().at(0)->identifier().name();
        if (name == "Line BVH Building" || name == "Triangle BVH Building")
            const_cast<StatisticRegisterItemBase*>(item)->setNotifyAfterLoggingCallback([&] { ++treeTimings; });
    }
    build();
    EXPECT_EQ(renderer->lineHierarchy(), nullptr);
    EXPECT_EQ(treeTimings, 2);

    auto* pathlines = make<Pathlines>("Pathlines", "Lines");
    ASSERT_NE(pathlines, nullptr);
    pathlines->lineGeometry().addLine(
        vec3f(-1, 0, 0), vec3f(1, 0, 0), LineGeometry::Color(255, 0, 0, 255), LineGeometry::Color(0, 0, 255, 0));
    build();
    ASSERT_NE(renderer->lineHierarchy(), nullptr);
    ASSERT_EQ(renderer->lineGeometries().size(), 1u);
    EXPECT_FLOAT_EQ(renderer->lineGeometries()[0]->traceWidth(), TransformedLineGeometry::kDefaultTraceWidth);

    const TracerIntersection hit = trace(vec3f(0, 0, 1), down);
    ASSERT_TRUE(hit.hasHit);
    EXPECT_EQ(hit.material, renderer->defaultColorMaterial());
    EXPECT_NEAR(hit.hit.m_Coordinate, 0.5f, 1e-4f);
    EXPECT_NEAR(hit.transparency, 0.5f, 1.0f / 255.0f);
    expectRgb(hit.color, vec3f(0.5f, 0.0f, 0.5f), 1.0f / 255.0f);

    // Following a liquid, the lines are a fifth of its particle radius wide per unit of "lineWidth".
    ParticleSolver* liquid = addLiquid(*this, "Liquid", { vec3f(5, 5, 5) });
    // The lines made before the liquid are joined to it when it is made.
    EXPECT_TRUE(liquid->particlesOutputSlot().isConnectedTo(pathlines->particlesInputSlot()));
    ASSERT_EQ(pathlines->trackedSolver(), liquid);
    pathlines->setLineWidth(3.0);
    build();
    EXPECT_FLOAT_EQ(renderer->lineGeometries()[0]->traceWidth(),
        static_cast<float>(liquid->particleRadius() * 0.20000000298023224 * 3.0));

    // Hidden from reflections: a reflected ray passes.
    pathlines->setExcludeFromReflections(true);
    build();
    TracerHints reflected = cameraHints();
    reflected.reflectionDepth = 1;
    EXPECT_FALSE(trace(vec3f(0, 0, 1), down, reflected).hasHit);
    EXPECT_TRUE(trace(vec3f(0, 0, 1), down).hasHit);

    // A clipping box elsewhere cuts the lines away.
    auto* clipping = make<ClippingObject>("Clipping object", "Clip");
    clipping->setShapeType(ClippingObject::ShapeTypes::Box);
    clipping->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(50.0, 50.0, 50.0)));
    clipping->updateIntersectionGeometry();
    ConnectionSlotInterface::tryConnect(&pathlines->clippingInputSlot(), &clipping->clippingOutputSlot());
    build();
    EXPECT_FALSE(trace(vec3f(0, 0, 1), down).hasHit);
    clipping->setBehavior(Node::NodeState::inactive);
    build();
    EXPECT_TRUE(trace(vec3f(0, 0, 1), down).hasHit);

    // Invisible again: the tree goes, and comes back with the lines.
    pathlines->setRenderMode(Spatial::RenderMode::invisible);
    build();
    EXPECT_EQ(renderer->lineHierarchy(), nullptr);
    EXPECT_FALSE(trace(vec3f(0, 0, 1), down).hasHit);
    pathlines->setRenderMode(Spatial::RenderMode::smoothShaded);
    build();
    EXPECT_NE(renderer->lineHierarchy(), nullptr);
}

TEST_F(RenderScene, TheBackgroundSphereGivesTheGradientTheHemisphereOrTheFirstColour)
{
    renderer->setUseSceneBackground(false);
    renderer->setProperty("backgroundColor", QVariant::fromValue(Color32(255, 0, 0, 255)));
    renderer->setProperty("backgroundColor2", QVariant::fromValue(Color32(0, 0, 255, 255)));
    // The sphere is centred on the camera, which starts at the perspective template's place.
    camera->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(0.0, 0.0, 0.0)));
    build();
    const vec3f first(1, 0, 0);
    const vec3f second(0, 0, 1);
    const float k = 0.70710677f;

    // Towards (−k, y, −k) the gradient is at its second colour, opposite at its first.
    expectRgb(trace(vec3f(0, 0, 0), vec3f(-k, 0, -k)).color, second);
    expectRgb(trace(vec3f(0, 0, 0), vec3f(k, 0, k)).color, first);
    // Straight up: s = |(−k, −k)| = 1, half way.
    expectRgb(trace(vec3f(0, 0, 0), vec3f(0, 1, 0)).color, first * 0.5f + second * 0.5f);

    TracerHints scaled = cameraHints();
    scaled.backgroundScale = 0.5f;
    expectRgb(trace(vec3f(0, 0, 0), vec3f(k, 0, k), scaled).color, first * 0.5f);
    // From outside the sphere, looking away: the first colour, unscaled.
    expectRgb(trace(vec3f(0, 2000, 0), vec3f(0, 1, 0), scaled).color, first);
    // Beyond the reflection bounces, or without distance left: the background, nothing else.
    TracerHints bounced = cameraHints();
    bounced.reflectionDepth = 2;
    EXPECT_EQ(trace(vec3f(0, 0, 0), vec3f(k, 0, k), bounced).material, renderer->backgroundMaterial());
    TracerHints spent = cameraHints();
    spent.maxDistance = 0.0f;
    expectRgb(trace(vec3f(0, 0, 0), vec3f(k, 0, k), spent).color, first);

    // Reflected rays see the artificial hemisphere: white along the diagonal, grey across it.
    TracerHints mirrored = cameraHints();
    mirrored.isReflectedRay = true;
    expectRgb(trace(vec3f(0, 0, 0), vec3f(1, 1, 1), mirrored).color, vec3f(1, 1, 1));
    expectRgb(trace(vec3f(0, 0, 0), vec3f(1, -1, 0), mirrored).color, vec3f(0.4f, 0.4f, 0.4f));
    renderer->setProperty("useArtificialSecondaryHemisphere", false);
    expectRgb(trace(vec3f(0, 0, 0), vec3f(k, 0, k), mirrored).color, first);

    // The weight at the contribution limit: black at once.
    TracerHints faint = cameraHints();
    faint.weight = vec3f(0.01f, 0.0f, 0.0f);
    const TracerIntersection black = trace(vec3f(0, 0, 0), vec3f(k, 0, k), faint);
    expectRgb(black.color, vec3f(0, 0, 0));
    EXPECT_EQ(black.material, renderer->backgroundMaterial());
    EXPECT_FLOAT_EQ(black.offsetEpsilon, 0.00001f);
}

TEST_F(RenderScene, RecursionSettingsAreTracedWithAtMost64AndOneWarningPerFrame)
{
    renderer->setProperty("maxSolidRecursionDepth", 1000000);
    renderer->setProperty("maxFluidRecursionDepth", 3);
    {
        MessageCapture capture;
        build();
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    }
    EXPECT_EQ(renderer->effectiveMaxSolidRecursionDepth(), 64);
    EXPECT_EQ(renderer->effectiveMaxFluidRecursionDepth(), 3);
    EXPECT_EQ(renderer->effectiveMaxReflectionBounces(), 1);
    EXPECT_EQ(renderer->property("maxSolidRecursionDepth").toInt(), 1000000);

    // A solid beyond the capped depth is not hit any more.
    auto* box = make<SphRigid>("Cuboid", "Cuboid");
    build();
    const AABB bounds = renderer->triangleScene().getRootAABB();
    const vec3f centre = (bounds.min() + bounds.max()) * 0.5f;
    TracerHints deep = cameraHints();
    deep.solidDepth = 64;
    EXPECT_FALSE(trace(vec3f(centre[0], centre[1], bounds.max()[2] + 1.0f), vec3f(0, 0, -1), deep).hasHit);
    deep.solidDepth = 63;
    EXPECT_TRUE(trace(vec3f(centre[0], centre[1], bounds.max()[2] + 1.0f), vec3f(0, 0, -1), deep).hasHit);
    (void)box;

    renderer->setProperty("maxSolidRecursionDepth", 10);
    MessageCapture quiet;
    build();
    EXPECT_EQ(quiet.texts(QtWarningMsg).size(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Liquids

TEST_F(RenderScene, FluidSurfaceConstantsOfBothSignedDistanceMethods)
{
    struct Case
    {
        MerixRenderer::SdfMethod method;
        float iso;
        float halfIso;
        float gradient;
    };
    const float pi = 3.14159265f;
    const float zb = pi * std::pow(1.0f - 0.005f * 0.005f / (0.016f * 0.016f), 3.0f);
    const Case cases[] = {
        { MerixRenderer::ZB_DensityCorrected, zb, zb * 0.5f, 0.0f },
        { MerixRenderer::Density_Adaptive, std::pow(1.0f - 1.0f / 9.0f, 3.0f), 0.0f,
            2.0f * 0.005f * 0.01f * 3.0f * (1.0f - 1.0f / 9.0f) * (1.0f - 1.0f / 9.0f) / 0.000225f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        const MerixRenderer::FluidData record = renderer->fluidSurfaceConstants(0.01, 0.005, c.method);
        EXPECT_FLOAT_EQ(record.kernelRadius, 0.016f);
        EXPECT_FLOAT_EQ(record.surfaceRadius, 0.025f);
        EXPECT_FLOAT_EQ(record.inverseKernelRadiusSquared, (1.0f / 0.016f) * (1.0f / 0.016f));
        EXPECT_FLOAT_EQ(record.inverseSurfaceRadiusSquared, (1.0f / 0.025f) * (1.0f / 0.025f));
        EXPECT_NEAR(record.isoThreshold, c.iso, 1e-5f);
        EXPECT_NEAR(record.halfIsoThreshold, c.halfIso, 1e-5f);
        EXPECT_NEAR(record.isoGradientScale, c.gradient, 1e-4f);
    }
    EXPECT_NEAR(
        renderer->fluidSurfaceConstants(0.01, 0.005, MerixRenderer::ZB_DensityCorrected).isoThreshold, 2.3082f, 1e-4f);
    EXPECT_NEAR(
        renderer->fluidSurfaceConstants(0.01, 0.005, MerixRenderer::Density_Adaptive).isoGradientScale, 1.0535f, 1e-4f);
}

/// A liquid of the scene with particles at `positions`.
ParticleSolver* addLiquid(RenderScene& s, const char* name, const std::vector<vec3f>& positions)
{
    auto* liquid = s.make<ParticleSolver>("Merix Solver", name);
    EXPECT_NE(liquid, nullptr);
    liquid->addParticles(Merix::Test::particleBatch(positions), false);
    return liquid;
}

float* squaredRadiusColumn(ParticleSolver* liquid)
{
    auto* column = liquid->particleColumns().getTypedBuffer<float>("squaredParticleRadiusBuffer", true);
    return column ? column->typedData() : nullptr;
}

/// Every boundary particle of the solid's cells at level 0 in one colour; their world positions.
std::vector<vec3f> paintBoundaryParticles(SphRigid* solid, const Color32& color)
{
    std::vector<vec3f> positions;
    for (const auto& level : solid->samplings()) {
        for (std::size_t c = 0; c < level->numSubsamplings(); ++c) {
            BufferSet& particles = const_cast<BufferSet&>(*level->getSubsampling(c)->particlesConst());
            auto* colors = particles.getTypedBuffer<Color32>("Color", true);
            const auto* world = particles.getTypedBuffer<vec3f>("Position", true);
            if (!colors || !world)
                continue;
            if (!colors->isEnabled())
                particles.setBufferEnabled(colors, true);
            for (std::size_t i = 0; i < particles.numItems(); ++i) {
                colors->typedData()[i] = color;
                if (level->levelIndex() == 0)
                    positions.push_back(world->typedData()[i]);
            }
        }
    }
    return positions;
}

TEST_F(RenderScene, MeshColouringBlendsOnlyTheSolidsOwnBoundaryParticlesNearTheHit)
{
    auto* left = make<SphRigid>("Cuboid", "Left");
    auto* right = make<SphRigid>("Cuboid", "Right");
    // The right solid touches the left one's +x face.
    right->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(1.0, 0.0, 0.0)));
    for (SphRigid* solid : { left, right }) {
        solid->setAllowLazySampling(false);
        solid->setSpacing(0.1);
        solid->setDirtyParticleSampling(true);
        ASSERT_TRUE(solid->regenerateParticles(false));
        solid->setHasMeshColoring(true);
        solid->setColoring(ParticleRigid::MemoryLocationBased);
        ASSERT_TRUE(solid->enableMeshColoring());
    }
    left->setColor(Color32(0, 255, 0, 255));
    // The collider keeps boundary particles while a liquid is about.
    addLiquid(*this, "Liquid", { vec3f(10, 10, 10) });
    build();
    ASSERT_EQ(renderer->surfaceObjects().size(), 2u);
    const std::vector<vec3f> own = paintBoundaryParticles(left, Color32(255, 0, 0, 255));
    paintBoundaryParticles(right, Color32(0, 0, 255, 255));
    ASSERT_FALSE(own.empty());
    const auto& surface = *renderer->surfaceObjects()[0];
    const float rc = static_cast<const Renderer::RigidSurfaceObject&>(surface).colorRadius();

    // At one of its particles near the contact: red alone, the neighbour's blue particles count for nothing.
    vec3f contact = own.front();
    for (const vec3f& p : own)
        if (p[0] > contact[0])
            contact = p;
    TracerIntersection hit(Ray(contact + vec3f(0, 0, 1), vec3f(0, 0, -1)), cameraHints(), false);
    hit.hit.m_Distance = 1.0f;
    surface.getSurfaceProperties(&hit);
    expectRgb(hit.color, vec3f(1, 0, 0));

    // Farther than the colour radius from every particle: the solid's own colour.
    TracerIntersection far(Ray(vec3f(0, 0, 20.0f * rc + 2.0f), vec3f(0, 0, -1)), cameraHints(), false);
    far.hit.m_Distance = 1.0f;
    surface.getSurfaceProperties(&far);
    expectRgb(far.color, vec3f(0, 1, 0));
}

TEST_F(RenderScene, LiquidsAreCollectedWithTheirColumnsAndGroupedOrDrawnAsParticles)
{
    ParticleSolver* smooth = addLiquid(*this, "Smooth", { vec3f(0, 0, 0) });
    ParticleSolver* drops = addLiquid(*this, "Drops", { vec3f(1, 0, 0) });
    ParticleSolver* hidden = addLiquid(*this, "Hidden", { vec3f(2, 0, 0) });
    ParticleSolver* resting = addLiquid(*this, "Resting", { vec3f(3, 0, 0) });
    auto* particles = make<SurfaceMaterial>("Surface material", "Particles");
    particles->setRenderSingleParticles(true);
    connectMaterial(drops, particles);
    hidden->setRenderMode(Spatial::RenderMode::invisible);
    resting->setBehavior(Node::NodeState::inactive);

    MessageCapture capture;
    build();
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Rendering of inactive fluids is not supported!")));
    ASSERT_EQ(renderer->fluidRecords().size(), 2u);
    EXPECT_EQ(renderer->fluidRecords()[0].solver, smooth);
    EXPECT_EQ(renderer->fluidRecords()[1].solver, drops);
    ASSERT_EQ(renderer->singleParticleFluids().size(), 1u);
    EXPECT_EQ(renderer->singleParticleFluids()[0]->solver, drops);
    ASSERT_EQ(renderer->fluidGroups().size(), 1u);
    EXPECT_EQ(renderer->fluidGroups()[0]->front()->solver, smooth);
    EXPECT_EQ(renderer->effectiveSdfMethod(), MerixRenderer::ZB_DensityCorrected);
    for (const char* column : { "squaredParticleRadiusBuffer", "rendererVolumeScale" })
        EXPECT_NE(smooth->particleColumns().getTypedBuffer<float>(column, true), nullptr) << column;
    EXPECT_EQ(smooth->particleColumns().getTypedBuffer<float>("squaredInverseKernelRadius", true), nullptr);
    const MerixRenderer::FluidData& record = renderer->fluidRecords()[0];
    const MerixRenderer::FluidData expected = renderer->fluidSurfaceConstants(
        smooth->spacing(), smooth->particleRadius(), MerixRenderer::ZB_DensityCorrected);
    EXPECT_FLOAT_EQ(record.isoThreshold, expected.isoThreshold);
    EXPECT_NE(record.particleTree, nullptr);
    EXPECT_EQ(record.particleTree->m_container.m_squaredRadii, squaredRadiusColumn(smooth));

    // Liquids of different spacings switch the surface method to the adaptive one, with its column.
    smooth->setMixedSpacing(true);
    build();
    EXPECT_EQ(renderer->effectiveSdfMethod(), MerixRenderer::Density_Adaptive);
    EXPECT_EQ(renderer->property("sdfMethod").toInt(), static_cast<int>(MerixRenderer::ZB_DensityCorrected));
    EXPECT_NE(smooth->particleColumns().getTypedBuffer<float>("squaredInverseKernelRadius", true), nullptr);
    EXPECT_GT(renderer->fluidRecords()[0].isoGradientScale, 0.0f);
}

TEST_F(RenderScene, ResolutionLevelsOfOneLiquidFormOneGroupOnlyAdaptivelyAndWithOneMaterial)
{
    ParticleSolver* coarse = addLiquid(*this, "Coarse", { vec3f(0, 0, 0) });
    ParticleSolver* fine = addLiquid(*this, "Fine", { vec3f(1, 0, 0) });
    // The fine level's refinement input names the coarse level it was resampled from.
    ConnectionSlotInterface::connect(&fine->fluidRefinementInputSlot(), &coarse->fluidRefinementOutputSlot());
    auto* water = make<SurfaceMaterial>("Surface material", "Water");
    auto* oil = make<SurfaceMaterial>("Surface material", "Oil");

    struct Case
    {
        MerixRenderer::SdfMethod method;
        bool sameMaterial;
        std::size_t groups;
    };
    for (const Case& c :
        { Case { MerixRenderer::Density_Adaptive, true, 1 }, Case { MerixRenderer::Density_Adaptive, false, 2 },
            Case { MerixRenderer::ZB_DensityCorrected, true, 2 } }) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.sameMaterial);
        coarse->materialInputSlot().deleteAllConnections(false);
        fine->materialInputSlot().deleteAllConnections(false);
        connectMaterial(coarse, water);
        connectMaterial(fine, c.sameMaterial ? water : oil);
        renderer->setProperty("sdfMethod", static_cast<int>(c.method));
        build();
        ASSERT_EQ(renderer->fluidRecords().size(), 2u);
        ASSERT_EQ(renderer->fluidGroups().size(), c.groups);
        if (c.groups == 1) {
            ASSERT_EQ(renderer->fluidGroups()[0]->size(), 2u);
            EXPECT_EQ((*renderer->fluidGroups()[0])[0]->solver, coarse);
            EXPECT_EQ((*renderer->fluidGroups()[0])[1]->solver, fine);
            EXPECT_EQ(renderer->findFluidGroup(fine), renderer->fluidGroups()[0].get());
        }
    }
}

TEST_F(RenderScene, ParticleHitsTakeTheLiquidsMaterialOrTheDefaultAndSwitchTheMedium)
{
    ParticleSolver* drops = addLiquid(*this, "Drops", { vec3f(0, 0, 0), vec3f(0, 0, -3) });
    auto* particles = make<SurfaceMaterial>("Surface material", "Particles");
    particles->setRenderSingleParticles(true);
    connectMaterial(drops, particles);
    build();
    ASSERT_EQ(renderer->singleParticleFluids().size(), 1u);
    // The radii come with the surface-particle pass; here every particle gets the liquid's own.
    const auto r = static_cast<float>(drops->particleRadius());
    for (std::size_t i = 0; i < drops->getNumParticles(); ++i)
        squaredRadiusColumn(drops)[i] = r * r;

    const TracerIntersection entering = trace(vec3f(0, 0, 1), vec3f(0, 0, -1));
    ASSERT_TRUE(entering.hasHit);
    EXPECT_NEAR(entering.hit.m_Distance, 1.0f - r, 1e-5f);
    EXPECT_EQ(entering.material, particles);
    expectRgb(
        vec3f(entering.hit.m_Auxiliary[0], entering.hit.m_Auxiliary[1], entering.hit.m_Auxiliary[2]), vec3f(0, 0, 1));
    EXPECT_FLOAT_EQ(entering.transparency, static_cast<float>(1.0 - drops->opacity()));
    EXPECT_EQ(static_cast<ParticleSolver*>(entering.nextMedium.solver), drops);
    EXPECT_EQ(entering.medium.solver, nullptr);
    EXPECT_EQ(entering.nextHints.fluidDepth, 1);

    // A ray inside the liquid starts a particle spacing ahead and leaves it at the next particle.
    TracerHints inside = cameraHints();
    inside.medium.setSolver(dynamic_cast<SphLiquidSolver*>(drops));
    const TracerIntersection leaving = trace(vec3f(0, 0, 0), vec3f(0, 0, -1), inside);
    ASSERT_TRUE(leaving.hasHit);
    EXPECT_NEAR(leaving.hit.m_Distance, 3.0f - r, 1e-4f);
    EXPECT_EQ(static_cast<ParticleSolver*>(leaving.medium.solver), drops);
    EXPECT_EQ(leaving.nextMedium.solver, nullptr);

    // Without a material the hit is shaded by the default colour, like any other hit without one.
    drops->materialInputSlot().deleteAllConnections(false);
    const TracerIntersection plain = trace(vec3f(0, 0, 1), vec3f(0, 0, -1));
    ASSERT_TRUE(plain.hasHit);
    EXPECT_EQ(plain.material, renderer->defaultColorMaterial());
}

TEST_F(RenderScene, ScriptedVelocityDomainsAndClippingObjectsHideLiquid)
{
    ParticleSolver* drops = addLiquid(*this, "Drops", { vec3f(0, 0, 0) });
    auto* particles = make<SurfaceMaterial>("Surface material", "Particles");
    particles->setRenderSingleParticles(true);
    connectMaterial(drops, particles);
    auto* domain = make<BoxDomain>("Box domain", "Scripted");
    ASSERT_NE(domain, nullptr);
    // The domain scripts the particles inside it, around the drop.
    domain->setSimulationDomainRegion(BoundaryDomainVolume::SimulationDomainRegion::Inside);
    const auto r = static_cast<float>(drops->particleRadius());
    const auto traceDrop = [&]() {
        build();
        for (std::size_t i = 0; i < drops->getNumParticles(); ++i)
            squaredRadiusColumn(drops)[i] = r * r;
        return trace(vec3f(0, 0, 3), vec3f(0, 0, -1)).hasHit;
    };

    struct Case
    {
        bool renderInactive;
        SimulationDomainBoundary::ActionType action;
        bool seen;
    };
    for (const Case& c : { Case { true, SimulationDomainBoundary::scriptFluidVelocity, true },
             Case { false, SimulationDomainBoundary::scriptFluidVelocity, false },
             Case { false, SimulationDomainBoundary::deleteFluidParticles, true } }) {
        SCOPED_TRACE(testing::Message() << c.renderInactive << " " << c.action);
        drops->setRenderInactiveParticles(c.renderInactive);
        domain->setActionToPerform(c.action);
        EXPECT_EQ(traceDrop(), c.seen);
        EXPECT_EQ(
            renderer->domainVolumes().size(), c.action == SimulationDomainBoundary::scriptFluidVelocity ? 1u : 0u);
    }

    // A clipping box elsewhere clips the liquid wholly.
    auto* clipping = make<ClippingObject>("Clipping object", "Clip");
    clipping->setShapeType(ClippingObject::ShapeTypes::Box);
    clipping->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(50.0, 50.0, 50.0)));
    clipping->updateIntersectionGeometry();
    ConnectionSlotInterface::tryConnect(&drops->clippingInputSlot(), &clipping->clippingOutputSlot());
    EXPECT_FALSE(traceDrop());
}

} // namespace

namespace {

TEST_F(RenderScene, ASingleParticleIsADiscLitByItsNormalThroughAnOrthographicCamera)
{
    ParticleSolver* liquid = addLiquid(*this, "Drop", { vec3f(0, 0, 0) });
    liquid->setProperty("spacing", 0.2);
    auto* material = make<SurfaceMaterial>("Surface material", "White");
    ASSERT_NE(material, nullptr);
    material->setRenderSingleParticles(true);
    material->setOverrideColor(true);
    material->setColor(Color32(255, 255, 255, 255));
    material->setProperty("ambient", 0.0);
    material->setProperty("specularDiffuseRatio", 0.0);
    connectMaterial(liquid, material);
    // One light, shining down from +z; the scene's other lights are switched off.
    for (const auto& object : scene->managerRoot()->renderManager()->objects())
        if (auto* light = qobject_cast<Light*>(object.get()))
            light->setBehavior(Node::NodeState::inactive);
    auto* sun = make<DirectionalLight>("Directional light", "Sun");
    sun->setGlobalOrientation(Merix::Math::quatd(0.0, 1.0, 0.0, 0.0));
    sun->updateWorldTransform();
    ASSERT_NEAR(sun->normalizedDirection()[2], 1.0, 1e-9);

    camera->setOrthographic(true);
    camera->setOrthoWidth(0.2);
    camera->setProperty("position", QVariant::fromValue(Merix::Math::vec3d(0.0, 0.0, 5.0)));
    camera->setGlobalLookAt(Merix::Math::vec3d(0.0, 0.0, 0.0), Merix::Math::vec3d(0.0, 1.0, 0.0));
    renderer->setProperty("imageWidth", 200);
    renderer->setProperty("imageHeight", 200);
    renderer->setProperty("antialiasing", false);
    renderer->setProperty("showTime", false);
    renderer->setProperty("backgroundDitherStrength", 0.0);
    // One background colour: the gradient would differ from pixel to pixel.
    renderer->setUseSceneBackground(false);
    renderer->setProperty("backgroundColor2", QVariant::fromValue(renderer->backgroundColor()));
    build();
    const Image image(renderer->imagePath(*camera, 0).toUtf8());
    ASSERT_EQ(image.m_Width, 200);

    const Color32 background = image.m_Pixels[0];
    int disc = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            // Pixel centres in world units: 0.4 across the picture.
            const double px = (x + 0.5) * 0.002 - 0.2;
            const double py = 0.2 - (y + 0.5) * 0.002;
            const double r2 = px * px + py * py;
            const Color32& c = image.m_Pixels[x + 200 * y];
            if (r2 < 0.0098) {
                ++disc;
                const int expected = int(255.0 * std::sqrt(1.0 - r2 / 0.01));
                EXPECT_NEAR(c.red(), expected, 1) << x << ", " << y;
            } else if (r2 > 0.0102) {
                // The background, up to the rounding of its colour.
                EXPECT_NEAR(c.red(), background.red(), 1) << x << ", " << y;
                EXPECT_NEAR(c.blue(), background.blue(), 1) << x << ", " << y;
            }
        }
    EXPECT_GT(disc, 7000);
}

} // namespace
