#pragma once

// A scene with a renderer, a camera and liquids built from particle lattices, for the tests of the smooth
// liquid surface: the surface-particle pass, the signed distance field and the ray march.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/objects/connection_slot_interface.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/tracer_records.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_solver.h"
#include "core/utility/file_path.h"
#include "rendering/render_test_support.h"
#include "solvers/test_particle_solver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Merix::Test::FluidSurface {

using Core::Renderer::MerixRenderer;
using Core::Renderer::TracerHints;
using Core::Renderer::TracerIntersection;
using Math::vec3f;

/// The particle spacing of the test liquids.
inline constexpr float kLatticeSpacing = 0.02f;

/// Lattice points of spacing `s` within `radius` of the origin (the boundary included up to rounding).
inline std::vector<vec3f> latticeBall(float s, float radius)
{
    std::vector<vec3f> points;
    const int n = static_cast<int>(std::ceil(radius / s));
    for (int i = -n; i <= n; ++i)
        for (int j = -n; j <= n; ++j)
            for (int k = -n; k <= n; ++k) {
                const vec3f p(static_cast<float>(i) * s, static_cast<float>(j) * s, static_cast<float>(k) * s);
                if (p.length() <= radius * (1.0f + 1e-5f))
                    points.push_back(p);
            }
    return points;
}

inline TracerHints cameraHints()
{
    TracerHints hints;
    hints.maxDistance = TracerIntersection::kNoHitDistance;
    return hints;
}

struct FluidSurfaceScene : RenderTestScene
{
    FluidSurfaceScene()
    {
        renderer = make<MerixRenderer>("Merix renderer", "Renderer");
        camera = make<Core::Camera>("Camera", "Camera");
        Core::ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        // Each build renders a frame: one pixel is enough to look at the scene it leaves behind.
        renderer->setProperty("imageWidth", 1);
        renderer->setProperty("imageHeight", 1);
    }
    // These cases give the liquid its material themselves or look at its own colour.
    template <class T>
    T* make(const char* type, const char* name)
    {
        return makeWithoutDefaultMaterial<T>(type, name);
    }
    /// A liquid of particle spacing `spacing` with particles at `positions`.
    Core::ParticleSolver* addLiquid(const char* name, float spacing, const std::vector<vec3f>& positions)
    {
        auto* liquid = make<Core::ParticleSolver>("Merix Solver", name);
        EXPECT_NE(liquid, nullptr);
        liquid->setProperty("spacing", static_cast<double>(spacing));
        liquid->addParticles(particleBatch(positions), false);
        return liquid;
    }
    /// The frame's scene, as a frame rendering builds it before tracing.
    void build() { renderer->renderCurrentFrame(0, { camera }, nullptr, {}); }
    TracerIntersection trace(const vec3f& origin, const vec3f& direction, TracerHints hints = cameraHints()) const
    {
        return renderer->getIntersection(Core::Ray(origin, direction / direction.length()), hints);
    }

    template <class T>
    static T* column(Core::ParticleSolver* liquid, const char* name)
    {
        auto* buffer = liquid->particleColumns().getTypedBuffer<T>(name, true);
        return buffer && buffer->isEnabled() ? buffer->typedData() : nullptr;
    }
    static const vec3f* positions(Core::ParticleSolver* liquid) { return column<vec3f>(liquid, "Position"); }

    MerixRenderer* renderer = nullptr;
    Core::Camera* camera = nullptr;
};

} // namespace Merix::Test::FluidSurface
