// The volumetric material: its settings, the Fresnel step between media (with a solid touching the liquid),
// absorption, spray, the transparency it reports, and how it hands photons and path samples on.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/tracer_records.h"
#include "core/rendering/volumetric_material.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/file_path.h"

#include "rendering/render_test_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaProperty>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::RandomEngine;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

struct Water : Merix::Test::RenderTestScene
{
    Water()
    {
        renderer = make<MerixRenderer>("Merix renderer", "Renderer");
        camera = make<Camera>("Camera", "Camera");
        ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        renderer->setProperty("imageWidth", 1);
        renderer->setProperty("imageHeight", 1);
        water = make<VolumetricMaterial>("Volumetric material", "Water");
        // No highlights of the scene's default light in the shaded colours.
        for (const auto& [uid, node] : scene->nodes())
            if (auto* light = dynamic_cast<Light*>(node))
                light->setBehavior(Node::NodeState::inactive);
    }
    // These cases choose every object's material themselves.
    template <class T>
    T* make(const char* type, const char* name)
    {
        return makeWithoutDefaultMaterial<T>(type, name);
    }
    void render() { renderer->renderCurrentFrame(0, { camera }, nullptr, {}); }
    RandomEngine engine() const { return RandomEngine(renderer->samplingDomains().size(), 0); }

    /// A hit at the origin of a surface facing +z, reached along `direction` (pointing down) over distance
    /// `t`; the medium before the hit has `before`, the one behind `behind` as material.
    static TracerIntersection hit(const vec3f& direction, Material* before, Material* behind, float t = 1.0f)
    {
        TracerHints hints;
        hints.maxDistance = TracerIntersection::kNoHitDistance;
        const vec3f d = direction / direction.length();
        TracerIntersection record(Ray(d * -t, d), hints, false);
        record.setHitDistance(t, hints);
        record.hasHit = true;
        record.hit.m_Auxiliary[0] = 0.0f;
        record.hit.m_Auxiliary[1] = 0.0f;
        record.hit.m_Auxiliary[2] = 1.0f;
        record.medium.material = before;
        record.nextMedium.material = behind;
        record.color = vec3f(1, 1, 1);
        return record;
    }

    MerixRenderer* renderer = nullptr;
    Camera* camera = nullptr;
    VolumetricMaterial* water = nullptr;
};

/// Unpolarised Fresnel reflectance between indices n1 and n2 at incidence cosine c, in double.
std::optional<double> referenceReflectance(double n1, double n2, double c)
{
    const double s2 = (n1 / n2) * (n1 / n2) * (1.0 - c * c);
    if (s2 >= 1.0)
        return std::nullopt;
    const double ct = std::sqrt(1.0 - s2);
    const double rs = (n1 * c - n2 * ct) / (n1 * c + n2 * ct);
    const double rp = (n2 * c - n1 * ct) / (n2 * c + n1 * ct);
    return (rs * rs + rp * rp) / 2.0;
}

} // namespace

