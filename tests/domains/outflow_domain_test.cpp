// The outflow domain: its box and cylinder regions, the scale constraint of the cylinder, the per-particle decision
// of each control type (single and block form), its priority and visibility, and which settings the editors show
// as sources connect and disconnect.

#include "core/domains/outflow_domain.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/sources/area_source.h"
#include "core/utility/math/quat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::ConnectionSlotInterface;
using Core::OutflowDomain;
using OutflowControl = OutflowDomain::OutflowControlType;
using OutflowShapeType = OutflowDomain::OutflowShape;
using OutflowVerdict = Core::SimulationDomainBoundary::ActionTypeReturnValue;
using Math::vec3d;
using Math::vec3f;

/// The single decision, checked against the block form of the collider.
OutflowVerdict outflowDecision(const OutflowDomain& domain, const vec3f& position, vec3f& velocity)
{
    const vec3f incoming = velocity;
    const OutflowVerdict single = domain.handledByBoundaryDomain(position, velocity);
    std::uint8_t result = 0;
    vec3f scripted(-7.0f, -7.0f, -7.0f);
    domain.handledByBoundaryDomainBlock(&position, &incoming, 1, &result, &scripted);
    EXPECT_EQ(result, static_cast<std::uint8_t>(single)) << "the block verdict must agree with the single one";
    if (single == OutflowVerdict::scriptVelocity) {
        EXPECT_EQ(scripted, velocity) << "the block must script the same velocity";
    }
    vec3f scratch = incoming;
    std::uint8_t handled = 2;
    domain.toBeHandledBlock(&position, &incoming, 1, &handled);
    EXPECT_EQ(handled, domain.toBeHandled(position, scratch) ? 1 : 0);
    return single;
}

bool insideOutflow(const OutflowDomain& domain, const vec3f& position)
{
    vec3f velocity(0.0f, 0.0f, 0.0f);
    return domain.toBeHandled(position, velocity);
}

TEST(OutflowDomain, BoxRegionAreaAndTheOrientedTest)
{
    Core::MerixCore::registerCustomQVariantTypes();
    OutflowDomain box;
    EXPECT_EQ(box.actionToPerform(), Core::SimulationDomainBoundary::scriptFluidVelocity);
    EXPECT_EQ(box.shape(), OutflowShapeType::box);
    box.setScale(vec3d(2.0, 3.0, 1.0));
    box.updateWorldTransform();
    EXPECT_EQ(box.outflowArea(), 6.0f);
    EXPECT_FALSE(box.isRotated());
    EXPECT_TRUE(insideOutflow(box, vec3f(1.0f, 1.5f, 1.0f))) << "the bounds are inclusive";
    EXPECT_TRUE(insideOutflow(box, vec3f(-1.0f, -1.5f, 0.0f)));
    EXPECT_FALSE(insideOutflow(box, vec3f(0.0f, 0.0f, -0.01f))) << "the base lies at the origin";
    EXPECT_FALSE(insideOutflow(box, vec3f(1.01f, 0.0f, 0.5f)));
    EXPECT_EQ(box.asymmetricScaleDimensionsBitmask(), 0);
    EXPECT_EQ(box.aabb().min(), vec3f(-1.0f, -1.5f, 0.0f)) << "the node's box is the region's";
    EXPECT_EQ(box.aabb().max(), vec3f(1.0f, 1.5f, 1.0f));
    box.updateAABB();
    EXPECT_TRUE(insideOutflow(box, vec3f(1.0f, 1.5f, 1.0f))) << "a generic box update leaves the region alone";

    // A rotation that differs from the identity only by 1e-20 already takes the oriented test.
    box.setGlobalOrientation(Math::quatd(1.0, 1e-20, 0.0, 0.0));
    box.updateWorldTransform();
    EXPECT_TRUE(box.isRotated());
    EXPECT_TRUE(insideOutflow(box, vec3f(0.5f, 0.5f, 0.5f)));

    // Turned by 90° about x, the box extends along −y.
    const double h = std::sqrt(0.5);
    box.setGlobalOrientation(Math::quatd(h, h, 0.0, 0.0));
    box.updateWorldTransform();
    EXPECT_TRUE(insideOutflow(box, vec3f(0.0f, -0.9f, 0.0f)));
    EXPECT_TRUE(insideOutflow(box, vec3f(0.0f, -0.5f, 1.4f))) << "the local y edge of 3 now lies along z";
    EXPECT_FALSE(insideOutflow(box, vec3f(0.0f, -0.5f, 1.6f)));
    EXPECT_FALSE(insideOutflow(box, vec3f(0.0f, 0.5f, 0.0f)));
    EXPECT_EQ(box.outflowArea(), 6.0f) << "the area is the scale's";
}

