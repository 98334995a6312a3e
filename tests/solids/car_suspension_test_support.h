#pragma once

// A car of five cubes below a suspension node, shared by the suspension's tests.

#include "core/objects/connection_slot_interface.h"
#include "core/solids/car_suspension_model.h"
#include "solid_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <memory>

namespace Merix::Test {

inline constexpr float kGravity = -9.81f;

/// A scene with an initialised car suspension node. buildCar adds a car of five cubes: two wheels per axle 3 m
/// apart along x and 1.6 m apart along y, and a body hung below the node. The node and the solids leave the
/// scene before they go.
class CarRig
{
public:
    CarRig()
        : car(std::make_unique<Core::CarSuspensionModel>(nullptr))
    {
        car->setObjectName(QStringLiteral("Car"));
        world.managed.enter(car.get());
        car->initialize(Core::Constants::InitMode::New);
    }
    ~CarRig() { world.managed.leaveScene(); }
    CarRig(const CarRig&) = delete;
    CarRig& operator=(const CarRig&) = delete;

    Core::SphRigid* wheel(const QString& name, double x, double y)
    {
        Core::SphRigid* solid = world.add(name, 0.5);
        solid->setPosition(Math::vec3d(x, y, 0.0));
        return solid;
    }
    /// Wheels on both axles and the body, a cube of `bodyEdge` at `bodyPosition`, below the node.
    void buildCar(double bodyEdge = 1.0, const Math::vec3d& bodyPosition = Math::vec3d(0.0, 0.0, 0.5))
    {
        using Core::ConnectionSlotInterface;
        for (double y : { -0.8, 0.8 }) {
            ConnectionSlotInterface::connect(
                &car->frontAxleSlot(), &wheel(QStringLiteral("Front"), 1.5, y)->triangleMeshOutputSlot());
            ConnectionSlotInterface::connect(
                &car->rearAxleSlot(), &wheel(QStringLiteral("Rear"), -1.5, y)->triangleMeshOutputSlot());
        }
        body = world.add(QStringLiteral("Body"), bodyEdge);
        body->setPosition(bodyPosition);
        ConnectionSlotInterface::connect(&car->transformOutputSlot(), &body->transformInputSlot());
    }
    bool shown(const char* name) { return car->propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor; }

    SolidScene world;
    std::unique_ptr<Core::CarSuspensionModel> car;
    Core::SphRigid* body = nullptr;
};

class CarScene : public ::testing::Test, public CarRig
{ };

} // namespace Merix::Test
