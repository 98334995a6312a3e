// Particle colours by mode, their settings and the colour legend.

#include "core/rendering/surface_material.h"
#include "core/objects/property_meta_info.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "solvers/solver_scene_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::SceneTestSolver;
using Merix::Test::SolverScene;
using Merix::Test::TestParticleSolver;

namespace {

/// A solver of four particles at x = 0, 1, 2, 4 with velocities along x of the same values.
struct ColoredSolver : testing::Test
{
    ColoredSolver()
    {
        solver.resizeParticlesVector(4, false);
        const float xs[] = { 0.0f, 1.0f, 2.0f, 4.0f };
        for (std::size_t i = 0; i < 4; ++i) {
            solver.position(i) = Math::vec3f(xs[i], 0.0f, 0.0f);
            velocities()[i] = Math::vec3f(xs[i], 0.0f, 0.0f);
        }
    }

    Math::vec3f* velocities() { return solver.particleSet().getTypedBuffer<Math::vec3f>("Velocity")->typedData(); }
    Color32 color(std::size_t i) { return solver.particleSet().getTypedBuffer<Color32>("Color")->typedData()[i]; }

    TestParticleSolver solver;
};

const Color32 kMinColor(63, 126, 189, 255);
const Color32 kMaxColor(255, 255, 255, 255);

} // namespace

TEST_F(ColoredSolver, UniformColoursTakeTheObjectColourOpaque)
{
    solver.setColor(Color32(10, 20, 30, 40));
    solver.setColoring(ParticleSolver::None);
    solver.colorizeParticles();
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(color(i), Color32(10, 20, 30, 255));
    EXPECT_TRUE(solver.getColorGradientLabel().isEmpty());
}

TEST_F(ColoredSolver, PositionColouringSpreadsTheKeysOverTheRange)
{
    solver.setColoring(ParticleSolver::xPositionBased);
    solver.colorizeParticles();
    EXPECT_EQ(solver.getColorGradientLabel(), QStringLiteral("Position X"));
    EXPECT_DOUBLE_EQ(solver.minColoringRange(), 0.0);
    EXPECT_DOUBLE_EQ(solver.midColoringRange(), 2.0);
    EXPECT_DOUBLE_EQ(solver.maxColoringRange(), 4.0);
    EXPECT_EQ(color(0), kMinColor);
    EXPECT_EQ(color(3), kMaxColor);
    EXPECT_EQ(color(2), Color32(190, 213, 236, 255));

    // A fixed range keeps the user's keys.
    solver.setAutomaticRange(false);
    solver.setMaxColoringRange(8.0);
    solver.colorizeParticles();
    EXPECT_DOUBLE_EQ(solver.maxColoringRange(), 8.0);
    EXPECT_NE(color(3), kMaxColor);
}

TEST_F(ColoredSolver, RangeExclusivelyAndHiddenScriptedParticles)
{
    solver.setColoring(ParticleSolver::xVelocityBased);
    solver.setRenderOnlyInRange(true);
    solver.setRenderInactiveParticles(false);
    solver.flag(2) = ParticleSolver::kFlagScripted;
    solver.colorizeParticles();
    EXPECT_EQ(solver.getColorGradientLabel(), QStringLiteral("Velocity X"));
    EXPECT_EQ(color(0).alpha(), 0); // the smallest value counts as outside
    EXPECT_EQ(color(3), kMaxColor);
    EXPECT_EQ(color(2).alpha(), 0);
    EXPECT_EQ(color(1).alpha(), 255);
}

TEST_F(ColoredSolver, ParticleTypesByFlags)
{
    solver.setColor(Color32(1, 2, 3, 100));
    solver.setColoring(ParticleSolver::ParticleTypeBased);
    const std::uint8_t flags[] = { 1, 2, 3, 0 };
    for (std::size_t i = 0; i < 4; ++i)
        solver.flag(i) = flags[i];
    solver.colorizeParticles();
    EXPECT_EQ(color(0), Color32(255, 0, 0, 255));
    EXPECT_EQ(color(1), Color32(0, 255, 0, 255));
    EXPECT_EQ(color(2), Color32(0, 255, 0, 255));
    EXPECT_EQ(color(3), Color32(1, 2, 3, 100));
}

