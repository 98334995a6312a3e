// The clipping object: its cached shape, point test and ray masks, the blocking render manager, its change
// flags and its connections.

#include "common/dirty_flag_observer.h"
#include "common/message_capture.h"
#include "core/domains/clipping_object.h"
#include "core/objects/property_meta_info.h"
#include "core/rendering/render_manager.h"
#include "core/scene/merix_core.h"
#include "core/utility/ray.h"

#include <gtest/gtest.h>

#include <numbers>
#include <vector>

namespace Merix::Test {
namespace {

using Core::ClippingObject;
using Core::DirtyFlag;
using Core::Ray;
using Math::vec3d;
using Math::vec3f;
using Shape = ClippingObject::ShapeTypes;

using Merix::Test::observe;

TEST(ClippingObject, NewPlaneKeepsOnlyTheSlabInFrontOfIt)
{
    ClippingObject clip(nullptr);
    EXPECT_EQ(clip.shapeType(), Shape::Plane);
    EXPECT_EQ(clip.maxClippingSize(), 10000.0);
    EXPECT_EQ(clip.color(), Core::Color32(200, 100, 30, 100));
    EXPECT_EQ(clip.renderMode(), Core::Spatial::RenderMode::invisible);
    struct Case
    {
        vec3f point;
        bool clippedUnflipped;
    };
    const Case cases[] = {
        { vec3f(0.0f, 0.0f, 1.0f), false },
        { vec3f(0.0f, 0.0f, 0.0f), false }, // bounds count as inside
        { vec3f(0.0f, 0.0f, -0.001f), true },
        { vec3f(6000.0f, 0.0f, 1.0f), true }, // beyond half the size sideways
        { vec3f(4999.0f, -4999.0f, 9999.0f), false },
        { vec3f(0.0f, 0.0f, 10000.5f), true },
    };
    for (const bool flipped : { false, true }) {
        clip.setFlipped(flipped);
        for (const Case& c : cases)
            EXPECT_EQ(clip.isClipped(c.point), c.clippedUnflipped != flipped)
                << "flipped " << flipped << " at " << c.point[0] << ", " << c.point[1] << ", " << c.point[2];
    }
}

TEST(ClippingObject, FlippedPlaneMaskClipsTheSlab)
{
    ClippingObject clip(nullptr);
    const Ray ray(vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f));

    const ClippingObject::RayMask plain = clip.getRayMask(ray);
    EXPECT_FALSE(plain.inverted);
    ASSERT_EQ(plain.events.size(), 2u);
    EXPECT_TRUE(plain.isClipped(4.0f));
    EXPECT_FALSE(plain.isClipped(6.0f));

