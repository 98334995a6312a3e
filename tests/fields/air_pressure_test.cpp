// The air pressure: its Poly6 gradient at free surfaces and in the bulk, its region, the solid contribution, the
// distance mode and its display settings.

#include "common/message_capture.h"
#include "core/fields/air_pressure.h"
#include "core/solids/rigid.h"
#include "core/utility/math/sph_kernel.h"
#include "fields/field_scene_support.h"
#include "solvers/merix_forces_support.h"

#include <gmock/gmock.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace AirPressureTest {
namespace {

using Merix::Core::AirPressure;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ForceLiquid;
using Merix::Test::NeighborPoolScope;
using ForceType = AirPressure::ForceType;
using Shape = AirPressure::Shape;

constexpr double kPi = 3.14159265358979323846;

/// Σ g(|d|) d over the offsets d = x_i − x_j, with the Poly6 gradient weight g(r) = −6 K q (1 − q²)² / r of support
/// R = f h in three dimensions, K = 315 / (64 π) / (f³ R); in double.
vec3d poly6Sum(const std::vector<vec3d>& offsets, double h, double f, const std::vector<double>& weights = {})
{
    const double R = f * h;
    const double K = 315.0 / (64.0 * kPi) / (f * f * f * R);
    vec3d sum(0.0, 0.0, 0.0);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const double r = offsets[k].length();
        const double q = r / R;
        if (q >= 1.0 || r <= 1e-6)
            continue;
        const double g = -6.0 * K * q * (1.0 - q * q) * (1.0 - q * q) / r;
        sum = sum + offsets[k] * (g * (weights.empty() ? 1.0 : weights[k]));
    }
    return sum;
}

TEST(Poly6Kernel, GradientWeightAndDimensions)
{
    // Spacing 0.1, support factor 2, three dimensions: R = 0.2.
    const Merix::Core::Kernel::Poly6Kernel kernel(0.1, 2.0, 3);
    for (const double r : { 0.0, 5e-7, 0.03, 0.1, 0.17, 0.2, 0.3 }) {
        const vec3d expected = poly6Sum({ vec3d(r, 0.0, 0.0) }, 0.1, 2.0);
        const Merix::Math::vec3s lanes
            = kernel.radiusAgnosticGradient(Merix::Math::vec3s(Merix::Math::simd_float4(static_cast<float>(r)),
                Merix::Math::simd_float4(0.0f), Merix::Math::simd_float4(0.0f)));
        EXPECT_NEAR(lanes[0].lane(0), expected[0], 1e-5 * std::abs(expected[0]) + 1e-9) << r;
    }
    const Merix::Core::Kernel::Poly6Kernel plane(0.1, 2.0, 2);
    EXPECT_NEAR(plane.radiusAgnosticGradientCoefficient(), 4.0 / kPi / (4.0 * 0.2), 1e-6);

    Merix::Test::MessageCapture capture;
    try {
        const Merix::Core::Kernel::Poly6Kernel line(0.1, 2.0, 1);
        FAIL() << "one dimension was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "1D Poly6 kernel is not implemented!");
    }
    EXPECT_TRUE(capture.messages().empty()) << "refused without a log";
    for (const std::int64_t dimension : { 0, 4 }) {
        EXPECT_THROW(Merix::Core::Kernel::Poly6Kernel(0.1, 2.0, dimension), std::domain_error) << dimension;
        EXPECT_TRUE(
            capture.contains(QtCriticalMsg, QStringLiteral("Dimension is not supported by RadiusAgnosticKernel!")));
    }
}

