#pragma once

// A boundary solver and a main liquid made through the scene, with helpers to place liquid particles by their
// depth below the boundary plane.

#include "core/buffers/buffer_set.h"
#include "core/solvers/boundary_solver.h"
#include "solvers/merix_solver_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Test {

struct OpenBoundaryScene
{
    /// A boundary solver at the origin with the identity orientation (liquid side +y, normal (0, −1, 0)), scale
    /// 1 × _ × 1, and a liquid of the same spacing.
    explicit OpenBoundaryScene(double spacing = 0.01)
    {
        Core::Node* node = liquids.scene.createObject(
            QStringLiteral("Boundary solver"), QStringLiteral("Boundary"), Core::Constants::InitMode::New, 0);
        boundary = dynamic_cast<Core::BoundarySolver*>(node);
        EXPECT_NE(boundary, nullptr) << "\"Boundary solver\" makes a boundary solver";
        boundary->setSpacing(spacing);
        boundary->setScale(Math::vec3d(1.0, 1.0, 1.0));
        liquid = liquids.add(QStringLiteral("Liquid"));
        liquid->setSpacing(spacing);
    }

    /// Replaces the liquid's particles; depth is along +y, the lateral coordinates are x and z.
    void setLiquid(const std::vector<Math::vec3f>& positions, const std::vector<Math::vec3f>& velocities = {})
    {
        liquid->resizeParticlesVector(positions.size(), false);
        Math::vec3f* p = liquid->positionRef().data();
        Math::vec3f* v = liquidVelocities();
        std::uint32_t* ids = liquidIds();
        std::uint8_t* flags = liquid->particleStates();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            p[i] = positions[i];
            v[i] = i < velocities.size() ? velocities[i] : Math::vec3f(0.0f, 0.0f, 0.0f);
            ids[i] = static_cast<std::uint32_t>(i);
            flags[i] = 0;
        }
    }

    /// The default settings with the spacing factor 1, so that e equals the spacing.
    static Core::BoundarySolver::Properties unitFactor()
    {
        Core::BoundarySolver::Properties settings;
        settings.spacingFactor = 1.0;
        return settings;
    }

    void generate() { boundary->generateBoundaryParticles({ liquid }); }

    Math::vec3f* liquidVelocities()
    {
        return liquid->particleColumns().getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    }
    std::uint32_t* liquidIds() { return liquid->particleColumns().getTypedBuffer<std::uint32_t>("ID")->typedData(); }

    const Math::vec3f* boundaryPositions() { return boundary->positionRef().data(); }
    const Math::vec3f* boundaryVelocities()
    {
        return boundary->particleColumns().getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    }
    const std::uint32_t* boundaryIds()
    {
        return boundary->particleColumns().getTypedBuffer<std::uint32_t>("ID")->typedData();
    }
    std::uint8_t* boundaryFlags() { return boundary->particleStates(); }

    MerixSolverScene liquids;
    Core::BoundarySolver* boundary = nullptr;
    Core::MerixSolver* liquid = nullptr;
};

} // namespace Merix::Test