    clip.setFlipped(true);
    const ClippingObject::RayMask flipped = clip.getRayMask(ray);
    EXPECT_TRUE(flipped.inverted);
    ASSERT_EQ(flipped.events.size(), 2u);
    EXPECT_FLOAT_EQ(flipped.events[0].t, 5.0f);
    EXPECT_FLOAT_EQ(flipped.events[1].t, 10005.0f);
    EXPECT_EQ(flipped.events[0].normal, vec3f(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(flipped.events[1].normal, vec3f(0.0f, 0.0f, -1.0f));
    EXPECT_FALSE(flipped.isClipped(4.0f));
    EXPECT_TRUE(flipped.isClipped(6.0f));
}

TEST(ClippingObject, RotatedBoxFollowsTheWorldPose)
{
    ClippingObject clip(nullptr);
    clip.setShapeType(Shape::Box);
    clip.setScale(vec3d(2.0, 2.0, 2.0));
    clip.setPosition(vec3d(10.0, 0.0, 0.0));
    clip.setGlobalOrientation(Math::quatd::fromAngleAxis(std::numbers::pi / 2.0, vec3d(0.0, 0.0, 1.0)));
    // The pose reaches the geometry when the world transform is brought up to date.
    clip.updateWorldTransform();

    const Core::AABB& box = clip.intersectionBox();
    EXPECT_NEAR(box.min()[0], -1.0f, 1e-4f);
    EXPECT_NEAR(box.max()[1], -9.0f, 1e-4f);
    EXPECT_NEAR(box.min()[1], -11.0f, 1e-4f);
    EXPECT_FALSE(clip.isClipped(vec3f(10.0f, 0.9f, 0.0f)));
    EXPECT_TRUE(clip.isClipped(vec3f(10.0f, 1.1f, 0.0f)));
    EXPECT_FALSE(clip.isClipped(vec3f(10.9f, 0.0f, 0.9f)));
    EXPECT_TRUE(clip.isClipped(vec3f(10.0f, 0.0f, 1.1f)));

    // A ray along world y through the box centre is unclipped between its faces at y = ±1.
    const ClippingObject::RayMask mask = clip.getRayMask(Ray(vec3f(10.0f, -5.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f)));
    ASSERT_EQ(mask.events.size(), 2u);
    EXPECT_NEAR(mask.events[0].t, 4.0f, 1e-4f);
    EXPECT_NEAR(mask.events[1].t, 6.0f, 1e-4f);
}

TEST(ClippingObject, SlabSizesOfAnySign)
{
    struct Case
    {
        double size;
        vec3f point;
        bool clipped;
    };
    const Case cases[] = {
        { 2.0, vec3f(0.9f, 0.0f, 1.9f), false },
        { 2.0, vec3f(1.1f, 0.0f, 1.0f), true },
        { 0.0, vec3f(0.0f, 0.0f, 0.0f), false }, // the box shrinks to the plane's point
        { 0.0, vec3f(0.0f, 0.0f, 0.001f), true },
        { -5.0, vec3f(0.0f, 0.0f, 0.0f), true }, // an inverted box clips everything
        { -5.0, vec3f(0.0f, 0.0f, -2.0f), true },
    };
    for (const Case& c : cases) {
        ClippingObject clip(nullptr);
        clip.setMaxClippingSize(c.size);
        EXPECT_EQ(clip.isClipped(c.point), c.clipped) << "size " << c.size;
    }
    ClippingObject inverted(nullptr);
    inverted.setMaxClippingSize(-5.0);
    const ClippingObject::RayMask mask = inverted.getRayMask(Ray(vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f)));
    EXPECT_TRUE(mask.events.empty());
    EXPECT_TRUE(mask.isClipped(5.0f));
}

TEST(ClippingObject, RenderingInProgressFreezesTheGeometry)
{
    Core::RenderManager manager;
    ClippingObject clip(nullptr);
    clip.setObjectName(QStringLiteral("Clip1"));
    clip.setManager(&manager);
    auto observer = observe(clip.dirtyFlag());

    manager.setRenderingInProgress(true);
    MessageCapture capture;
    clip.setFlipped(true);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("Trying to update the transformation matrix of \"Clip1\" while the "
                                              "rendering is in progress! Please contact TALMOR support.") });
    EXPECT_TRUE(clip.flipped()) << "the written value is stored all the same";
    EXPECT_TRUE(clip.isClipped(vec3f(0.0f, 0.0f, -1.0f))) << "the clipping stays unflipped";
    const Ray ray(vec3f(0.0f, 0.0f, -5.0f), vec3f(0.0f, 0.0f, 1.0f));
    EXPECT_FALSE(clip.getRayMask(ray).inverted);
    clip.setMaxClippingSize(1.0);
    EXPECT_FLOAT_EQ(clip.intersectionBox().max()[2], 10000.0f);
    EXPECT_FALSE(observer->m_Dirty);

    manager.setRenderingInProgress(false);
    capture.clear();
    clip.updateIntersectionGeometry();
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_FALSE(clip.isClipped(vec3f(0.0f, 0.0f, -1.0f)));
    EXPECT_TRUE(clip.getRayMask(ray).inverted);
    EXPECT_FLOAT_EQ(clip.intersectionBox().max()[2], 1.0f);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
}

