#pragma once

// A new, initialised scene with its static objects (up axis z), in which objects are created as the user
// creates them: with default connections.

#include "core/field_interfaces/force_field.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/physical.h"
#include "core/scene/scene.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/constants.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <vector>

namespace Merix::Test {

struct FieldScene : testing::Test
{
    FieldScene()
    {
        scene.createAndInitStaticObjects();
        scene.setInitialized();
        scene.onInitializationCallback();
    }

    template <class T = Core::Node>
    T* create(const char* type, Core::Constants::InitMode mode = Core::Constants::InitMode::New)
    {
        auto* node = dynamic_cast<T*>(scene.createObject(QString::fromLatin1(type), {}, mode, 0));
        EXPECT_NE(node, nullptr) << type;
        return node;
    }

    Core::Node* defaultGravity() { return scene.findNode(800); }

    /// The fields on the physical object's "ForceField" input, in connection order.
    static std::vector<Core::ForceField*> fieldsOf(const Core::Physical& physical)
    {
        std::vector<Core::ForceField*> fields;
        physical.forceFieldInputSlot().forEachConnectedObject([&](Core::ForceField* f) { fields.push_back(f); });
        return fields;
    }

    static void link(Core::Physical& physical, Core::ForceField& field)
    {
        Core::ConnectionSlotInterface::connect(&field.forceFieldOutputSlot(), &physical.forceFieldInputSlot());
    }

    /// Gives the liquid `count` particles with the positions and velocities given (missing ones stay zero).
    static void fill(Core::SphLiquidSolver& liquid, const std::vector<Math::vec3f>& positions,
        const std::vector<Math::vec3f>& velocities = {})
    {
        liquid.resizeParticlesVector(positions.size(), false);
        Core::BufferSet& set = *liquid.particles();
        Math::vec3f* p = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
        Math::vec3f* v = set.getTypedBuffer<Math::vec3f>("Velocity")->typedData();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            p[i] = positions[i];
            v[i] = i < velocities.size() ? velocities[i] : Math::vec3f(0.0f, 0.0f, 0.0f);
        }
    }

    Core::Scene scene;
};

} // namespace Merix::Test
