// Materials: the settings every material shares, its normal-noise map, the shading defaults that derived
// materials inherit, the previous-transmittance chain, tracing on behind a hit, and the renderer's own two
// materials with the colour sampling of hits.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/physical.h"
#include "core/objects/property_meta_info.h"
#include "core/rendering/builtin_materials.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/texture_material.h"
#include "core/rendering/tracer_records.h"
#include "core/rendering/volumetric_material.h"
#include "core/utility/sampling/perlin_noise_map.h"

#include <QtCore/QObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Core::Renderer;
using Merix::Math::vec3f;

namespace {

/// A material with the base class's defaults; its colour is the hit colour, and it can stand for a medium with
/// a transmittance of its own or ask for path tracing.
class PlainMaterial : public Material
{
public:
    ShadedColor getColor(MerixRenderer*, const TracerIntersection& intersection, RandomEngine*) override
    {
        ++calls;
        sawSample = intersection.nextHints.isPathTracingSample;
        return ShadedColor { color, vec3f(0.25f, 0.5f, 1.0f) };
    }
    bool usePathtracing(const TracerIntersection&) const override { return pathTracing; }
    vec3f getSpecificPreviousTransmittance(const TracerIntersection&) const override { return inside; }

    vec3f color { 0.1f, 0.2f, 0.3f };
    vec3f inside { 1.0f, 1.0f, 1.0f };
    bool pathTracing = false;
    int calls = 0;
    bool sawSample = false;
};

void expectVec(const vec3f& actual, const vec3f& expected)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6f) << "component " << i;
}

/// A record of a hit at distance 2 along +x from the origin.
TracerIntersection hitRecord(const vec3f& color, float transparency)
{
    TracerHints hints;
    hints.maxDistance = 100.0f;
    TracerIntersection record(Ray(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f)), hints, false);
    record.setHitDistance(2.0f, hints);
    record.hasHit = true;
    record.color = color;
    record.transparency = transparency;
    return record;
}

vec3f rgb(const Color32& color)
{
    return color.asRgbF();
}

} // namespace

TEST(Material, RegistersItsFiveSettingsWithoutBehaviourAndHidesTheColourUntilOverridden)
{
    struct Row
    {
        const char* name;
        const char* displayName;
        bool keyable;
        const char* help;
    };
    const Row rows[] = {
        { "overrideColor", "override color", false,
            "If set to true, the color is controlled by the material and not the object." },
        { "color", "Color", false, "Sets the material color." },
        { "flatShading", "flat shading", false, "Enabled / disables flat shading." },
        { "noiseAmplitudeMultiplier", "normal noise amplitude", true,
            "Sets the maximum amplitude for normal noise generation." },
        { "noiseFrequency", "normal noise frequency", true, "Sets the minimum frequency for normal noise generation." },
    };
    PlainMaterial material;
    material.initialize(Constants::InitMode::New);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = material.propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.displayName));
        EXPECT_EQ(info->m_Group, QStringLiteral("Material properties"));
        EXPECT_EQ(info->m_Keyable, row.keyable);
        EXPECT_EQ(info->m_Description, QString::fromLatin1(row.help));
    }
    EXPECT_EQ(material.propertyMetaInfo(QStringLiteral("behavior")), nullptr);
    const auto group = material.propertyGroups().find(QStringLiteral("Material properties"));
    ASSERT_NE(group, material.propertyGroups().end());
    EXPECT_TRUE(group->parent.isEmpty());
    EXPECT_TRUE(group->expanded);

    EXPECT_EQ(material.property("color").value<Color32>(), Color32(255, 255, 255, 255));
    EXPECT_FALSE(material.property("overrideColor").toBool());
    EXPECT_FALSE(material.property("flatShading").toBool());
    EXPECT_DOUBLE_EQ(material.property("noiseAmplitudeMultiplier").toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(material.property("noiseFrequency").toDouble(), 0.005);
    EXPECT_EQ(material.noiseMap(), nullptr);
    EXPECT_TRUE(material.usesPreviousTransmittance());

    EXPECT_FALSE(material.propertyMetaInfo(QStringLiteral("color"))->m_ShowInPropertyEditor);
    material.setProperty("overrideColor", true);
    EXPECT_TRUE(material.propertyMetaInfo(QStringLiteral("color"))->m_ShowInPropertyEditor);
    material.setProperty("overrideColor", false);
    EXPECT_FALSE(material.propertyMetaInfo(QStringLiteral("color"))->m_ShowInPropertyEditor);
}

