// The photon maps in a real scene: what a generation keeps, drops and refuses, the Morton order of the photon
// set and its tree, the photon budget, and the gathering around a point.

#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/omp_wrappers.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/tracer_records.h"
#include "core/rendering/volumetric_material.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_scene.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/utility/file_path.h"
#include "rendering/photon_test_support.h"
#include "solvers/test_particle_solver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::PhotonMap;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace {

const QString kBudgetWarning = QStringLiteral(
    "The photon spacing was increased automatically because the photon count exceeded the user-specified maximum. "
    "Consider increasing the photon spacing or the maximum photon count.");

/// A lit floor slab with a liquid above it: the light shines straight down and emits photons over the liquid's
/// footprint. The liquid's material decides which map receives photons.
struct PhotonScene : Merix::Test::LitFloorScene
{
    PhotonScene()
        : LitFloorScene(0.05)
    { }
    /// A liquid of one particle layer over [lo, hi] in x and y at height z, with `material`.
    ParticleSolver* addLiquid(Material* material, float lo = -0.5f, float hi = 0.5f, float z = 0.5f)
    {
        auto* liquid = make<ParticleSolver>("Merix Solver", "Liquid");
        EXPECT_NE(liquid, nullptr);
        std::vector<vec3f> positions;
        const float step = (hi - lo) / 4.0f;
        for (int i = 0; i <= 4; ++i)
            for (int j = 0; j <= 4; ++j)
                positions.emplace_back(lo + step * i, lo + step * j, z);
        liquid->addParticles(Merix::Test::particleBatch(positions), false);
        if (material)
            ConnectionSlotInterface::connect(&liquid->materialInputSlot(), &material->materialOutputSlot());
        return liquid;
    }
    void render() { renderer->renderCurrentFrame(0, { camera }, nullptr, {}); }
    PhotonMap& caustics() const { return renderer->photonMap(Renderer::Caustics); }
    PhotonMap& subsurface() const { return renderer->photonMap(Renderer::Subsurface); }
    /// A surface material that scatters under its surface, so that its liquid receives subsurface photons.
    SurfaceMaterial* scatteringMaterial()
    {
        auto* material = make<SurfaceMaterial>("Surface material", "Scattering");
        material->setProperty("subsurfaceWeight", 0.5);
        // The map's spacing: the least of this radius and 1.5 particle spacings.
        material->setProperty("subsurfaceRadius", 0.02);
        return material;
    }
};

/// Marks every photon as having passed a volume and leaves it where it first met this surface.
class FirstHitMaterial : public SurfaceMaterial
{
public:
    FirstHitMaterial()
        : SurfaceMaterial(nullptr)
    { }
    PhotonDeposit tracePhoton(Renderer::MerixRenderer*, const Renderer::TracerIntersection& intersection,
        PhotonFlags* flags, Renderer::RandomEngine*) override
    {
        flags->passedVolume = true;
        PhotonDeposit deposit;
        deposit.position = intersection.ray.origin() + intersection.ray.direction() * intersection.hit.m_Distance;
        deposit.direction = intersection.ray.direction();
        return deposit;
    }
};

/// A light whose photon area is not a number of square metres.
class UnboundedLight : public Light
{
public:
    bool enablePhotonMapping() const override { return true; }
    float computePhotonArea(float, const std::vector<const ParticleTree*>&, const AABB&, const AABB&) override
    {
        return std::numeric_limits<float>::infinity();
    }
};

Light::Photon photonRay(const vec3f& origin, const vec3f& direction, const vec3f& power = vec3f(1, 1, 1))
{
    return Light::Photon { origin, direction, power };
}

std::vector<vec3f> columnCopy(const PhotonMap& map, const char* name)
{
    const auto* column = map.m_photons.getTypedBuffer<vec3f>(name);
    return std::vector<vec3f>(column->typedData(), column->typedData() + map.numPhotons());
}

} // namespace