TEST_F(Water, RegistersElevenSettingsInOrderWithoutFlatShadingAndACollapsedSprayGroup)
{
    ASSERT_NE(water, nullptr);
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool keyable;
        std::optional<RangeType> range;
        QVariant value;
    };
    const Row rows[] = {
        { "absorptionCoefficient", "absorption coefficient", "Material properties", true, RangeType::NonNegative, 1.0 },
        { "shininess", "specular exponent", "Material properties", true, RangeType::NonNegative, 100.0 },
        { "specularLightFactor", "specular light factor", "Material properties", true, RangeType::NonNegative, 0.2 },
        { "useSprayModel", "enable spray", "Spray Model", false, std::nullopt, false },
        { "sprayColor", "spray color", "Spray Model", false, std::nullopt, QVariant() },
        { "sprayFactor", "spray factor", "Spray Model", true, RangeType::UnitInterval, 0.8 },
        { "sprayVelocityMinThreshold", "spray velocity min", "Spray Model", true, RangeType::NonNegative, 0.5 },
        { "sprayVelocityMaxThreshold", "spray velocity max", "Spray Model", true, RangeType::NonNegative, 2.0 },
        { "sprayThreshold", "spray threshold", "Spray Model", true, RangeType::NonNegative, 0.5 },
        { "indexOfRefraction", "index of refraction", "Material properties", true, RangeType::NonNegative, 1.333 },
        { "ignoreTransparentBackground", "ignore transp. background", "Material properties", false, std::nullopt,
            false },
    };
    const QMetaObject* meta = water->metaObject();
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), static_cast<int>(std::size(rows)));
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(meta->property(meta->propertyOffset() + i).name(), row.name);
        const PropertyMetaInfo* info = water->propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.displayName));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_EQ(info->m_Keyable, row.keyable);
        EXPECT_FALSE(info->m_Description.isEmpty());
        if (row.range)
            EXPECT_TRUE(info->m_QuantityInfo
                == Properties::QuantityInfo(
                    Units::Unit::dimensionless(), FloatingPointRange<double>::fromType(*row.range)));
        else
            EXPECT_FALSE(info->m_QuantityInfo.isInitialized());
        if (row.value.isValid()) {
            EXPECT_EQ(water->property(row.name), row.value);
        }
    }
    EXPECT_EQ(water->property("sprayColor").value<Color32>(), Color32(255, 255, 255, 255));
    EXPECT_EQ(water->propertyMetaInfo(QStringLiteral("flatShading")), nullptr);
    EXPECT_NE(water->propertyMetaInfo(QStringLiteral("overrideColor")), nullptr);
    const auto spray = water->propertyGroups().find(QStringLiteral("Spray Model"));
    ASSERT_NE(spray, water->propertyGroups().end());
    EXPECT_TRUE(spray->parent.isEmpty());
    EXPECT_FALSE(spray->expanded);
    // The index is read through the shading interface.
    water->setProperty("indexOfRefraction", 1.5);
    EXPECT_DOUBLE_EQ(static_cast<Material*>(water)->indexOfRefraction(), 1.5);
}

TEST_F(Water, IsAVolumeForTheCausticMapShownAtATenthOfItsOpacity)
{
    for (double opacity : { 0.0, 0.5, 1.0, 7.0 })
        EXPECT_DOUBLE_EQ(water->correctObjectOpacity(opacity), 0.1);
    EXPECT_TRUE(water->needsPhotonMap(Renderer::Caustics));
    EXPECT_FALSE(water->needsPhotonMap(Renderer::Subsurface));
    EXPECT_TRUE(water->isVolumetric());
    EXPECT_FALSE(water->usePathtracing(hit(vec3f(0, 0, -1), nullptr, water)));
    std::vector<Renderer::MonteCarloSamplingDomain*> domains { nullptr };
    water->getSamplingDomains(&domains);
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[1], &water->samplingDomain());
    // Objects still take it as their material.
    auto* block = make<SphRigid>("Cuboid", "Block");
    ConnectionSlotInterface::connect(&block->materialInputSlot(), &water->materialOutputSlot());
    EXPECT_EQ(block->getMaterial(), water);
}