TEST_F(ColoredSolver, SpeedAndMemoryLocationUseTheirRecordedRanges)
{
    solver.setMinMaxVelocity(0.0, 0.0);
    solver.colorizeParticles();
    EXPECT_EQ(solver.getColorGradientLabel(), QStringLiteral("Velocity"));
    EXPECT_DOUBLE_EQ(solver.maxColoringRange(), 0.0);

    solver.setColoring(ParticleSolver::MemoryLocationBased);
    solver.colorizeParticles();
    EXPECT_DOUBLE_EQ(solver.midColoringRange(), 2.0);
    EXPECT_DOUBLE_EQ(solver.maxColoringRange(), 4.0);
    EXPECT_NE(color(3), kMaxColor);
}

TEST_F(ColoredSolver, BaseModesReportAndColourUniformly)
{
    struct Case
    {
        ParticleSolver::ParticleColoring mode;
        const char* text;
    };
    const Case cases[] = {
        { ParticleSolver::DensityBased, ": DensityBased coloring not implemented for this solver." },
        { ParticleSolver::DivergenceBased, ": DivergenceBased coloring not implemented for this solver." },
        { ParticleSolver::VorticityBased, ": VorticityBased coloring not implemented for this solver." },
        { ParticleSolver::TemperatureBased, ": temperature-based coloring not implemented for this solver." },
        { ParticleSolver::YPlusBased, ": y+ coloring not implemented for this solver." },
        { ParticleSolver::yCSSGradientBased, ": CSSGradientBased coloring not implemented for this solver." },
        { ParticleSolver::SurfaceParticles, ": SurfaceParticles coloring not implemented for this solver." },
    };
    solver.setObjectName(QStringLiteral("Liquid"));
    solver.setColor(Color32(9, 8, 7, 6));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        solver.setColoring(c.mode);
        MessageCapture capture;
        solver.colorizeParticles();
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QStringLiteral("\"Liquid\" ") + c.text });
        EXPECT_EQ(color(1), Color32(9, 8, 7, 255));
    }
    // An absent surface-area column colours uniformly without a message.
    solver.setColoring(ParticleSolver::SurfaceArea);
    MessageCapture capture;
    solver.colorizeParticles();
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_EQ(color(1), Color32(9, 8, 7, 255));
}

TEST_F(ColoredSolver, MissingOrDisabledColumnsFailBeforeAnyColourIsWritten)
{
    const Color32 before = color(0);
    for (const char* name : { "Velocity", "Color" }) {
        SCOPED_TRACE(name);
        TestParticleSolver other;
        other.resizeParticlesVector(3, false);
        other.particleSet().setBufferEnabled(other.particleSet().findBuffer(name), false);
        other.setColoring(ParticleSolver::xVelocityBased);
        expectCriticalThrow<std::invalid_argument>(
            [&] { other.colorizeParticles(); }, "Buffer " + std::string(name) + " does not exist!");
    }
    solver.setColoring(ParticleSolver::PressureBased);
    expectCriticalThrow<std::invalid_argument>([&] { solver.colorizeParticles(); }, "Buffer Pressure does not exist!");
    expectCriticalThrow<std::invalid_argument>(
        [&] { solver.colorizePositionBased(3); }, "Position component 3 does not exist!");
    EXPECT_EQ(color(0), before);
}

TEST(ParticleSolverColoring, AnEmptySolverStillResetsLabelAndSwitch)
{
    TestParticleSolver solver;
    solver.setRenderOnlyInRange(true);
    solver.colorizeParticles();
    EXPECT_TRUE(solver.getColorMapper().m_zeroAlphaOutOfRange);
    EXPECT_TRUE(solver.getColorGradientLabel().isEmpty());
}