TEST(Material, TheNoiseMapLivesExactlyWhileTheAmplitudeIsPositive)
{
    PlainMaterial material;
    material.setProperty("noiseAmplitudeMultiplier", 2.0);
    ASSERT_NE(material.noiseMap(), nullptr);
    EXPECT_DOUBLE_EQ(material.noiseMap()->cellSize(), 0.005);
    ASSERT_EQ(material.noiseMap()->maps().size(), 3u);
    // The first octave's amplitude is amplitude × frequency; each further one 0.75 of the one before.
    EXPECT_FLOAT_EQ(material.noiseMap()->maps()[0].amplitude(), 0.01f);
    EXPECT_FLOAT_EQ(material.noiseMap()->maps()[1].amplitude(), 0.0075f);
    EXPECT_EQ(material.noiseMap()->maps()[0].nx(), 512u);

    material.setProperty("noiseAmplitudeMultiplier", 0.0);
    EXPECT_EQ(material.noiseMap(), nullptr);
    // A frequency written while the amplitude is zero builds nothing, but the next positive amplitude uses it.
    material.setProperty("noiseFrequency", 0.02);
    EXPECT_EQ(material.noiseMap(), nullptr);
    material.setProperty("noiseAmplitudeMultiplier", 1.0);
    ASSERT_NE(material.noiseMap(), nullptr);
    EXPECT_DOUBLE_EQ(material.noiseMap()->cellSize(), 0.02);
    material.setProperty("noiseAmplitudeMultiplier", -1.0);
    EXPECT_EQ(material.noiseMap(), nullptr);
}

TEST(Material, OverridingTheColourAsksTheObjectsThatUseItToRedrawOnceInitialised)
{
    Physical first;
    Physical second;
    {
        PlainMaterial material;
        ConnectionSlotInterface::connect_throw(&material.materialOutputSlot(), &first.materialInputSlot());
        ConnectionSlotInterface::connect_throw(&material.materialOutputSlot(), &second.materialInputSlot());
        material.setOverrideColor(true);
        EXPECT_FALSE(first.isDisplayChanged());

        material.initialize(Constants::InitMode::New);
        material.setOverrideColor(false);
        EXPECT_TRUE(first.isDisplayChanged());
        EXPECT_TRUE(second.isDisplayChanged());
        EXPECT_EQ(first.getMaterial(), &material);
    }
    // The material's end removes its connections from the objects that used it.
    EXPECT_EQ(first.materialInputSlot().size(), 0u);
    EXPECT_EQ(second.getMaterial(), nullptr);
}

