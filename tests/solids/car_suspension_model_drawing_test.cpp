// What the car suspension node shows in viewers: the sprung-mass box split at the centre of mass, the axle boxes
// in the node's frame, the two arrows, and the warning about a set-up that cannot be shown yet.

#include "car_suspension_test_support.h"
#include "common/message_capture.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/transform_group.h"
#include "core/solids/car_suspension_model.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/rotation_utils.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace Merix::Test {
namespace {

using Core::CarSuspensionModel;
using Core::ConnectionSlotInterface;
using Core::GeometryProvider;
using RenderMode = Core::Spatial::RenderMode;
using Math::vec3d;
using Math::vec3f;

constexpr const char* kNotShownYet
    = "The car suspension model can be visualized only after axle/wheel geometry has been conntected to the axle "
      "input slots (front and rear)  as well as sprung mass geometry to the transform output slot.";

class CarDrawing : public CarScene
{
protected:
    std::vector<GeometryProvider*> drawables()
    {
        std::vector<GeometryProvider*> list;
        car->getDrawables(list);
        return list;
    }
    /// The x range of the eight line vertices of box `index`.
    std::pair<float, float> boxRangeX(std::size_t index) const
    {
        const std::vector<vec3f>& v = car->lines().vertices();
        float lo = v[index * 8][0];
        float hi = lo;
        for (std::size_t i = index * 8; i < index * 8 + 8; ++i) {
            lo = std::min(lo, v[i][0]);
            hi = std::max(hi, v[i][0]);
        }
        return { lo, hi };
    }
};

TEST_F(CarDrawing, NothingIsDrawnWhileInvisibleOrInactive)
{
    buildCar();
    struct Case
    {
        RenderMode mode;
        Core::Node::NodeState behavior;
    };
    const Case cases[] = {
        { RenderMode::invisible, Core::Node::NodeState::active },
        { RenderMode::wireframe, Core::Node::NodeState::inactive },
    };
    for (const Case& c : cases) {
        car->setRenderMode(c.mode);
        car->setBehavior(c.behavior);
        EXPECT_TRUE(drawables().empty()) << static_cast<int>(c.mode);
        EXPECT_TRUE(car->drawablesDirty()) << "nothing was rebuilt";
        EXPECT_TRUE(car->lines().isEmpty());
    }
}

TEST_F(CarDrawing, TheSprungMassIsDrawnInTwoPartsWhenThePlaneThroughTheCentreOfMassCutsIt)
{
    // A body of edge 2 about the origin: the box spans x from -1 to 1, the driving axis is +x, and the centre of
    // mass lies at x = 1.5 - 3 (1 - weight distribution).
    buildCar(2.0, vec3d(0.0, 0.0, 0.0));
    car->setRenderMode(RenderMode::wireframe);
    struct Case
    {
        double distribution;
        int parts;
        float cut; ///< where the two parts meet
    };
    const Case cases[] = {
        { 2.0 / 3.0, 2, 0.5f }, { 0.5, 2, 0.0f }, { 0.1, 1, 0.0f }, // the centre of mass behind the body
        { 0.9, 1, 0.0f }, // in front of it
    };
    for (const Case& c : cases) {
        car->setWeightDistribution(c.distribution);
        ASSERT_EQ(drawables().size(), 3U) << c.distribution;
        EXPECT_FALSE(car->drawablesDirty());
        ASSERT_NEAR(car->drivingAxis()[0], 1.0f, 1e-6f);
        // The sprung-mass parts, then the two axle boxes.
        ASSERT_EQ(car->lines().vertices().size(), static_cast<std::size_t>(c.parts + 2) * 8) << c.distribution;
        EXPECT_EQ(car->lines().indices().size(), static_cast<std::size_t>(c.parts + 2) * 24) << c.distribution;
        const auto [rearLo, rearHi] = boxRangeX(0);
        EXPECT_NEAR(rearLo, -1.0f, 1e-5f) << c.distribution;
        if (c.parts == 2) {
            const auto [frontLo, frontHi] = boxRangeX(1);
            EXPECT_NEAR(rearHi, c.cut, 1e-5f) << c.distribution;
            EXPECT_NEAR(frontLo, c.cut, 1e-5f) << c.distribution;
            EXPECT_NEAR(frontHi, 1.0f, 1e-5f) << c.distribution;
        } else {
            EXPECT_NEAR(rearHi, 1.0f, 1e-5f) << c.distribution;
        }
    }
    const Core::Color32 colour = car->lines().colors().front();
    EXPECT_EQ(colour, Core::Color32(255, 100, 0, 255));
}

TEST(CarDrawingFrames, TheAxleBoxesAreDrawnInTheNodesFrame)
{
    using Math::RotationUtils::quaternionsFromEulerAngles;
    struct Case
    {
        bool parent;
        Math::quatd orientation; ///< of the node in the world
    };
    const Case cases[] = {
        { false, Math::quatd() },
        { false, quaternionsFromEulerAngles(Math::eulerd(30.0, 20.0, 50.0)) },
        // The parent-to-node rotation, the inverse of these, at the gimbal lock of its angles.
        { false, quaternionsFromEulerAngles(Math::eulerd(25.0, 90.0, -35.0)).conjugated() },
        { false, quaternionsFromEulerAngles(Math::eulerd(-60.0, -90.0, 10.0)).conjugated() },
        { true, quaternionsFromEulerAngles(Math::eulerd(-120.0, -45.0, 170.0)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent ? "below a group" : "without parent");
        Core::TransformGroup group;
        CarRig rig;
        if (c.parent) {
            rig.world.managed.enter(&group);
            group.setPosition(vec3d(0.5, -1.0, 2.0));
            group.setOrientationAsEulerAngles(Math::eulerd(0.0, 15.0, 40.0));
            ConnectionSlotInterface::connect(&group.transformOutputSlot(), &rig.car->transformInputSlot());
        }
        rig.car->setGlobalOrientation(c.orientation);
        rig.buildCar();
        rig.car->setRenderMode(RenderMode::wireframe);
        std::vector<GeometryProvider*> list;
        rig.car->getDrawables(list);
        ASSERT_EQ(list.size(), 3U);
        // Every corner of an axle box, kept in the parent's frame, is drawn where it lies in the node's frame.
        Math::matrix44d parentToNode = rig.car->transform().inverted();
        if (c.parent)
            parentToNode = parentToNode * group.transform();
        const std::vector<vec3f>& v = rig.car->lines().vertices();
        ASSERT_GE(v.size(), 16U);
        const std::size_t first = v.size() - 16;
        const Core::AABB* boxes[] = { &rig.car->frontBox(), &rig.car->rearBox() };
        for (std::size_t b = 0; b < 2; ++b) {
            const Core::AABB& box = *boxes[b];
            for (int i = 0; i < 8; ++i) {
                const vec3d corner((i & 4) ? box.max()[0] : box.min()[0], (i & 2) ? box.max()[1] : box.min()[1],
                    (i & 1) ? box.max()[2] : box.min()[2]);
                const vec3d expected = parentToNode * corner;
                const vec3f& drawn = v[first + b * 8 + static_cast<std::size_t>(i)];
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(drawn[k], expected[k], 2e-5) << "box " << b << " corner " << i << " axis " << k;
            }
        }
    }
}

TEST_F(CarDrawing, TheArrowsStartAtTheCentreOfMassAndPointAlongTheDrivingAndUpAxes)
{
    buildCar();
    car->setWeightDistribution(0.6);
    car->setCenterOfMassHeight(0.3);
    car->setRenderMode(RenderMode::smoothShaded);
    const std::vector<GeometryProvider*> list = drawables();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[0], &car->lines());
    EXPECT_EQ(list[1], &car->drivingArrow());
    EXPECT_EQ(list[2], &car->upArrow());
    // The centre of mass: 40 % of the way from the front axle (x 1.5) to the rear one, 0.3 above the axles.
    const vec3d centre = -car->pivot();
    EXPECT_NEAR(centre[0], 0.3, 1e-6);
    EXPECT_NEAR(centre[2], 0.3, 1e-6);
    struct Case
    {
        const Core::IndexedTriMesh* arrow;
        int along;
    };
    for (const Case& c : { Case { &car->drivingArrow(), 0 }, Case { &car->upArrow(), 2 } }) {
        const Core::AABB box = c.arrow->calculateAABB();
        for (int k = 0; k < 3; ++k) {
            if (k == c.along) {
                EXPECT_NEAR(box.min()[k], centre[k], 1e-5) << "starts at the centre of mass, axis " << k;
                EXPECT_GT(box.max()[k], centre[k] + 0.9) << "points along +" << k;
            } else {
                EXPECT_LT(box.max()[k] - box.min()[k], 0.2f) << "thin across, axis " << k;
                EXPECT_NEAR(0.5 * (box.min()[k] + box.max()[k]), centre[k], 1e-5) << k;
            }
        }
    }
}

TEST_F(CarDrawing, AnAnalysisWithoutAnUpDirectionDrawsNoUpArrowAndRaisesNothing)
{
    // One cube per axle, one behind the other along x: the widest extent of the front axle ties and picks x, the
    // driving axis, so the analysis finds no direction across them.
    ConnectionSlotInterface::connect(
        &car->frontAxleSlot(), &wheel(QStringLiteral("Front"), 1.5, 0.0)->triangleMeshOutputSlot());
    ConnectionSlotInterface::connect(
        &car->rearAxleSlot(), &wheel(QStringLiteral("Rear"), -1.5, 0.0)->triangleMeshOutputSlot());
    body = world.add(QStringLiteral("Body"), 1.0);
    ConnectionSlotInterface::connect(&car->transformOutputSlot(), &body->transformInputSlot());
    car->setRenderMode(RenderMode::wireframe);
    std::vector<GeometryProvider*> list;
    ASSERT_NO_THROW(car->getDrawables(list));
    EXPECT_EQ(car->upAxis().squaredLength(), 0.0f);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[1], &car->drivingArrow());
    EXPECT_TRUE(car->upArrow().isEmpty());
}