TEST(OutflowDomain, CylinderRegionAndScaleConstraint)
{
    OutflowDomain domain;
    domain.setScale(vec3d(2.0, 3.0, 1.0));
    domain.setShape(OutflowShapeType::cylinder);
    EXPECT_EQ(domain.scale(), vec3d(3.0, 3.0, 1.0)) << "switching to the cylinder takes the y scale";

    domain.setScale(vec3d(2.0, 2.0, 4.0));
    domain.updateWorldTransform();
    EXPECT_EQ(domain.outflowArea(), 3.1415927f);
    EXPECT_TRUE(insideOutflow(domain, vec3f(0.99f, 0.0f, 2.0f)));
    EXPECT_FALSE(insideOutflow(domain, vec3f(1.0f, 0.0f, 2.0f))) << "the surface is outside";
    EXPECT_FALSE(insideOutflow(domain, vec3f(0.0f, 0.0f, 4.01f)));
    EXPECT_TRUE(insideOutflow(domain, vec3f(0.0f, 0.0f, 4.0f)));

    struct Case
    {
        vec3d from;
        vec3d set;
        vec3d expected;
    };
    for (const Case& c : { Case { vec3d(2.0, 2.0, 4.0), vec3d(3.0, 2.0, 4.0), vec3d(3.0, 3.0, 4.0) },
             Case { vec3d(2.0, 2.0, 4.0), vec3d(2.0, 5.0, 4.0), vec3d(5.0, 5.0, 4.0) },
             Case { vec3d(2.0, 2.0, 4.0), vec3d(6.0, 7.0, 1.0), vec3d(6.0, 6.0, 1.0) } }) {
        domain.setScale(c.from);
        domain.setScale(c.set);
        EXPECT_EQ(domain.scale(), c.expected) << c.set[0] << ", " << c.set[1];
    }
    domain.setScale(vec3d(4.0, 4.0, 4.0));
    EXPECT_TRUE(domain.setProperty("scaleY", 1.0));
    EXPECT_EQ(domain.scale(), vec3d(1.0, 1.0, 4.0)) << "a single component follows the constraint too";

    domain.setShape(OutflowShapeType::box);
    domain.setScale(vec3d(2.0, 5.0, 4.0));
    EXPECT_EQ(domain.scale(), vec3d(2.0, 5.0, 4.0)) << "the box is free";
}

/// A domain of height 4 turned so that its axis points along +x, with the given control.
struct TurnedOutflow
{
    explicit TurnedOutflow(OutflowControl control, OutflowShapeType shape)
    {
        domain.setShape(shape);
        domain.setScale(vec3d(2.0, 2.0, 4.0));
        const double h = std::sqrt(0.5);
        domain.setGlobalOrientation(Math::quatd(h, 0.0, h, 0.0));
        domain.updateWorldTransform();
        domain.setOutflowType(control);
        domain.setScriptedParticleVelocity(vec3d(0.25, 0.5, 0.0));
    }
    OutflowDomain domain;
};

TEST(OutflowDomain, ParticlesAreDeletedOrScriptedByTheControlType)
{
    const vec3f axis(1.0f, 0.0f, 0.0f);
    const vec3f scripted(0.25f, 0.5f, 0.0f);
    const vec3f middle(2.0f, 0.0f, 0.0f);
    const vec3f tail(3.5f, 0.0f, 0.0f);
    const float c30 = std::cos(0.5235988f);
    const float s30 = std::sin(0.5235988f);
    struct Case
    {
        const char* what;
        OutflowControl control;
        vec3f position;
        vec3f velocity;
        OutflowVerdict verdict;
        vec3f expected;
    };
    const std::vector<Case> cases {
        { "tail, velocity control", OutflowControl::velocity, tail, axis, OutflowVerdict::deleteParticles, axis },
        { "tail, continuative", OutflowControl::continuative, tail, axis, OutflowVerdict::deleteParticles, axis },
        { "tail, flow rate", OutflowControl::flowrate, tail, axis, OutflowVerdict::deleteParticles, axis },
        { "slow along the axis", OutflowControl::velocity, middle, 0.5f * axis, OutflowVerdict::scriptVelocity, axis },
        { "fast along the axis", OutflowControl::velocity, middle, 3.0f * axis, OutflowVerdict::scriptVelocity, axis },
        { "in the band", OutflowControl::velocity, middle, axis, OutflowVerdict::scriptVelocity, axis },
        { "slow at 30°", OutflowControl::velocity, middle, vec3f(0.6f * c30, 0.6f * s30, 0.0f),
            OutflowVerdict::scriptVelocity, axis },
        { "perpendicular, velocity", OutflowControl::velocity, middle, vec3f(0.0f, 1.0f, 0.0f),
            OutflowVerdict::deleteParticles, vec3f(0.0f, 1.0f, 0.0f) },
        { "against, continuative", OutflowControl::continuative, middle, -axis, OutflowVerdict::deleteParticles,
            -axis },
        { "at rest, velocity", OutflowControl::velocity, middle, vec3f(0.0f, 0.0f, 0.0f),
            OutflowVerdict::scriptVelocity, axis },
        { "at rest, continuative", OutflowControl::continuative, middle, vec3f(0.0f, 0.0f, 0.0f),
            OutflowVerdict::scriptVelocity, vec3f(0.0f, 0.0f, 0.0f) },
        { "at 30°, continuative", OutflowControl::continuative, middle, vec3f(c30, s30, 0.0f),
            OutflowVerdict::scriptVelocity, vec3f(c30, s30, 0.0f) },
        { "perpendicular, flow rate", OutflowControl::flowrate, middle, vec3f(0.0f, 1.0f, 0.0f),
            OutflowVerdict::scriptVelocity, scripted },
        { "against, flow rate", OutflowControl::flowrate, middle, -axis, OutflowVerdict::scriptVelocity, scripted },
        { "outside", OutflowControl::velocity, vec3f(-0.1f, 0.0f, 0.0f), axis, OutflowVerdict::ignore, axis },
    };
    for (const OutflowShapeType shape : { OutflowShapeType::box, OutflowShapeType::cylinder })
        for (const Case& c : cases) {
            TurnedOutflow turned(c.control, shape);
            vec3f velocity = c.velocity;
            EXPECT_EQ(outflowDecision(turned.domain, c.position, velocity), c.verdict) << c.what;
            if (c.verdict == OutflowVerdict::scriptVelocity) {
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(velocity[k], c.expected[k], 1e-6f) << c.what << ", component " << k;
            }
        }
}