TEST(Material, ShadingDefaultsBlockLightAbsorbPhotonsAndAskForNothing)
{
    PlainMaterial material;
    const TracerIntersection record = hitRecord(vec3f(1.0f, 1.0f, 1.0f), 0.5f);
    expectVec(material.getTransmittance(nullptr, record), vec3f(0.0f, 0.0f, 0.0f));
    Material::PhotonFlags flags;
    expectVec(flags.power, vec3f(1.0f, 1.0f, 1.0f));
    EXPECT_FALSE(flags.passedVolume);
    const Material::PhotonDeposit deposit = material.tracePhoton(nullptr, record, &flags, nullptr);
    expectVec(deposit.position, vec3f(9999999.0f, 9999999.0f, 9999999.0f));
    expectVec(deposit.direction, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(material.needsPhotonMap(Caustics));
    EXPECT_FALSE(material.needsPhotonMap(Subsurface));
    EXPECT_FALSE(static_cast<Material&>(material).usePathtracing(record));
    MonteCarloSamplingDomain domain;
    std::vector<MonteCarloSamplingDomain*> domains { &domain };
    material.getSamplingDomains(&domains);
    EXPECT_EQ(domains.size(), 1u);
    EXPECT_DOUBLE_EQ(material.indexOfRefraction(), 1.0);
    EXPECT_FALSE(material.isVolumetric());
    EXPECT_DOUBLE_EQ(material.correctObjectOpacity(0.3), 0.3);
    EXPECT_DOUBLE_EQ(material.subsurfaceRadius(), 1.0);
    EXPECT_DOUBLE_EQ(material.fadeFactor(), 1.0);
    expectVec(material.Material::getSpecificPreviousTransmittance(record), vec3f(1.0f, 1.0f, 1.0f));
}

TEST(Material, PreviousTransmittanceComesFromTheMediumsMaterialWhileTheSwitchIsOn)
{
    PlainMaterial surface;
    PlainMaterial water;
    water.inside = vec3f(0.5f, 0.25f, 1.0f);
    TracerIntersection record = hitRecord(vec3f(1.0f, 1.0f, 1.0f), 0.0f);
    expectVec(surface.getPreviousTransmittance(record), vec3f(1.0f, 1.0f, 1.0f)); // no medium material
    record.medium.setMaterial(&water);
    expectVec(surface.getPreviousTransmittance(record), vec3f(0.5f, 0.25f, 1.0f));
    surface.setUsePreviousTransmittance(false);
    expectVec(surface.getPreviousTransmittance(record), vec3f(1.0f, 1.0f, 1.0f));
}

struct RendererMaterials : testing::Test
{
    RendererMaterials()
    {
        renderer.setObjectName(QStringLiteral("Renderer"));
        // One colour at both ends of the background gradient: every ray that leaves the scene sees it.
        renderer.setProperty("backgroundColor2", QVariant::fromValue(renderer.backgroundColor()));
    }

    MerixRenderer renderer { nullptr };
    RandomEngine engine { 0, 0 };
    vec3f background = rgb(renderer.backgroundColor());
};

TEST_F(RendererMaterials, TracingOnBehindAHitReturnsTheBackgroundScaledByTheFactor)
{
    PlainMaterial material;
    TracerIntersection record = hitRecord(vec3f(1.0f, 1.0f, 1.0f), 0.5f);
    record.nextHints.backgroundScale = 0.5f;
    const vec3f point = record.ray.posAt(2.0f);
    const vec3f full(1.0f, 1.0f, 1.0f);
    ShadedColor seen = material.getTransmittanceColor(point, full, 0.5f, &renderer, record, &engine);
    expectVec(seen.color, background * 0.25f);
    expectVec(seen.transmittance, vec3f(0.0f, 0.0f, 0.0f));

    // The continued ray carries weight × factor: at the contribution limit it ends on black background.
    seen = material.getTransmittanceColor(point, vec3f(0.02f, 0.02f, 0.02f), 0.5f, &renderer, record, &engine);
    expectVec(seen.color, vec3f(0.0f, 0.0f, 0.0f));

    // A transparent background leaves the view behind uncovered, in proportion to the factor.
    renderer.setProperty("transparentBackground", true);
    seen = material.getTransmittanceColor(point, full, 0.5f, &renderer, record, &engine);
    expectVec(seen.transmittance, vec3f(0.5f, 0.5f, 0.5f));
}

TEST_F(RendererMaterials, NothingIsSeenBehindWithoutAHitOrWithANegligibleFactor)
{
    PlainMaterial material;
    renderer.setProperty("transparentBackground", true);
    struct Case
    {
        bool hasHit;
        float factor;
    };
    for (const Case c : { Case { false, 1.0f }, Case { true, 0.000001f }, Case { true, 0.0f }, Case { true, -1.0f } }) {
        SCOPED_TRACE(testing::Message() << c.hasHit << " " << c.factor);
        TracerIntersection record = hitRecord(vec3f(1.0f, 1.0f, 1.0f), 1.0f);
        record.hasHit = c.hasHit;
        const ShadedColor seen = material.getTransmittanceColor(
            record.ray.posAt(2.0f), vec3f(1.0f, 1.0f, 1.0f), c.factor, &renderer, record, &engine);
        // A traced ray would have met the (non-black, transparent) background.
        expectVec(seen.color, vec3f(0.0f, 0.0f, 0.0f));
        expectVec(seen.transmittance, vec3f(0.0f, 0.0f, 0.0f));
    }
}

TEST_F(RendererMaterials, TheRendererOwnsBothMaterialsAndSeesNoMediumThroughTheBackground)
{
    BackgroundMaterial* background = renderer.backgroundMaterial();
    DefaultColorMaterial* defaultColor = renderer.defaultColorMaterial();
    ASSERT_NE(background, nullptr);
    ASSERT_NE(defaultColor, nullptr);
    EXPECT_FALSE(background->usesPreviousTransmittance());
    EXPECT_TRUE(defaultColor->usesPreviousTransmittance());
    // Neither is the renderer's child or in a scene: the renderer alone deletes them.
    EXPECT_EQ(background->parent(), nullptr);
    EXPECT_EQ(background->scene(), nullptr);
    EXPECT_EQ(defaultColor->materialOutputSlot().size(), 0u);
    // Photons that leave the scene or meet a surface without material are absorbed.
    const TracerIntersection record = hitRecord(vec3f(1.0f, 1.0f, 1.0f), 0.5f);
    Material::PhotonFlags flags;
    for (Material* material : { static_cast<Material*>(background), static_cast<Material*>(defaultColor) })
        expectVec(material->tracePhoton(&renderer, record, &flags, &engine).position,
            vec3f(9999999.0f, 9999999.0f, 9999999.0f));
}

TEST(BuiltinMaterials, TheRendererDeletesTheDefaultColourMaterialBeforeTheBackground)
{
    std::vector<std::string> destroyed;
    {
        MerixRenderer renderer(nullptr);
        QObject::connect(
            renderer.backgroundMaterial(), &QObject::destroyed, [&destroyed] { destroyed.push_back("background"); });
        QObject::connect(renderer.defaultColorMaterial(), &QObject::destroyed,
            [&destroyed] { destroyed.push_back("default colour"); });
    }
    EXPECT_EQ(destroyed, (std::vector<std::string> { "default colour", "background" }));
}

TEST_F(RendererMaterials, BothMaterialsLetThroughTheRecordsTransparency)
{
    for (const float t : { 0.0f, 0.5f, 1.0f }) {
        SCOPED_TRACE(t);
        const TracerIntersection record = hitRecord(vec3f(0.2f, 0.4f, 0.6f), t);
        expectVec(renderer.backgroundMaterial()->getTransmittance(&renderer, record), vec3f(t, t, t));
        expectVec(renderer.defaultColorMaterial()->getTransmittance(&renderer, record), vec3f(t, t, t));
    }
}

TEST_F(RendererMaterials, TheBackgroundIsTheRecordsColourPlusTheDither)
{
    PlainMaterial water;
    water.inside = vec3f(0.5f, 0.5f, 0.5f);
    struct Case
    {
        float dither;
        float transparency;
        vec3f color;
        vec3f transmittance;
    };
    for (const Case& c : { Case { 0.0f, 1.0f, vec3f(0.2f, 0.4f, 0.6f), vec3f(1.0f, 1.0f, 1.0f) },
             Case { 0.01f, 0.0f, vec3f(0.21f, 0.41f, 0.61f), vec3f(0.0f, 0.0f, 0.0f) } }) {
        SCOPED_TRACE(c.dither);
        TracerIntersection record = hitRecord(vec3f(0.2f, 0.4f, 0.6f), c.transparency);
        record.hasHit = false;
        // The renderer's background ignores the medium the ray travelled in.
        record.medium.setMaterial(&water);
        engine.setDither(c.dither);
        const ShadedColor shaded = renderer.backgroundMaterial()->getColor(&renderer, record, &engine);
        expectVec(shaded.color, c.color);
        expectVec(shaded.transmittance, c.transmittance);
    }
    // With its switch on, a background material is attenuated by the medium like any other.
    BackgroundMaterial attenuated;
    TracerIntersection record = hitRecord(vec3f(0.2f, 0.4f, 0.6f), 1.0f);
    record.medium.setMaterial(&water);
    engine.setDither(0.0f);
    const ShadedColor shaded = attenuated.getColor(&renderer, record, &engine);
    expectVec(shaded.color, vec3f(0.1f, 0.2f, 0.3f));
    expectVec(shaded.transmittance, vec3f(0.5f, 0.5f, 0.5f));
}

TEST_F(RendererMaterials, TheDefaultColourCoversItsOpacityOverWhatLiesBehind)
{
    const vec3f line(0.8f, 0.4f, 0.2f);
    PlainMaterial water;
    water.inside = vec3f(0.5f, 0.5f, 0.5f);
    struct Case
    {
        float transparency;
        bool inWater;
        vec3f color;
    };
    const vec3f none(0.0f, 0.0f, 0.0f);
    for (const Case& c : {
             // An opaque line (alpha 255) shows its own colour and traces nothing behind it.
             Case { 0.0f, false, line },
             // A clear line (alpha 0) contributes nothing of its own: the background shows through.
             Case { 1.0f, false, background },
             // Half and half, all of it seen through water that halves the light.
             Case { 0.5f, true, (line * 0.5f + background * 0.5f) * 0.5f },
         }) {
        SCOPED_TRACE(c.transparency);
        TracerIntersection record = hitRecord(line, c.transparency);
        if (c.inWater)
            record.medium.setMaterial(&water);
        const ShadedColor shaded = renderer.defaultColorMaterial()->getColor(&renderer, record, &engine);
        expectVec(shaded.color, c.color);
        // The background here is opaque, so nothing of the view stays uncovered.
        expectVec(shaded.transmittance, none);
    }
}

TEST_F(RendererMaterials, AQueryWithoutGeometryEndsOnTheBackgroundOrOnBlackBelowTheContributionLimit)
{
    TracerHints hints;
    hints.maxDistance = 50.0f;
    hints.backgroundScale = 0.5f;
    const Ray ray(vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f));
    TracerIntersection record = renderer.getIntersection(ray, hints);
    EXPECT_EQ(record.material, renderer.backgroundMaterial());
    EXPECT_FALSE(record.hasHit);
    expectVec(record.color, background * 0.5f);
    EXPECT_EQ(record.nextHints.depth, 1);

    hints.weight = vec3f(0.01f, 0.005f, 0.0f); // the largest component equals minContribution
    record = renderer.getIntersection(ray, hints);
    EXPECT_EQ(record.material, renderer.backgroundMaterial());
    expectVec(record.color, vec3f(0.0f, 0.0f, 0.0f));
}