TEST(ParticleSolverColoring, SettingsMarkTheColoursAndLegendUnitsFollowTheMode)
{
    TestParticleSolver solver;
    solver.m_colorsOutdated = false;
    solver.setAutomaticRange(true);
    EXPECT_FALSE(solver.m_colorsOutdated);
    solver.setMidColoringRange(0.5);
    EXPECT_FALSE(solver.m_colorsOutdated);
    solver.setMinRangeColor(solver.minRangeColor());
    EXPECT_TRUE(solver.m_colorsOutdated);
    solver.m_colorsOutdated = false;
    solver.setMidColoringRange(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(solver.m_colorsOutdated);
    solver.m_colorsOutdated = false;
    solver.setColor(Color32(1, 1, 1, 1));
    EXPECT_FALSE(solver.m_colorsOutdated);
    solver.setOpacity(0.5);
    EXPECT_FALSE(solver.m_colorsOutdated);

    struct Case
    {
        ParticleSolver::ParticleColoring mode;
        Units::Unit unit;
    };
    const Case cases[] = {
        { ParticleSolver::yVelocityBased, Units::Unit(units::velocity::meters_per_second {}) },
        { ParticleSolver::PressureBased, Units::Unit(units::pressure::pascals {}) },
        { ParticleSolver::DensityBased, Units::Unit(units::density::kilograms_per_cubic_meter {}) },
        { ParticleSolver::zPositionBased, Units::Unit(units::length::meters {}) },
        { ParticleSolver::VorticityBased, Units::Unit(units::frequency::hertz {}) },
        { ParticleSolver::TemperatureBased, Units::Unit(units::temperature::celsius {}) },
        { ParticleSolver::CSSGradientBased, Units::Unit(units::dimensionless::scalar {}) },
        { ParticleSolver::None, Units::Unit::dimensionless() },
        { ParticleSolver::YPlusBased, Units::Unit::dimensionless() },
    };
    for (const Case& c : cases) {
        solver.setColoring(c.mode);
        EXPECT_EQ(solver.getColorGradientUnit(), c.unit) << c.mode;
    }
    EXPECT_TRUE(solver.m_colorsOutdated);
    solver.setColoring(ParticleSolver::None);
    solver.m_colorsOutdated = false;
    solver.setColor(Color32(2, 2, 2, 2));
    EXPECT_TRUE(solver.m_colorsOutdated);
}

TEST(ParticleSolverColoring, LegendRuleRangeLocksAndVisibility)
{
    SolverScene scene;
    SceneTestSolver* solver = scene.add(QStringLiteral("Liquid"));
    EXPECT_FALSE(solver->propertyMetaInfo(QStringLiteral("minColoringRange"))->isWritable());
    solver->setAutomaticRange(false);
    EXPECT_TRUE(solver->propertyMetaInfo(QStringLiteral("maxColoringRange"))->isWritable());
    solver->setAutomaticRange(true);

    solver->setColorGradientVisibility(Object::ShowColorGradient::Never);
    EXPECT_FALSE(solver->showColorGradient());
    solver->setColorGradientVisibility(Object::ShowColorGradient::Always);
    EXPECT_TRUE(solver->showColorGradient());
    solver->setColorGradientVisibility(Object::ShowColorGradient::Dynamically);
    solver->setShowStatistics(true);
    EXPECT_FALSE(solver->showColorGradient()); // no particles
    solver->resizeParticlesVector(2, false);
    solver->colorizeParticles();
    EXPECT_TRUE(solver->showColorGradient());
    solver->setShowStatistics(false);
    EXPECT_FALSE(solver->showColorGradient());
    solver->setShowStatistics(true);

    SurfaceMaterial material(nullptr);
    ConnectionSlotInterface::connect_throw(
        &material.materialOutputSlot(), solver->getSlotMap()->findSlot(QStringLiteral("Material"), false));
    EXPECT_TRUE(solver->showColorGradient());
    material.setOverrideColor(true);
    EXPECT_FALSE(solver->showColorGradient());
    material.setOverrideColor(false);

    solver->setColoring(ParticleSolver::None);
    solver->colorizeParticles();
    EXPECT_FALSE(solver->showColorGradient());
    EXPECT_TRUE(solver->propertyMetaInfo(QStringLiteral("color"))->m_ShowInPropertyEditor);
    EXPECT_FALSE(solver->isPropertyGroupEnabled(QStringLiteral("Coloring")));
    solver->setColoring(ParticleSolver::TemperatureBased);
    EXPECT_FALSE(solver->propertyMetaInfo(QStringLiteral("color"))->m_ShowInPropertyEditor);
    EXPECT_TRUE(solver->isPropertyGroupEnabled(QStringLiteral("Coloring")));

    solver->setRenderMode(Spatial::RenderMode::wireframe);
    solver->setOpacity(0.5);
    EXPECT_TRUE(solver->isVisible());
    EXPECT_TRUE(solver->hasTransparency());
    solver->setOpacity(0.0);
    EXPECT_FALSE(solver->isVisible());
    solver->setOpacity(1.0);
    solver->setRenderMode(Spatial::RenderMode::invisible);
    EXPECT_FALSE(solver->isVisible());
}