TEST_F(Water, FresnelWeightsFollowTheIndicesOnBothSides)
{
    struct Case
    {
        const char* what;
        double angle; // from the normal, degrees
        bool fromWater;
    };
    const Case cases[] = {
        { "head-on from air", 0.0, false },
        { "45 degrees from air", 45.0, false },
        { "grazing from air", 89.0, false },
        { "head-on from water", 0.0, true },
        { "30 degrees from water", 30.0, true },
        { "beyond the critical angle from water", 60.0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double a = c.angle * M_PI / 180.0;
        const vec3f d(static_cast<float>(std::sin(a)), 0.0f, static_cast<float>(-std::cos(a)));
        const TracerIntersection I = c.fromWater ? hit(d, water, nullptr) : hit(d, nullptr, water);
        const double n1 = c.fromWater ? 1.333 : 1.0;
        const double n2 = c.fromWater ? 1.0 : 1.333;
        const VolumetricMaterial::Fresnel f = water->fresnel(renderer, I, false);
        const std::optional<double> expected = referenceReflectance(n1, n2, std::cos(a));
        const vec3f mirror(d[0], d[1], -d[2]);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(f.reflected[k], mirror[k], 1e-6f);
        if (!expected) {
            EXPECT_TRUE(f.totalInternalReflection);
            EXPECT_FLOAT_EQ(f.reflectance, 1.0f);
            continue;
        }
        ASSERT_FALSE(f.totalInternalReflection);
        EXPECT_NEAR(f.reflectance, *expected, 1e-5);
        // Snell's law, into the far side.
        EXPECT_NEAR(f.refracted.length(), 1.0f, 1e-6f);
        EXPECT_LT(f.refracted[2], 0.0f);
        EXPECT_NEAR(n2 * f.refracted[0], n1 * d[0], 1e-5);
    }
    EXPECT_NEAR(water->fresnel(renderer, hit(vec3f(0, 0, -1), nullptr, water), false).reflectance, 0.0204f, 5e-5f);
}

TEST_F(Water, ASolidTouchingTheLiquidFadesTheSurfaceTowardsNoRefraction)
{
    auto* block = make<SphRigid>("Cuboid", "Block");
    auto* liquid = make<SphLiquidSolver>("Merix Solver", "Liquid");
    ASSERT_NE(liquid, nullptr);
    render();
    const AABB box = renderer->triangleScene().getRootAABB();
    const float top = box.max()[2];
    const vec3f centre = (box.min() + box.max()) * 0.5f;
    const float reach = static_cast<float>(1.2 * liquid->spacing());

    // The proximity the material reads: the solid's fade factor within the radius, 0 beyond.
    EXPECT_FLOAT_EQ(renderer->getRigidInProximityOpacity(vec3f(centre[0], centre[1], top + 0.5f * reach), reach), 1.0f);
    EXPECT_FLOAT_EQ(renderer->getRigidInProximityOpacity(vec3f(centre[0], centre[1], top + 2.0f * reach), reach), 0.0f);
    auto* faded = make<SurfaceMaterial>("Surface material", "Faded");
    faded->setProperty("fadeFactor", 0.25);
    ConnectionSlotInterface::connect(&block->materialInputSlot(), &faded->materialOutputSlot());
    render();
    EXPECT_FLOAT_EQ(
        renderer->getRigidInProximityOpacity(vec3f(centre[0], centre[1], top + 0.5f * reach), reach), 0.25f);
    ConnectionSlotInterface::disconnect(&block->materialInputSlot(), &faded->materialOutputSlot());
    render();

    // A ray leaving the liquid right at the solid's face: both indices equal, nothing is reflected.
    struct Case
    {
        float height;
        bool noBoundaryGap;
        float reflectance;
    };
    const float apart = static_cast<float>(((1.333 - 1.0) / 2.333) * ((1.333 - 1.0) / 2.333));
    const Case cases[] = {
        { 0.5f * reach, false, 0.0f },
        { 2.0f * reach, false, apart },
        // Half the radius without a boundary gap.
        { 0.75f * reach, true, apart },
        { 0.25f * reach, true, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " gap " << c.noBoundaryGap);
        liquid->setProperty("noBoundaryGap", c.noBoundaryGap);
        TracerIntersection I = hit(vec3f(0, 0, -1), water, nullptr);
        I.ray = Ray(vec3f(centre[0], centre[1], top + c.height + 1.0f), vec3f(0, 0, -1));
        I.medium.solver = liquid;
        const VolumetricMaterial::Fresnel f = water->fresnel(renderer, I, false);
        EXPECT_NEAR(f.reflectance, c.reflectance, 1e-5f);
        if (c.reflectance == 0.0f) {
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(f.refracted[k], I.ray.direction()[k], 1e-6f);
        }
        // The path-sample continuation reads the next medium's liquid when the hit's own medium has none.
        TracerIntersection entering = I;
        entering.medium.solver = nullptr;
        entering.nextMedium.solver = liquid;
        EXPECT_NEAR(water->fresnel(renderer, entering, true).reflectance, c.reflectance, 1e-5f);
        EXPECT_NEAR(water->fresnel(renderer, entering, false).reflectance, apart, 1e-5f);
    }
}

TEST_F(Water, SprayTakesOverFastThinSurfacesAndDegenerateThresholdsStayFinite)
{
    struct Case
    {
        bool spray;
        double minSpeed;
        double maxSpeed;
        double threshold;
        float speed;
        float density;
        float expected;
    };
    const Case cases[] = {
        { false, 0.5, 2.0, 0.5, 5.0f, 0.0f, 1.0f },
        { true, 0.5, 2.0, 0.5, 2.0f, 0.0f, 0.2f },
        { true, 0.5, 2.0, 0.5, 9.0f, 0.0f, 0.2f },
        { true, 0.5, 2.0, 0.5, 1.25f, 0.0f, 0.6f },
        { true, 0.5, 2.0, 0.5, 0.4f, 0.0f, 1.0f },
        { true, 0.5, 2.0, 0.5, 2.0f, 0.25f, 0.6f },
        { true, 0.5, 2.0, 0.5, 2.0f, 0.5f, 1.0f },
        { true, 0.5, 2.0, 0.5, 2.0f, -1.0f, 0.2f },
        // An empty speed range is a step at its minimum.
        { true, 1.0, 1.0, 0.5, 0.99f, 0.0f, 1.0f },
        { true, 1.0, 1.0, 0.5, 1.0f, 0.0f, 0.2f },
        { true, 1.5, 1.0, 0.5, 1.2f, 0.0f, 1.0f },
        { true, 1.5, 1.0, 0.5, 1.6f, 0.0f, 0.2f },
        // Without a density threshold nothing counts as mixed with air.
        { true, 0.5, 2.0, 0.0, 2.0f, 0.0f, 1.0f },
        { true, 0.5, 2.0, 0.0, 2.0f, 0.3f, 1.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spray << " " << c.minSpeed << "-" << c.maxSpeed << " threshold "
                                        << c.threshold << " speed " << c.speed << " density " << c.density);
        water->setProperty("useSprayModel", c.spray);
        water->setProperty("sprayVelocityMinThreshold", c.minSpeed);
        water->setProperty("sprayVelocityMaxThreshold", c.maxSpeed);
        water->setProperty("sprayThreshold", c.threshold);
        const float f = water->sprayWeight(c.speed, c.density);
        EXPECT_TRUE(std::isfinite(f));
        EXPECT_NEAR(f, c.expected, 1e-6f);
    }

    // In shading, 80 % of a fast, thin surface shows the spray colour.
    water->setProperty("sprayVelocityMinThreshold", 0.5);
    water->setProperty("sprayVelocityMaxThreshold", 2.0);
    water->setProperty("sprayThreshold", 0.5);
    water->setProperty("sprayColor", QVariant::fromValue(Color32(255, 0, 0, 255)));
    render();
    RandomEngine random = engine();
    TracerIntersection I = hit(vec3f(0, 0, -1), nullptr, water);
    I.nextHints.weight = vec3f(0.001f, 0.001f, 0.001f); // continuing rays end at once on black
    I.surfaceSpeed = 3.0f;
    I.surfaceDensity = 0.0f;
    const Renderer::ShadedColor sprayed = water->getColor(renderer, I, &random);
    EXPECT_NEAR(sprayed.color[0], 0.8f, 1e-3f);
    EXPECT_NEAR(sprayed.color[1], 0.0f, 1e-3f);
    EXPECT_NEAR(sprayed.color[2], 0.0f, 1e-3f);
}

TEST_F(Water, AbsorptionGrowsWithDistanceInTheChannelsTheMediumColourLacks)
{
    struct Case
    {
        vec3f medium;
        bool overrideGreen;
        double coefficient;
        float distance;
        vec3f expected;
    };
    const auto e = [](double x) { return static_cast<float>(std::exp(-x)); };
    const Case cases[] = {
        { vec3f(1, 1, 1), false, 1.0, 0.0f, vec3f(1, 1, 1) },
        { vec3f(1, 1, 1), false, 1.0, 50.0f, vec3f(1, 1, 1) },
        { vec3f(1, 0, 0), false, 1.0, 0.5f, vec3f(1, e(0.5), e(0.5)) },
        { vec3f(1, 0, 0), false, 1.0, 3.0f, vec3f(1, e(3.0), e(3.0)) },
        { vec3f(1, 0, 0), false, 2.0, 3.0f, vec3f(1, e(6.0), e(6.0)) },
        { vec3f(1, 0.5f, 0), false, 1.0, 2.0f, vec3f(1, e(1.0), e(2.0)) },
        // The material's own colour replaces the medium's.
        { vec3f(1, 0, 0), true, 1.0, 2.0f, vec3f(e(2.0), 1, e(2.0)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " override " << c.overrideGreen);
        water->setProperty("absorptionCoefficient", c.coefficient);
        water->setOverrideColor(c.overrideGreen);
        water->setColor(Color32(0, 255, 0, 255));
        TracerIntersection I = hit(vec3f(0, 0, -1), water, nullptr, c.distance);
        I.medium.color = c.medium;
        const vec3f t = water->getSpecificPreviousTransmittance(I);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(t[k], c.expected[k], 1e-6f) << k;
        // What any material behind sees of the way through the medium.
        const vec3f seen = renderer->defaultColorMaterial()->getPreviousTransmittance(I);
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(seen[k], t[k]) << k;
    }
}

TEST_F(Water, TheTransparencyItReportsForBackgroundsAndShadowRays)
{
    renderer->setTransparentBackground(true);
    render();
    RandomEngine random = engine();
    const TracerIntersection I = hit(vec3f(0, 0, -1), nullptr, water);
    // Nothing behind the surface but the transparent background: the view passes except where reflected.
    const Renderer::ShadedColor seen = water->getColor(renderer, I, &random);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(seen.transmittance[k], 1.0f - 0.0204f, 1e-3f);
    water->setProperty("ignoreTransparentBackground", true);
    const Renderer::ShadedColor opaque = water->getColor(renderer, I, &random);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(opaque.transmittance[k], 0.0f);

    // Shadow rays: absorbed on the way to the surface, then whatever lies behind it (nothing here).
    auto* sun = make<DirectionalLight>("Directional light", "Sun");
    TracerIntersection shadow = hit(vec3f(0, 0, -1), water, nullptr, 2.0f);
    shadow.medium.color = vec3f(1, 0, 0);
    shadow.nextHints.isShadowRay = true;
    shadow.nextHints.light = sun;
    const float g = std::exp(-2.0f);
    vec3f t = water->getTransmittance(renderer, shadow);
    EXPECT_FLOAT_EQ(t[0], 1.0f);
    EXPECT_NEAR(t[1], g, 1e-6f);
    // The light of a photon-mapping light reaches the far side as caustics instead.
    renderer->setProperty("enablePhotonMapping", true);
    t = water->getTransmittance(renderer, shadow);
    EXPECT_EQ(t, vec3f(0, 0, 0));
    sun->setEnablePhotonMapping(false);
    EXPECT_NEAR(water->getTransmittance(renderer, shadow)[1], g, 1e-6f);
}

TEST_F(Water, PhotonsArePassedOnWithFresnelProbabilityAndMarkedAsThroughAVolume)
{
    render();
    RandomEngine random = engine();

    // Head-on from air: about 2 % of the continuations are reflections.
    TracerIntersection entering = hit(vec3f(0, 0, -1), nullptr, water);
    entering.nextHints.pseudoRandomSampling = true;
    const vec3f weight(0.5f, 0.25f, 1.0f);
    int reflected = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
        const auto [ray, hints] = water->getMonteCarloWaterRay(renderer, entering, weight, &random);
        EXPECT_TRUE(hints.startsOnSurface);
        EXPECT_EQ(hints.weight, weight);
        if (ray.direction()[2] > 0.0f) {
            ++reflected;
            EXPECT_TRUE(hints.isReflectedRay);
            EXPECT_EQ(hints.medium.material, nullptr);
        } else {
            EXPECT_FALSE(hints.isReflectedRay);
            EXPECT_EQ(hints.medium.material, water);
        }
        EXPECT_NEAR(ray.origin()[2], entering.offsetEpsilon * ray.direction()[2], 1e-7f);
    }
    EXPECT_GT(reflected, draws / 100);
    EXPECT_LT(reflected, draws / 25);

    // Beyond the critical angle every continuation is the mirror ray, inside the water.
    const double a = 60.0 * M_PI / 180.0;
    const TracerIntersection grazing
        = hit(vec3f(static_cast<float>(std::sin(a)), 0.0f, static_cast<float>(-std::cos(a))), water, nullptr);
    for (int i = 0; i < 50; ++i) {
        const auto [ray, hints] = water->getMonteCarloWaterRay(renderer, grazing, weight, &random);
        EXPECT_GT(ray.direction()[2], 0.0f);
        EXPECT_EQ(hints.medium.material, water);
    }

    // A photon leaving a red medium: attenuated by the way through it, marked, and lost in the empty scene.
    TracerIntersection leaving = hit(vec3f(0, 0, -1), water, nullptr, 1.5f);
    leaving.medium.color = vec3f(1, 0, 0);
    Material::PhotonFlags flags;
    const Material::PhotonDeposit deposit = water->tracePhoton(renderer, leaving, &flags, &random);
    EXPECT_TRUE(flags.passedVolume);
    EXPECT_FLOAT_EQ(flags.power[0], 1.0f);
    EXPECT_NEAR(flags.power[1], std::exp(-1.5f), 1e-6f);
    EXPECT_NEAR(flags.power[2], std::exp(-1.5f), 1e-6f);
    EXPECT_EQ(deposit.position,
        vec3f(Material::PhotonDeposit::kNoDeposit, Material::PhotonDeposit::kNoDeposit,
            Material::PhotonDeposit::kNoDeposit));
}

TEST_F(Water, LightsAddHighlightsAlongTheMirrorDirectionToTheReflectedShare)
{
    // A point light straight above a head-on hit: the mirror ray points right at it.
    auto* lamp = make<Light>("Point light", "Lamp");
    ASSERT_NE(lamp, nullptr);
    lamp->setProperty("position", QVariant::fromValue(vec3d(0.0, 0.0, 10.0)));
    render();
    RandomEngine random = engine();
    TracerIntersection I = hit(vec3f(0, 0, -1), nullptr, water);
    // Both continuing rays end at once on black: only the highlight is left.
    I.nextHints.weight = vec3f(0.001f, 0.001f, 0.001f);
    const double R = std::pow((1.333 - 1.0) / 2.333, 2.0);
    const double peak = (2.0 + 100.0) * 0.31830987 * 0.5 * 0.2;
    Renderer::ShadedColor shaded = water->getColor(renderer, I, &random);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(shaded.color[k], R * peak, 1e-4) << k;

    // Off the mirror direction the highlight falls with the cosine to the power of the shininess.
    lamp->setProperty("position", QVariant::fromValue(vec3d(1.0, 0.0, 10.0)));
    water->setProperty("shininess", 10.0);
    render();
    const double cosine = 10.0 / std::sqrt(101.0);
    shaded = water->getColor(renderer, I, &random);
    EXPECT_NEAR(shaded.color[0], R * (12.0 * 0.31830987 * 0.5 * 0.2) * std::pow(cosine, 10.0), 1e-4);
}