TEST_F(RendererMaterials, SampledColoursAreLimitedAndPathTracedHitsAveraged)
{
    PlainMaterial material;
    material.color = vec3f(1.0f, 6.0f, 2.0f);
    TracerIntersection record = hitRecord(vec3f(1.0f, 1.0f, 1.0f), 0.0f);
    ShadedColor shaded = renderer.sampleIntersectionColor(&material, record, &engine);
    expectVec(shaded.color, vec3f(0.5f, 3.0f, 1.0f));
    expectVec(shaded.transmittance, vec3f(0.25f, 0.5f, 1.0f));
    EXPECT_EQ(material.calls, 1);

    struct Case
    {
        vec3f weight;
        bool alreadySample;
        int calls;
        bool sample;
    };
    material.pathTracing = true;
    // 10 samples per fragment × the largest weight component, truncated; one or none means a single call.
    for (const Case& c : { Case { vec3f(0.1f, 0.55f, 0.2f), false, 5, true },
             Case { vec3f(0.15f, 0.1f, 0.0f), false, 1, false }, Case { vec3f(1.0f, 1.0f, 1.0f), true, 1, true } }) {
        SCOPED_TRACE(c.calls);
        material.calls = 0;
        record.nextHints.weight = c.weight;
        record.nextHints.isPathTracingSample = c.alreadySample;
        shaded = renderer.sampleIntersectionColor(&material, record, &engine);
        EXPECT_EQ(material.calls, c.calls);
        EXPECT_EQ(material.sawSample, c.sample);
        // Every sample is limited before the mean is taken; transmittances are averaged as they are.
        expectVec(shaded.color, vec3f(0.5f, 3.0f, 1.0f));
        expectVec(shaded.transmittance, vec3f(0.25f, 0.5f, 1.0f));
    }
}