/// Particle 0 of a main liquid (spacing 0.1, cubic spline: support 0.2; rest density 1000) at the origin with the
/// lattice neighbours given, and an air pressure around it.
struct PressureSetup
{
    /// Neighbours at lattice points (i, j, k) · 0.1 with |i|, |j|, |k| ≤ 1 and k ≤ `top`, without the centre.
    explicit PressureSetup(int top)
    {
        std::vector<vec3f> positions { vec3f(0.0f, 0.0f, 0.0f) };
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                for (int k = -1; k <= top; ++k)
                    if (i != 0 || j != 0 || k != 0)
                        positions.push_back(vec3f(0.1f * i, 0.1f * j, 0.1f * k));
        liquid.place(positions);
        for (std::size_t j = 1; j < positions.size(); ++j) {
            liquid.linkOwn(0, j);
            offsets.push_back(vec3d(0.0, 0.0, 0.0) - Merix::Math::cast<double>(positions[j]));
        }
    }
    vec3f accelerationOf(unsigned i)
    {
        liquid.finalizeLists();
        const auto data = field.prepareParticleAccelerationAccess(&liquid);
        return field.particleAcceleration(i, data.get());
    }

    NeighborPoolScope pool;
    ForceLiquid liquid;
    AirPressure field;
    std::vector<vec3d> offsets;
};

