#pragma once

// The scene the photon-map tests light: a floor slab (top at z = 0) with a "Surface material", lit straight down
// by one directional light (the scene's own lights switched off, they would add their photons too), and a
// one-pixel camera on the renderer. Objects come without the default material: the cases choose them.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/physical.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/surface_material.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"
#include "rendering/render_test_support.h"

#include <QtCore/QVariant>

#include <gtest/gtest.h>

namespace Merix::Test {

struct LitFloorScene : RenderTestScene
{
    explicit LitFloorScene(double photonSpacing)
    {
        renderer = make<Core::Renderer::MerixRenderer>("Merix renderer", "Renderer");
        camera = make<Core::Camera>("Camera", "Camera");
        Core::ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        renderer->setProperty("imageWidth", 1);
        renderer->setProperty("imageHeight", 1);
        renderer->setProperty("photonSpacing", photonSpacing);
        for (const auto& [uid, node] : scene->nodes())
            if (auto* other = dynamic_cast<Core::Light*>(node))
                other->setBehavior(Core::Node::NodeState::inactive);
        sun = make<Core::DirectionalLight>("Directional light", "Sun");
        // Turned half about x: photons travel down the z axis.
        sun->setGlobalOrientation(Math::quatd(0.0, 1.0, 0.0, 0.0));
        floor = addCuboid("Floor", Math::vec3d(0.0, 0.0, -0.05), Math::vec3d(4.0, 4.0, 0.1));
        // Photons rest on surface materials; a solid without material absorbs them.
        ground = make<Core::SurfaceMaterial>("Surface material", "Ground");
        connectMaterial(floor, ground);
    }

    template <class T>
    T* make(const char* type, const char* name)
    {
        return makeWithoutDefaultMaterial<T>(type, name);
    }
    Core::SphRigid* addCuboid(const char* name, const Math::vec3d& centre, const Math::vec3d& size)
    {
        auto* cuboid = make<Core::SphRigid>("Cuboid", name);
        EXPECT_NE(cuboid, nullptr);
        cuboid->setProperty("scale", QVariant::fromValue(size));
        cuboid->setProperty("position", QVariant::fromValue(centre));
        return cuboid;
    }
    static void connectMaterial(Core::Physical* object, Core::Material* material)
    {
        Core::ConnectionSlotInterface::connect(&object->materialInputSlot(), &material->materialOutputSlot());
    }

    Core::Renderer::MerixRenderer* renderer = nullptr;
    Core::Camera* camera = nullptr;
    Core::DirectionalLight* sun = nullptr;
    Core::SphRigid* floor = nullptr;
    Core::SurfaceMaterial* ground = nullptr;
};

} // namespace Merix::Test
