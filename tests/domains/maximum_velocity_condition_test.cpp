// The maximum-velocity condition: the speed test, its fixed action and its one property.

#include "core/domains/maximum_velocity_condition.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/scene/merix_core.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace Merix::Test {
namespace {

using Core::MaximumVelocityCondition;
using Domain = Core::SimulationDomainBoundary;
using Math::vec3f;

TEST(MaximumVelocityCondition, DeletesOnlyStrictlyFasterParticles)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        double threshold;
        vec3f velocity;
        bool deleted;
    };
    const Case cases[] = {
        { 40.0, vec3f(40.0f, 0.0f, 0.0f), false },
        { 40.0, vec3f(40.01f, 0.0f, 0.0f), true },
        { 40.0, vec3f(0.0f, -24.0f, 32.01f), true },
        { 40.0, vec3f(0.0f, -24.0f, 32.0f), false },
        { 40.0, vec3f(nan, 100.0f, 0.0f), false },
        { 0.0, vec3f(0.0f, 0.0f, 0.0f), false },
        { 0.0, vec3f(0.0f, 1e-3f, 0.0f), true },
        { 10.0, vec3f(10.01f, 0.0f, 0.0f), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " m/s, " << c.velocity[0] << ", " << c.velocity[1] << ", "
                                        << c.velocity[2]);
        MaximumVelocityCondition condition;
        // Written through the property, as keyframes write it.
        ASSERT_TRUE(condition.setProperty("velocityMagnitudeThreshold", c.threshold));
        vec3f velocity = c.velocity;
        const Domain::ActionTypeReturnValue verdict
            = condition.handledByBoundaryDomain(vec3f(1e6f, 0.0f, 0.0f), velocity);
        EXPECT_EQ(verdict, c.deleted ? Domain::deleteParticles : Domain::ignore);
        EXPECT_EQ(condition.priority(verdict), c.deleted ? 0 : 1);

        // The block test of the collider agrees.
        std::array<std::uint8_t, 1> handled {};
        condition.toBeHandledBlock(&c.velocity, &c.velocity, 1, handled.data());
        EXPECT_EQ(handled[0], c.deleted ? 1 : 0);
    }
}

TEST(MaximumVelocityCondition, ItsActionIsFixedToDeletingFluid)
{
    Core::MerixCore::registerCustomQVariantTypes();
    MaximumVelocityCondition condition;
    EXPECT_EQ(condition.actionToPerform(), Domain::deleteFluidParticles);
    EXPECT_EQ(condition.velocityMagnitudeThreshold(), 40.0);
    EXPECT_TRUE(condition.handlesFluids());
    EXPECT_FALSE(condition.handlesRigids());
    EXPECT_EQ(condition.color(), Core::Color32(202, 47, 33, 255));
    condition.initializeProperties();
    EXPECT_EQ(condition.propertyMetaInfo(QStringLiteral("actionToPerform")), nullptr);
    const Core::PropertyMetaInfo* threshold = condition.propertyMetaInfo(QStringLiteral("velocityMagnitudeThreshold"));
    ASSERT_NE(threshold, nullptr);
    EXPECT_TRUE(threshold->m_Keyable);
    EXPECT_TRUE(threshold->m_QuantityInfo.range()
        == Core::Properties::FloatingPointRange<double>::fromType(Core::Properties::RangeType::NonNegative));
    EXPECT_NE(condition.propertyMetaInfo(QStringLiteral("scriptedParticleVelocity")), nullptr);
    EXPECT_FALSE(condition.isPropertyGroupEnabled(QStringLiteral("Velocity Condition")));
}

} // namespace
} // namespace Merix::Test
