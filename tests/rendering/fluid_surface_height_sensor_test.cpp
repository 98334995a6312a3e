// The height sensor on a liquid the renderer draws: both run their surface pass on the same particle tree and
// write the same columns and node words, so each must rebuild what it reads, and the renderer must not take away
// the columns while the sensor still measures with them.

#include "core/sensors/height_sensor.h"
#include "core/sensors/map_sampling_extensions.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "fluid_surface_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Merix::Test::FluidSurface {
namespace {

constexpr float kSpacing = kLatticeSpacing;
constexpr float kDepth = 0.1f;
constexpr float kHalfWidth = 0.1f;

/// A still slab kDepth deep standing on z = 0, particle centres half a spacing inside its faces.
std::vector<vec3f> slab()
{
    std::vector<vec3f> points;
    const int n = static_cast<int>(std::lround(2.0f * kHalfWidth / kSpacing));
    const int layers = static_cast<int>(std::lround(kDepth / kSpacing));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < layers; ++k)
                points.emplace_back(-kHalfWidth + (static_cast<float>(i) + 0.5f) * kSpacing,
                    -kHalfWidth + (static_cast<float>(j) + 0.5f) * kSpacing, (static_cast<float>(k) + 0.5f) * kSpacing);
    return points;
}

struct HeightSensorOnRenderedLiquid : FluidSurfaceScene
{
    HeightSensorOnRenderedLiquid()
    {
        liquid = addLiquid("Liquid", kSpacing, slab());
        plate = make<Core::SphRigid>("Plane", "Plate");
        plate->setProperty("scale", QVariant::fromValue(Math::vec3d(0.4, 0.4, 0.4)));
        sensor = make<Core::HeightSensor>("Height sensor", "Height");
        Core::ConnectionSlotInterface::connect(&sensor->particlesInputSlot(), &liquid->particlesOutputSlot());
        Core::ConnectionSlotInterface::connect(&sensor->rigidInputSlot(), &plate->triangleMeshOutputSlot());
        sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::OneSided);
    }

    /// "CurrentHeight" of every sample of the plate.
    std::vector<float> heights() const
    {
        std::vector<float> values;
        plate->forEachColliderCell([&values](Core::RigidParticleSubsampling* cell) {
            if (auto* record = cell->findComponent<Core::HeightMapSamplingExtension>())
                for (std::size_t i = 0; i < cell->particleSet().numItems(); ++i)
                    values.push_back(record->m_currentHeight.data()[i]);
        });
        return values;
    }

    Core::ParticleSolver* liquid = nullptr;
    Core::SphRigid* plate = nullptr;
    Core::HeightSensor* sensor = nullptr;
};

TEST_F(HeightSensorOnRenderedLiquid, MeasuresTheSlabsDepthAlsoAfterARenderOfTheSameTrees)
{
    sensor->updateAtCurrentTime();
    const std::vector<float> before = heights();
    std::size_t covered = 0;
    for (float h : before) {
        if (!std::isfinite(h))
            continue;
        ++covered;
        EXPECT_NEAR(h, kDepth, kSpacing);
    }
    // The slab's footprint, in samples of the plate (half the liquid's spacing apart).
    EXPECT_GT(covered, 100u);

    // The renderer's pass rewrites the culling, the weights and the node words of the liquid's tree.
    build();
    sensor->updateAtCurrentTime();
    EXPECT_EQ(heights(), before);
}

TEST_F(HeightSensorOnRenderedLiquid, TheRendererKeepsTheColumnsWhileTheSensorMeasures)
{
    build();
    sensor->updateAtCurrentTime();
    renderer->cleanupFluidBuffers();
    EXPECT_NE(column<float>(liquid, "squaredParticleRadiusBuffer"), nullptr);
    EXPECT_NE(column<float>(liquid, "rendererVolumeScale"), nullptr);

    // Once the sensor is gone, the renderer's clean-up takes them.
    ASSERT_TRUE(scene->deleteObject(sensor, false));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    sensor = nullptr;
    build();
    renderer->cleanupFluidBuffers();
    EXPECT_EQ(column<float>(liquid, "squaredParticleRadiusBuffer"), nullptr);
    EXPECT_EQ(column<float>(liquid, "rendererVolumeScale"), nullptr);
}

} // namespace
} // namespace Merix::Test::FluidSurface