TEST(PhotonMap, ANewMapHoldsItsThreeColumnsAndTheDefaultsAndGathersNothing)
{
    PhotonMap map;
    for (const char* name : { "Position", "PhotonData", "PhotonNormals" }) {
        SCOPED_TRACE(name);
        const auto* column = map.m_photons.getTypedBuffer<vec3f>(name, true);
        ASSERT_NE(column, nullptr);
        EXPECT_TRUE(column->isEnabled());
    }
    EXPECT_EQ(map.numPhotons(), 0u);
    EXPECT_EQ(map.m_photonsPerCell, 32);
    EXPECT_DOUBLE_EQ(map.m_photonSpacing, 0.005);
    EXPECT_FALSE(map.m_enabled);
    EXPECT_FALSE(map.m_hasPhotons);
    EXPECT_FALSE(map.usable());
    EXPECT_EQ(map.m_tree.m_nodes.size(), 2047u);
    EXPECT_EQ(map.m_tree.m_container.m_leafSize, 4u);
    int calls = 0;
    map.forEachPhoton(vec3f(0, 0, 0), [&](const vec3f&, const vec3f&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(PhotonScene, TheRenderersPhotonSettingsAreTheCausticMapsOwn)
{
    // Written through the property system, read back from the map before any frame is rendered.
    renderer->setProperty("photonsPerCell", 12);
    renderer->setProperty("photonSpacing", 0.02);
    renderer->setProperty("enablePhotonMapping", true);
    EXPECT_EQ(caustics().m_photonsPerCell, 12);
    EXPECT_DOUBLE_EQ(caustics().m_photonSpacing, 0.02);
    EXPECT_TRUE(caustics().m_enabled);
    caustics().m_photonsPerCell = 7;
    EXPECT_EQ(renderer->property("photonsPerCell").toInt(), 7);
    // The subsurface map keeps its defaults: none of its settings is a property.
    EXPECT_EQ(subsurface().m_photonsPerCell, PhotonMap::kDefaultPhotonsPerCell);
    EXPECT_DOUBLE_EQ(subsurface().m_photonSpacing, PhotonMap::kDefaultPhotonSpacing);
    EXPECT_FALSE(subsurface().m_enabled);
}

TEST_F(PhotonScene, MapsStayEmptyWithoutAnEmittingLightOrAReceivingLiquid)
{
    // Photon mapping on everywhere, but the liquid's surface material needs neither map.
    renderer->setProperty("enablePhotonMapping", true);
    addLiquid(make<SurfaceMaterial>("Surface material", "Plain"));
    MessageCapture capture;
    render();
    for (PhotonMap* map : { &caustics(), &subsurface() }) {
        EXPECT_FALSE(map->m_hasPhotons);
        EXPECT_EQ(map->numPhotons(), 0u);
    }
    EXPECT_TRUE(caustics().m_enabled);
    EXPECT_FALSE(subsurface().m_enabled);

    // A liquid that needs the caustic map, but the only light emits no photons.
    auto* water = make<VolumetricMaterial>("Volumetric material", "Water");
    addLiquid(water, 1.0f, 2.0f);
    sun->setEnablePhotonMapping(false);
    render();
    EXPECT_FALSE(caustics().m_hasPhotons);
    EXPECT_EQ(caustics().numPhotons(), 0u);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());

    // Photon mapping off in the renderer: the caustic map is neither built nor usable.
    sun->setEnablePhotonMapping(true);
    renderer->setProperty("enablePhotonMapping", false);
    render();
    EXPECT_FALSE(caustics().m_enabled);
    EXPECT_FALSE(caustics().usable());
}

TEST_F(PhotonScene, TheCausticMapKeepsOnlyPhotonsThatPassedAVolumeAndRestElsewhere)
{
    // Floor at z = 0; a glass block with the volumetric material over x = 1.5; a solid whose material marks
    // photons as passed but leaves them at their first hit over x = -1.5.
    SphRigid* glass = addCuboid("Glass", vec3d(1.5, 0.0, 0.5), vec3d(0.5, 0.5, 0.5));
    connectMaterial(glass, make<VolumetricMaterial>("Volumetric material", "Water"));
    SphRigid* marker = addCuboid("Marker", vec3d(-1.5, 0.0, 0.5), vec3d(0.5, 0.5, 0.5));
    FirstHitMaterial firstHit;
    connectMaterial(marker, &firstHit);
    render();
    const float top = renderer->triangleScene().getRootAABB().max()[2];
    ASSERT_NEAR(top, 0.75f, 1e-4f);

    std::vector<Light::Photon> rays;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
            rays.push_back(photonRay(vec3f(1.5f + 0.05f * i, 0.05f * j, 2.0f), vec3f(0, 0, -1), vec3f(1, 0.5f, 0.25f)));
    const std::size_t throughGlass = rays.size();
    rays.push_back(photonRay(vec3f(0.0f, 1.0f, 2.0f), vec3f(0, 0, -1))); // straight onto the floor
    rays.push_back(photonRay(vec3f(0.0f, 0.0f, 2.0f), vec3f(0, 0, 1))); // into the sky
    rays.push_back(photonRay(vec3f(-1.5f, 0.0f, 2.0f), vec3f(0, 0, -1))); // onto the marking solid
    const std::size_t onFloor = throughGlass;
    const std::size_t toSky = throughGlass + 1;
    const std::size_t onMarker = throughGlass + 2;

    PhotonMap caustic;
    Renderer::tracePhotonRays(*renderer, caustic, Renderer::Caustics, rays);
    ASSERT_EQ(caustic.numPhotons(), rays.size());
    std::size_t stored = 0;
    for (std::size_t i = 0; i < throughGlass; ++i) {
        SCOPED_TRACE(i);
        const vec3f p = caustic.m_positions[i];
        if (!PhotonMap::holdsDeposit(p))
            continue; // reflected back out of the block into the sky
        ++stored;
        // Head-on through parallel faces: straight down onto the floor below the block.
        EXPECT_NEAR(p[2], 0.0f, 1e-4f);
        EXPECT_NEAR(p[0], rays[i].position[0], 1e-3f);
        EXPECT_NEAR(p[1], rays[i].position[1], 1e-3f);
        EXPECT_NEAR(caustic.m_directions[i].length(), 1.0f, 1e-5f);
        EXPECT_NEAR(caustic.m_directions[i][2], -1.0f, 1e-4f);
        // The block's colour absorbs; no channel gains.
        for (int k = 0; k < 3; ++k) {
            EXPECT_GT(caustic.m_powers[i][k], 0.0f);
            EXPECT_LE(caustic.m_powers[i][k], rays[i].power[k]);
        }
    }
    EXPECT_GE(stored, throughGlass - 2);
    for (std::size_t i : { onFloor, toSky, onMarker })
        EXPECT_FALSE(PhotonMap::holdsDeposit(caustic.m_positions[i])) << i;

    // The subsurface map keeps every rest, also at the first hit.
    PhotonMap scattered;
    Renderer::tracePhotonRays(*renderer, scattered, Renderer::Subsurface, rays);
    EXPECT_EQ(scattered.m_positions[onFloor], vec3f(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(scattered.m_directions[onFloor], vec3f(0, 0, -1));
    EXPECT_EQ(scattered.m_powers[onFloor], vec3f(1, 1, 1));
    EXPECT_FALSE(PhotonMap::holdsDeposit(scattered.m_positions[toSky]));
    EXPECT_NEAR(scattered.m_positions[onMarker][2], top, 1e-4f);
}

TEST_F(PhotonScene, StoredPhotonsComeFirstInMortonOrderWithTheLostOnesBehindOutsideTheTree)
{
    // A floor smaller than the liquid's footprint: photons beside it are lost.
    floor->setProperty("scale", QVariant::fromValue(vec3d(0.6, 0.6, 0.1)));
    addLiquid(scatteringMaterial());
    render();
    PhotonMap& map = subsurface();
    ASSERT_TRUE(map.m_hasPhotons);
    EXPECT_TRUE(map.m_enabled);
    const std::uint32_t stored = map.numStoredPhotons();
    ASSERT_GT(stored, 20u);
    ASSERT_GT(map.numPhotons(), stored + 20u);
    EXPECT_EQ(map.m_tree.root()->numElements(), stored);
    EXPECT_EQ(map.m_tree.m_container.m_leafSize, PhotonMap::kTreeLeafSize);
    EXPECT_GE(map.m_tree.m_nodeChunkSize, 0);

    GenericGridDomain<float> domain {};
    domain.m_cellSize = static_cast<float>(map.m_cellSize);
    domain.m_invCellSize = static_cast<float>(1.0 / map.m_cellSize);
    domain.m_origin = map.m_gridOrigin;
    std::uint64_t previous = 0;
    for (std::uint32_t i = 0; i < stored; ++i) {
        const vec3f p = map.m_positions[i];
        ASSERT_TRUE(PhotonMap::holdsDeposit(p)) << i;
        const std::uint64_t key = ParticleBVHFactory::mortonKey(domain, p);
        ASSERT_GE(key, previous) << i;
        if (i > 0 && key == previous) {
            const vec3f q = map.m_positions[i - 1];
            const bool ordered = q[0] < p[0] || (q[0] == p[0] && (q[1] < p[1] || (q[1] == p[1] && q[2] <= p[2])));
            EXPECT_TRUE(ordered) << i;
        }
        previous = key;
        // Every rest lies on the floor or on the liquid's surface.
        EXPECT_TRUE(std::fabs(p[2]) < 1e-4f || std::fabs(p[2] - 0.5f) < 0.1f) << p[2];
    }
    for (std::size_t i = stored; i < map.numPhotons(); ++i)
        ASSERT_FALSE(PhotonMap::holdsDeposit(map.m_positions[i])) << i;
    // The tree's leaves cover the stored photons only.
    EXPECT_TRUE(map.m_tree.root()->m_aabb.isValid());
    EXPECT_LT(map.m_tree.root()->m_aabb.max()[0], 1000.0f);
}

TEST_F(PhotonScene, OneThreadGivesTheSameMapTwice)
{
    addLiquid(scatteringMaterial());
    const int threads = OMP::get_max_threads();
    OMP::set_num_threads(1);
    render();
    const std::vector<vec3f> positions = columnCopy(subsurface(), "Position");
    const std::vector<vec3f> powers = columnCopy(subsurface(), "PhotonData");
    const std::vector<vec3f> directions = columnCopy(subsurface(), "PhotonNormals");
    const std::uint32_t stored = subsurface().numStoredPhotons();
    render();
    OMP::set_num_threads(threads);
    ASSERT_GT(stored, 0u);
    EXPECT_EQ(subsurface().numStoredPhotons(), stored);
    ASSERT_EQ(subsurface().numPhotons(), positions.size());
    EXPECT_EQ(std::memcmp(positions.data(), subsurface().m_positions.data(), positions.size() * sizeof(vec3f)), 0);
    EXPECT_EQ(std::memcmp(powers.data(), subsurface().m_powers.data(), powers.size() * sizeof(vec3f)), 0);
    EXPECT_EQ(std::memcmp(directions.data(), subsurface().m_directions.data(), directions.size() * sizeof(vec3f)), 0);
}

TEST_F(PhotonScene, GatheringSumsTheKernelWeightedPowerOfEveryPhotonWithinTheSupport)
{
    addLiquid(scatteringMaterial());
    render();
    const PhotonMap& map = subsurface();
    ASSERT_GT(map.numStoredPhotons(), 20u);
    ASSERT_NE(map.m_kernel, nullptr);
    const double support = 2.0 * map.m_cellSize;
    EXPECT_NEAR(map.m_kernel->supportRadius(), support, 1e-9 * support);
    EXPECT_EQ(map.m_kernel->dimension(), 2);
    // The area normalisation times the photon's share of the emission area.
    const double k = 40.0 / (7.0 * M_PI) / (support * support) * map.m_effectiveSpacing * map.m_effectiveSpacing;
    const auto spline
        = [](double q) { return q < 0.5 ? 6.0 * (q * q * q - q * q) + 1.0 : 2.0 * std::pow(1.0 - q, 3.0); };

    for (const vec3f& point : { vec3f(0, 0, 0), vec3f(0.2f, -0.1f, 0.0f), vec3f(0.29f, 0.29f, 0.0f), vec3f(5, 5, 5) }) {
        SCOPED_TRACE(testing::Message() << point[0] << ", " << point[1] << ", " << point[2]);
        vec3f expected(0, 0, 0);
        int inside = 0;
        for (std::uint32_t i = 0; i < map.numStoredPhotons(); ++i) {
            const double d = (map.m_positions[i] - point).length();
            if (d >= support)
                continue;
            ++inside;
            expected += map.m_powers[i] * static_cast<float>(k * spline(d / support));
        }
        vec3f gathered(0, 0, 0);
        int calls = 0;
        map.forEachPhoton(point, [&](const vec3f& power, const vec3f& direction) {
            gathered += power;
            EXPECT_NEAR(direction.length(), 1.0f, 1e-5f);
            ++calls;
        });
        EXPECT_EQ(calls, inside);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(gathered[c], expected[c], 1e-4f * std::max(1.0f, expected[c]));
    }
}

TEST_F(PhotonScene, TheIrradianceGatheredOverTheFloorAddsUpToTheFluxOfItsPhotons)
{
    // Each photon carries the light of its spacing's square, and the gathering spreads it over the floor with a
    // kernel of unit area: the irradiance summed over the floor is the photons' power times the squared spacing,
    // whatever the spacing. Before, every photon carried the light's whole power and a floor lit by a light of
    // intensity 1 gathered about 1 / spacing².
    SurfaceMaterial* material = scatteringMaterial();
    addLiquid(material);
    for (const double spacing : { 0.04, 0.02 }) {
        SCOPED_TRACE(spacing);
        // The subsurface map's spacing follows the material's radius.
        material->setProperty("subsurfaceRadius", spacing);
        render();
        const PhotonMap& map = subsurface();
        ASSERT_GT(map.numStoredPhotons(), 100u);
        const auto s = static_cast<float>(map.m_effectiveSpacing);
        double flux = 0.0;
        float reach = 0.0f;
        for (std::uint32_t i = 0; i < map.numStoredPhotons(); ++i) {
            const vec3f p = map.m_positions[i];
            if (std::fabs(p[2]) > 1e-4f)
                continue;
            flux += static_cast<double>(map.m_powers[i][0]) * s * s;
            reach = std::max({ reach, std::fabs(p[0]), std::fabs(p[1]) });
        }
        ASSERT_GT(flux, 0.0);
        const auto support = static_cast<float>(map.m_kernel->supportRadius());
        const float half = reach + support;
        const float step = s;
        double gathered = 0.0;
        for (float x = -half; x <= half; x += step)
            for (float y = -half; y <= half; y += step)
                map.forEachPhoton(vec3f(x, y, 0.0f),
                    [&](const vec3f& power, const vec3f&) { gathered += static_cast<double>(power[0]) * step * step; });
        EXPECT_NEAR(gathered, flux, 0.02 * flux);
    }
}

TEST_F(PhotonScene, ABudgetBelowTheEstimateWidensTheSpacingWithOneWarning)
{
    addLiquid(scatteringMaterial());
    renderer->setProperty("maxNumPhotons", 200);
    MessageCapture capture;
    render();
    const std::vector<QString> warnings = capture.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], kBudgetWarning);
    const PhotonMap& map = subsurface();
    ASSERT_TRUE(map.m_hasPhotons);
    const double area = static_cast<double>(sun->tiles().size()) * sun->tileSize() * sun->tileSize();
    EXPECT_NEAR(map.m_effectiveSpacing, std::sqrt(area / 200.0), 1e-5);
    EXPECT_NEAR(map.m_cellSize, std::sqrt(32.0) * map.m_effectiveSpacing, 1e-9);
    // One photon per spacing cell of each tile: about the budget.
    EXPECT_GT(map.numPhotons(), 150u);
    EXPECT_LT(map.numPhotons(), 300u);

    // A second generation warns again, once.
    render();
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 2u);
}

TEST_F(PhotonScene, SettingsWithoutAMeaningfulPhotonCountLeaveTheMapEmptyWithOneWarning)
{
    renderer->setProperty("enablePhotonMapping", true);
    addLiquid(make<VolumetricMaterial>("Volumetric material", "Water"));
    struct Case
    {
        const char* property;
        QVariant value;
    };
    const Case cases[] = {
        { "maxNumPhotons", 0 },
        { "maxNumPhotons", -5 },
        { "photonSpacing", 0.0 },
        { "photonSpacing", -0.1 },
        { "photonSpacing", std::numeric_limits<double>::quiet_NaN() },
        { "photonSpacing", std::numeric_limits<double>::infinity() },
        { "photonsPerCell", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << " = " << c.value.toString().toStdString());
        // A good generation first, so that an empty map is the fault's doing.
        renderer->setProperty("maxNumPhotons", 50000000);
        renderer->setProperty("photonSpacing", 0.05);
        renderer->setProperty("photonsPerCell", 32);
        render();
        ASSERT_TRUE(caustics().m_hasPhotons);
        ASSERT_GT(caustics().numPhotons(), 0u);

        renderer->setProperty(c.property, c.value);
        MessageCapture capture;
        render();
        EXPECT_FALSE(caustics().m_hasPhotons);
        EXPECT_EQ(caustics().numPhotons(), 0u);
        EXPECT_EQ(caustics().numStoredPhotons(), 0u);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    }
}

TEST_F(PhotonScene, AnInfinitePhotonAreaLeavesTheMapEmptyWithOneWarning)
{
    renderer->setProperty("enablePhotonMapping", true);
    addLiquid(make<VolumetricMaterial>("Volumetric material", "Water"));
    sun->setEnablePhotonMapping(false);
    UnboundedLight unbounded;
    scene->addNodeToMap(&unbounded, 0);
    MessageCapture capture;
    render();
    scene->removeNodeFromMap(unbounded.uniqueID());
    EXPECT_FALSE(caustics().m_hasPhotons);
    EXPECT_EQ(caustics().numPhotons(), 0u);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
}

TEST_F(PhotonScene, AWaterBlockLitStraightDownFocusesCausticsOntoTheFloorBelowIt)
{
    renderer->setProperty("enablePhotonMapping", true);
    renderer->setProperty("photonSpacing", 0.01);
    auto* water = make<VolumetricMaterial>("Volumetric material", "Water");
    // A block of 16 × 16 × 5 particles (spacing 0.02) resting on the floor.
    auto* liquid = make<ParticleSolver>("Merix Solver", "Block");
    ASSERT_NE(liquid, nullptr);
    const float s = static_cast<float>(liquid->spacing());
    std::vector<vec3f> positions;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 5; ++k)
                positions.emplace_back((i - 7.5f) * s, (j - 7.5f) * s, (k + 0.5f) * s);
    liquid->addParticles(Merix::Test::particleBatch(positions), false);
    connectMaterial(liquid, water);
    render();

    const PhotonMap& map = caustics();
    ASSERT_TRUE(map.m_enabled);
    ASSERT_TRUE(map.m_hasPhotons);
    EXPECT_TRUE(map.usable());
    const std::uint32_t stored = map.numStoredPhotons();
    // Most photons enter the water, pass it and land on the floor; reflected ones leave into the sky.
    EXPECT_GT(stored, map.numPhotons() / 4);
    // Within a few spacings of the footprint; the few that leave the water low through a side wall at a grazing
    // angle after reflections inside land further out.
    const float reach = 8.0f * s + 3.0f * static_cast<float>(map.m_effectiveSpacing) + 2.5f * s;
    std::uint32_t outside = 0;
    for (std::uint32_t i = 0; i < stored; ++i) {
        SCOPED_TRACE(i);
        const vec3f p = map.m_positions[i];
        ASSERT_NEAR(p[2], 0.0f, 1e-4f);
        if (std::fabs(p[0]) > reach || std::fabs(p[1]) > reach)
            ++outside;
        EXPECT_NEAR(map.m_directions[i].length(), 1.0f, 1e-5f);
        EXPECT_LT(map.m_directions[i][2], 0.0f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_GT(map.m_powers[i][k], 0.0f);
            EXPECT_LE(map.m_powers[i][k], 1.0f);
        }
    }
    EXPECT_LE(outside, stored / 100) << outside << " of " << stored;
    // The floor right below the block gathers caustic light; far beside it nothing.
    vec3f below(0, 0, 0);
    map.forEachPhoton(vec3f(0, 0, 0), [&below](const vec3f& power, const vec3f&) { below += power; });
    EXPECT_GT(below[0], 0.0f);
    int beside = 0;
    map.forEachPhoton(vec3f(1.5f, 1.5f, 0.0f), [&beside](const vec3f&, const vec3f&) { ++beside; });
    EXPECT_EQ(beside, 0);

    // Without the water's material the liquid receives nothing: the map stays empty.
    ConnectionSlotInterface::disconnect(&liquid->materialInputSlot(), &water->materialOutputSlot());
    render();
    EXPECT_FALSE(caustics().m_hasPhotons);
    EXPECT_EQ(caustics().numPhotons(), 0u);
}
