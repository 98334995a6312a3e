#pragma once

// Main liquids made as a host makes them: by type name through the scene, initialised as new objects.

#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

namespace Merix::Test {

/// A scene that the host has finished setting up (so that settings are synchronised between levels).
struct MerixSolverScene
{
    MerixSolverScene() { scene.setInitialized(); }

    Core::MerixSolver* add(const QString& name = {})
    {
        Core::Node* node = scene.createObject(QStringLiteral("Merix Solver"), name, Core::Constants::InitMode::New, 0);
        auto* liquid = dynamic_cast<Core::MerixSolver*>(node);
        EXPECT_NE(liquid, nullptr) << "\"Merix Solver\" makes a main liquid";
        return liquid;
    }

    Core::Scene scene;
};

} // namespace Merix::Test