TEST_F(CarDrawing, AnIncompleteSetUpDrawsNothingAndIsTriedAgainAtTheNextCall)
{
    car->setRenderMode(RenderMode::wireframe);
    EXPECT_TRUE(drawables().empty());
    EXPECT_TRUE(car->drawablesDirty());
    buildCar();
    EXPECT_EQ(drawables().size(), 3U);
    EXPECT_FALSE(car->drawablesDirty());
    const std::size_t lines = car->lines().indices().size();
    // Cached: a second call appends the same providers without rebuilding them.
    EXPECT_EQ(drawables().size(), 3U);
    EXPECT_EQ(car->lines().indices().size(), lines);
}

TEST(CarDrawingWarning, ShowingTheNodeBeforeItsSetUpIsCompleteWarnsAndStillSwitches)
{
    struct Case
    {
        bool complete;
        RenderMode from, to;
        std::size_t warnings;
    };
    const Case cases[] = {
        { false, RenderMode::invisible, RenderMode::wireframe, 1 },
        { false, RenderMode::wireframe, RenderMode::smoothShaded, 1 },
        { false, RenderMode::wireframe, RenderMode::wireframe, 0 },
        { false, RenderMode::wireframe, RenderMode::invisible, 0 },
        { true, RenderMode::wireframe, RenderMode::smoothShaded, 0 },
        { true, RenderMode::invisible, RenderMode::wireframe, 0 },
    };
    for (const Case& c : cases) {
        CarRig rig;
        if (c.complete)
            rig.buildCar();
        rig.car->setRenderMode(c.from);
        MessageCapture capture;
        rig.car->setRenderMode(c.to);
        const std::vector<QString> texts = capture.texts(QtWarningMsg);
        ASSERT_EQ(texts.size(), c.warnings) << static_cast<int>(c.from) << " to " << static_cast<int>(c.to);
        if (c.warnings) {
            EXPECT_EQ(texts.front(), QString::fromLatin1(kNotShownYet));
        }
        EXPECT_EQ(rig.car->renderMode(), c.to);
    }
}

TEST(CarDrawingWarning, ANodeNotYetInitialisedSwitchesWithoutWarning)
{
    CarSuspensionModel fresh(nullptr);
    MessageCapture capture;
    fresh.setRenderMode(RenderMode::wireframe);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    EXPECT_EQ(fresh.renderMode(), RenderMode::wireframe);
}

} // namespace
} // namespace Merix::Test