TEST(ClippingObject, IndexAndCameraReachTheConnectedObjects)
{
    ClippingObject clip(nullptr);
    ClippingObject other(nullptr);
    Core::Spatial clipped;
    Core::RenderManager manager;
    ASSERT_TRUE(manager.makePairDefaultConnections(&clip, &clipped));
    EXPECT_FALSE(manager.makePairDefaultConnections(&clip, &clipped)) << "connected already";
    // Clipping objects never clip each other, in either order.
    EXPECT_FALSE(manager.makePairDefaultConnections(&clip, &other));
    EXPECT_FALSE(manager.makePairDefaultConnections(&other, &clip));
    EXPECT_FALSE(Core::ConnectionSlotInterface::tryConnect(&clip.clippingInputSlot(), &other.clippingOutputSlot()));
    EXPECT_EQ(clip.clippingOutputSlot().size(), 1u);

    auto own = observe(clip.dirtyFlag());
    auto peer = observe(clipped.clippingInputSlot().dirtyFlag());

    clip.setClippingObjectIndex(0);
    EXPECT_FALSE(own->m_Dirty);
    EXPECT_FALSE(peer->m_Dirty);
    clip.setClippingObjectIndex(7);
    EXPECT_EQ(clip.clippingObjectIndex(), 7u);
    EXPECT_TRUE(own->m_Dirty);
    EXPECT_TRUE(peer->m_Dirty);

    own->m_Dirty = peer->m_Dirty = false;
    clip.setActiveForCurrentCamera(true); // unchanged, announced all the same
    EXPECT_TRUE(peer->m_Dirty);
    EXPECT_FALSE(own->m_Dirty);
    clip.setActiveForCurrentCamera(false);
    EXPECT_FALSE(clip.activeForCurrentCamera());

    own->m_Dirty = false;
    clip.setBehavior(Core::Node::NodeState::inactive);
    EXPECT_TRUE(own->m_Dirty);
}

TEST(ClippingObject, DestructionDisconnectsAndMarksObservers)
{
    Core::Spatial clipped;
    std::shared_ptr<DirtyFlag::Observer> observer;
    {
        ClippingObject clip(nullptr);
        ASSERT_TRUE(
            Core::ConnectionSlotInterface::tryConnect(&clipped.clippingInputSlot(), &clip.clippingOutputSlot()));
        observer = observe(clip.dirtyFlag());
    }
    EXPECT_EQ(clipped.clippingInputSlot().size(), 0u);
    EXPECT_TRUE(observer->m_Dirty);
}

TEST(ClippingObject, ScaleAxesAndProperties)
{
    Core::MerixCore::registerCustomQVariantTypes();
    ClippingObject clip(nullptr);
    EXPECT_EQ(clip.asymmetricScaleDimensionsBitmask(), 3);
    clip.setShapeType(Shape::Box);
    EXPECT_EQ(clip.asymmetricScaleDimensionsBitmask(), 7);

    clip.initializeProperties();
    struct Case
    {
        const char* name;
        const char* displayName;
    };
    for (const Case& c : { Case { "flipped", "flipped" }, Case { "shapeType", "shape type" },
             Case { "maxClippingSize", "max clipping size" } }) {
        const Core::PropertyMetaInfo* info = clip.propertyMetaInfo(QString::fromLatin1(c.name));
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(c.displayName));
        EXPECT_EQ(info->m_Group, QStringLiteral("Clipping"));
        EXPECT_FALSE(info->m_Keyable) << c.name;
    }
    EXPECT_EQ(clip.propertyMetaInfo(QStringLiteral("maxClippingSize"))->m_Visibility, Core::Visibility::Advanced);

    // Writing through the meta-object recomputes the geometry.
    ASSERT_TRUE(clip.setProperty("shapeType", QVariant::fromValue(Shape::Plane)));
    ASSERT_TRUE(clip.setProperty("maxClippingSize", 4.0));
    EXPECT_FLOAT_EQ(clip.intersectionBox().max()[2], 4.0f);
}

} // namespace
} // namespace Merix::Test