/// An outflow domain and an area source of one scene.
struct OutflowScene
{
    OutflowScene() { scene.setInitialized(); }
    Core::AreaSource* source()
    {
        return dynamic_cast<Core::AreaSource*>(scene.createObject(
            QStringLiteral("Area source"), QStringLiteral("Src"), Core::Constants::InitMode::New, 0));
    }
    Core::Scene scene;
};

TEST(OutflowDomain, AConnectedSourceMeansFlowRateControlWhateverTheStoredType)
{
    OutflowScene s;
    Core::AreaSource& source = *s.source();
    TurnedOutflow turned(OutflowControl::velocity, OutflowShapeType::box);
    ConnectionSlotInterface::connect_throw(&source.flowRateInputSlot(), &turned.domain.flowRateOutputSlot());
    EXPECT_EQ(turned.domain.outflowTypeCorrected(), OutflowControl::flowrate);
    EXPECT_EQ(turned.domain.outflowType(), OutflowControl::velocity);
    ASSERT_TRUE(QMetaObject::invokeMethod(&turned.domain, "setTargetFlowRate", Q_ARG(double, 3.0)));
    double rate = 0.0;
    ASSERT_TRUE(QMetaObject::invokeMethod(&turned.domain, "targetFlowRate", Q_RETURN_ARG(double, rate)));
    EXPECT_EQ(rate, 3.0) << "the settings are invokable by name";
    vec3f velocity(0.0f, 1.0f, 0.0f);
    EXPECT_EQ(outflowDecision(turned.domain, vec3f(1.0f, 0.0f, 0.0f), velocity), OutflowVerdict::scriptVelocity)
        << "no direction test";
    EXPECT_EQ(velocity, vec3f(0.25f, 0.5f, 0.0f));
    velocity = vec3f(0.0f, 1.0f, 0.0f);
    EXPECT_EQ(outflowDecision(turned.domain, vec3f(3.9f, 0.0f, 0.0f), velocity), OutflowVerdict::deleteParticles);
    ConnectionSlotInterface::disconnect(&source.flowRateInputSlot(), &turned.domain.flowRateOutputSlot());
    EXPECT_EQ(turned.domain.outflowTypeCorrected(), OutflowControl::velocity);
    velocity = vec3f(0.0f, 1.0f, 0.0f);
    EXPECT_EQ(outflowDecision(turned.domain, vec3f(1.0f, 0.0f, 0.0f), velocity), OutflowVerdict::deleteParticles);

    // A source deleted while connected leaves the domain in its own control.
    ConnectionSlotInterface::connect_throw(&source.flowRateInputSlot(), &turned.domain.flowRateOutputSlot());
    ASSERT_TRUE(s.scene.deleteObject(&source, false));
    EXPECT_EQ(turned.domain.flowRateOutputSlot().size(), 0u);
    velocity = vec3f(0.0f, 1.0f, 0.0f);
    EXPECT_EQ(outflowDecision(turned.domain, vec3f(1.0f, 0.0f, 0.0f), velocity), OutflowVerdict::deleteParticles);
}