TEST(AirPressureGradient, VanishesInsideASymmetricNeighbourhood)
{
    PressureSetup setup(1);
    const vec3f a = setup.accelerationOf(0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(a[k], 0.0f, 1e-2f) << k;
}

TEST(AirPressureGradient, PushesAFlatSurfaceInwardsOrOutwards)
{
    PressureSetup setup(0);
    const vec3f air = setup.accelerationOf(0);
    // The four-lane sum equals the scalar sum within float rounding: +2p/ρ0 · G, G pointing into the liquid.
    const vec3d expected = poly6Sum(setup.offsets, 0.1, 2.0) * (2.0 * 101325.0 / 1000.0);
    ASSERT_LT(expected[2], 0.0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(air[k], expected[k], 1e-4 * std::abs(expected[2])) << k;

    setup.field.setForceType(ForceType::VacuumForce);
    const vec3f vacuum = setup.accelerationOf(0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(vacuum[k], -air[k], 1e-6f * std::abs(air[2])) << "equal and opposite, component " << k;
}

TEST(AirPressureGradient, WhichNeighboursTakePart)
{
    // A particle with nothing but an other liquid's particles below and boundary particles above it.
    NeighborPoolScope pool;
    ForceLiquid liquid;
    ForceLiquid other(0.1, 2);
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    other.place({ vec3f(0.0f, 0.0f, -0.1f), vec3f(0.05f, 0.0f, -0.1f) });
    // Solid kernel at the rigid spacing 0.05 (no boundary gap): support 0.1.
    Merix::Test::SampleCell wall({ vec3f(0.0f, 0.0f, 0.05f), vec3f(0.03f, 0.0f, 0.06f) });
    wall.cell->volumeScales()[1] = 0.5f;
    liquid.linkFluid(0, other);
    liquid.linkRigid(0, *wall.cell);
    liquid.finalizeLists();
    AirPressure field;
    field.setAirPressure(500.0);
    const auto accelerationOf = [&] {
        const auto data = field.prepareParticleAccelerationAccess(&liquid);
        return Merix::Math::cast<double>(field.particleAcceleration(0, data.get()));
    };
    const double scale = 2.0 * 500.0 / 1000.0;
    const vec3d fluid = poly6Sum({ vec3d(0.0, 0.0, 0.1), vec3d(-0.05, 0.0, 0.1) }, 0.1, 2.0) * scale;
    const vec3d solid
        = poly6Sum({ vec3d(0.0, 0.0, -0.05), vec3d(-0.03, 0.0, -0.06) }, 0.05, 2.0, { 1.0, 0.5 }) * (0.65 * scale);
    ASSERT_NE(solid[2], 0.0);

    const auto expectNear = [](const vec3d& actual, const vec3d& expected, const char* what) {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(actual[k], expected[k], 1e-4 * (std::abs(expected[k]) + 1.0)) << what << " " << k;
    };
    expectNear(accelerationOf(), fluid + solid, "both");
    field.setIgnoreSolids(true);
    expectNear(accelerationOf(), fluid, "solids ignored");
    field.setIgnoreSolids(false);
    other.setMask(0x03);
    expectNear(accelerationOf(), solid, "a neighbour without a liquid bit");
    other.setMask(0x0B);
    liquid.setMask(0x03);
    expectNear(accelerationOf(), fluid + solid, "the own mask only guards the own list");
    field.setBoundarySamplingCorrectionFactor(1.3);
    expectNear(accelerationOf(), fluid + solid * 2.0, "the boundary correction factor");
}

TEST(AirPressureGradient, NothingOutsideTheRegionAndNoOneDimensionalLiquids)
{
    PressureSetup setup(0);
    setup.field.setGlobalPosition(vec3d(0.0, 0.0, 2.0));
    EXPECT_EQ(setup.accelerationOf(0), vec3f(0.0f, 0.0f, 0.0f));

    setup.liquid.setSolverDimension(ForceLiquid::OneDimensional);
    Merix::Test::MessageCapture capture;
    try {
        setup.accelerationOf(0);
        FAIL() << "a one-dimensional liquid was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "1D Poly6 kernel is not implemented!");
    }
    EXPECT_TRUE(capture.messages().empty());
}

TEST(AirPressureRegion, BoxAndCylinder)
{
    AirPressure field;
    struct Case
    {
        const char* name;
        vec3f point;
        bool inside;
    };
    const float past = std::nextafter(0.5f, 1.0f);
    field.setScale(vec3d(1.0, 2.0, 1.0));
    field.updateWorldTransform();
    ASSERT_FALSE(field.turned());
    for (const Case& c :
        { Case { "face", vec3f(0.5f, 0.0f, 0.0f), true }, Case { "corner", vec3f(-0.5f, 1.0f, 0.5f), true },
            Case { "past the face", vec3f(past, 0.0f, 0.0f), false },
            Case { "inside the turned box only", vec3f(0.6f, 0.0f, 0.0f), false } })
        EXPECT_EQ(field.isInside(c.point), c.inside) << "box " << c.name;

    const double angle = kPi / 8.0; // 45 degrees about z
    field.setGlobalOrientation(quatd(std::cos(angle), 0.0, 0.0, std::sin(angle)));
    field.updateWorldTransform();
    ASSERT_TRUE(field.turned());
    EXPECT_TRUE(field.isInside(vec3f(0.6f, 0.0f, 0.0f))) << "the turned box reaches 0.707 along x";
    EXPECT_FALSE(field.isInside(vec3f(0.0f, 0.0f, 0.6f)));

    field.setGlobalOrientation(quatd(1.0, 0.0, 0.0, 0.0));
    field.setScale(vec3d(2.0, 1.0, 7.0)); // radius 1, axis from y = −0.5 to 0.5; z does not count
    field.setShape(Shape::Cylinder);
    field.updateWorldTransform();
    EXPECT_FLOAT_EQ(field.cylinderRadius(), 1.0f);
    for (const Case& c : { Case { "on the mantle", vec3f(1.0f, 0.0f, 0.0f), false },
             Case { "within the mantle", vec3f(0.99f, 0.0f, 0.0f), true },
             Case { "on the cap", vec3f(0.0f, 0.5f, 0.0f), true },
             Case { "beyond the cap", vec3f(0.0f, 0.51f, 0.0f), false },
             Case { "within the z scale only", vec3f(0.0f, 0.0f, 1.5f), false } })
        EXPECT_EQ(field.isInside(c.point), c.inside) << "cylinder " << c.name;
}

TEST(AirPressureDisplay, ShapeSetsTheOpacity)
{
    AirPressure field;
    EXPECT_EQ(field.opacity(), 1.0);
    field.setShape(Shape::Cylinder);
    EXPECT_EQ(field.opacity(), 0.2);
    EXPECT_TRUE(field.hasTransparency());
    field.setShape(Shape::Box);
    EXPECT_EQ(field.opacity(), 1.0);
    EXPECT_TRUE(field.isVisible());
    field.setOpacity(0.0);
    EXPECT_FALSE(field.isVisible());
    field.setOpacity(0.5);
    field.setRenderMode(Merix::Core::Spatial::RenderMode::invisible);
    EXPECT_FALSE(field.isVisible());
}

TEST(AirPressureDistance, ThePressureCurveOverDistance)
{
    AirPressure field;
    field.setAirPressure(7.0);
    field.setGlobalPosition(vec3d(1.0, 0.0, 0.0));
    field.updateWorldTransform();
    Merix::Core::QuantityBasedMapping mapping;
    mapping.m_values = { 10.0f, 20.0f };
    const vec3f twoAway(3.0f, 0.0f, 0.0f);
    EXPECT_EQ(field.computeAirPressure(twoAway, mapping), 7.0) << "time mode ignores the curve";
    field.setDistanceBasedAirPressure(true);
    EXPECT_EQ(field.computeAirPressure(twoAway, Merix::Core::QuantityBasedMapping()), 7.0) << "no keys";
    EXPECT_EQ(field.computeAirPressure(twoAway, mapping), 20.0) << "beyond the last key";
    EXPECT_EQ(field.computeAirPressure(vec3f(1.5f, 0.0f, 0.0f), mapping), 15.0);
    mapping.m_start = 1.0f;
    EXPECT_EQ(field.computeAirPressure(vec3f(1.5f, 0.0f, 0.0f), mapping), 5.0) << "extrapolated below the first key";
}

struct AirPressureScene : Merix::Test::FieldScene
{ };

TEST_F(AirPressureScene, RecordsAndTheDistanceMode)
{
    auto* field = create<AirPressure>("Air Pressure");
    ASSERT_NE(field, nullptr);
    struct Record
    {
        const char* name;
        const char* display;
        bool keyable;
        bool advanced;
    };
    for (const Record& r : { Record { "airPressure", "air pressure", true, false },
             Record { "shape", "shape", true, false }, Record { "forceType", "force type", true, false },
             Record { "distanceBasedAirPressure", "dist. based air pressure", false, false },
             Record { "ignoreSolids", "ignore solids", true, true },
             Record { "boundarySamplingCorrectionFactor", "boundary sampling corr. factor", true, true } }) {
        const Merix::Core::PropertyMetaInfo* info = field->propertyMetaInfo(QString::fromLatin1(r.name));
        ASSERT_NE(info, nullptr) << r.name;
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(r.display)) << r.name;
        EXPECT_EQ(info->m_Group, QStringLiteral("Settings")) << r.name;
        EXPECT_EQ(info->m_Keyable, r.keyable) << r.name;
        EXPECT_EQ(info->m_Visibility == Merix::Core::Visibility::Advanced, r.advanced) << r.name;
    }
    EXPECT_EQ(field->propertyMetaInfo(QStringLiteral("opacity")), nullptr);

    field->setProperty("shape", QVariant::fromValue(Shape::Cylinder));
    EXPECT_EQ(field->opacity(), 0.2);

    const Merix::Core::PropertyMetaInfo* pressure = field->propertyMetaInfo(QStringLiteral("airPressure"));
    scene.setPropertyRefreshNeeded(false);
    field->setProperty("distanceBasedAirPressure", true);
    EXPECT_EQ(pressure->m_KeyframeInfo.m_MappedQuantity, QStringLiteral("distance"));
    EXPECT_EQ(pressure->m_KeyframeInfo.m_MappedUnit.abbreviation(), "m");
    EXPECT_FALSE(pressure->exposeToPython());
    EXPECT_TRUE(scene.propertyRefreshNeeded());
    field->setDistanceBasedAirPressure(false);
    EXPECT_EQ(pressure->m_KeyframeInfo.m_MappedQuantity, QStringLiteral("time"));
    EXPECT_TRUE(pressure->exposeToPython());
}

TEST_F(AirPressureScene, ConnectsToLiquidsOnly)
{
    auto* liquid = create<Merix::Core::SphLiquidSolver>("Merix Solver");
    auto* solid = create<Merix::Core::Rigid>("Box");
    auto* field = create<AirPressure>("Air Pressure");
    ASSERT_TRUE(liquid && solid && field);
    EXPECT_THAT(fieldsOf(*liquid), testing::Contains(field));
    EXPECT_THAT(fieldsOf(*solid), testing::Not(testing::Contains(field)));
}

} // namespace
} // namespace AirPressureTest