TEST(OutflowDomain, PriorityAndVisibility)
{
    OutflowDomain domain;
    EXPECT_EQ(domain.priority(OutflowVerdict::ignore), 1);
    EXPECT_EQ(domain.priority(OutflowVerdict::deleteParticles), 0);
    EXPECT_EQ(domain.priority(OutflowVerdict::scriptVelocity), 0);

    EXPECT_EQ(domain.opacity(), 0.2);
    EXPECT_TRUE(domain.hasTransparency());
    EXPECT_TRUE(domain.isVisible());
    domain.setOpacity(0.0);
    EXPECT_FALSE(domain.isVisible());
    domain.setOpacity(0.2);
    domain.setRenderMode(Core::Spatial::RenderMode::invisible);
    EXPECT_FALSE(domain.isVisible());
}

/// Which of the switched settings the property editor shows, and which of them are keyable.
std::string shownSettings(OutflowDomain& domain)
{
    std::string text;
    for (const char* name : { "targetFlowRate", "minTargetSpeed", "maxTargetSpeed", "directionDeletionThreshold",
             "maxVelocityMultiplier", "outflowType", "flowrateCorrectionMethod" }) {
        const Core::PropertyMetaInfo* info = domain.propertyMetaInfo(QString::fromUtf8(name));
        if (!info || !info->m_ShowInPropertyEditor)
            continue;
        text += std::string(name) + (info->m_Keyable ? "* " : " ");
    }
    return text;
}

TEST(OutflowDomain, EditorsShowTheSettingsOfTheCorrectedControl)
{
    OutflowScene s;
    auto* domain = dynamic_cast<OutflowDomain*>(s.scene.createObject(
        QStringLiteral("Outflow domain"), QStringLiteral("Out"), Core::Constants::InitMode::New, 0));
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(shownSettings(*domain), "targetFlowRate* maxVelocityMultiplier* outflowType flowrateCorrectionMethod* ");
    EXPECT_FALSE(domain->propertyMetaInfo(QStringLiteral("actionToPerform"))->m_ShowInPropertyEditor);
    EXPECT_FALSE(domain->isPropertyGroupEnabled(QStringLiteral("Condition")));
    EXPECT_EQ(domain->propertyMetaInfo(QStringLiteral("flowrateCorrectionMethod"))
                  ->m_EnumInfo.displayName(OutflowDomain::volumetric),
        "adjust velocity");

    domain->setFlowrateCorrectionMethod(OutflowDomain::none);
    EXPECT_EQ(shownSettings(*domain), "targetFlowRate* outflowType flowrateCorrectionMethod* ");
    domain->setFlowrateCorrectionMethod(OutflowDomain::volumetric);
    domain->setOutflowType(OutflowControl::velocity);
    const std::string velocity = "minTargetSpeed* maxTargetSpeed* directionDeletionThreshold* outflowType ";
    EXPECT_EQ(shownSettings(*domain), velocity) << "the threshold, registered as not keyable, is keyable while shown";
    ASSERT_TRUE(domain->setProperty("outflowType", QVariant::fromValue(OutflowControl::continuative)));
    EXPECT_EQ(shownSettings(*domain), "directionDeletionThreshold* outflowType ");
    domain->setOutflowType(OutflowControl::velocity);

    Core::AreaSource* source = s.source();
    ASSERT_NE(source, nullptr);
    ConnectionSlotInterface::connect_throw(&source->flowRateInputSlot(), &domain->flowRateOutputSlot());
    EXPECT_EQ(shownSettings(*domain), "targetFlowRate* maxVelocityMultiplier* flowrateCorrectionMethod* ");
    ConnectionSlotInterface::disconnect(&source->flowRateInputSlot(), &domain->flowRateOutputSlot());
    EXPECT_EQ(shownSettings(*domain), velocity);
}

TEST(OutflowDomain, ASourceConnectedBeforeInitialisationShowsOnceInitialised)
{
    OutflowScene s;
    auto* domain = dynamic_cast<OutflowDomain*>(
        s.scene.createObjectOnLoad(QStringLiteral("Outflow domain"), QStringLiteral("O")));
    ASSERT_NE(domain, nullptr);
    domain->setOutflowType(OutflowControl::velocity);
    Core::AreaSource* source = s.source();
    ConnectionSlotInterface::connect_throw(&source->flowRateInputSlot(), &domain->flowRateOutputSlot());
    EXPECT_FALSE(domain->isInitialized());
    EXPECT_EQ(shownSettings(*domain), "") << "nothing is registered before initialisation";
    domain->initialize(Core::Constants::InitMode::FromData);
    ASSERT_TRUE(domain->isInitialized());
    EXPECT_EQ(shownSettings(*domain), "targetFlowRate* maxVelocityMultiplier* flowrateCorrectionMethod* ");
}

} // namespace
} // namespace Merix::Test
