// The equation-of-state liquid's factory and the liquid it builds.

#include "core/scene/plugin_factory.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "scene/scene_managers_support.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaEnum>
#include <QtCore/QMetaObject>

#include <memory>

using namespace Merix::Core;
using Merix::Test::ManagedScene;

TEST(EosSphFactory, AnswersItsIdentity)
{
    const EosSphFactory factory;
    EXPECT_EQ(factory.pluginName(), QStringLiteral("EOS-SPH solver"));
    EXPECT_EQ(factory.pluginVersion(), Version(3, 2, 0));
    EXPECT_EQ(factory.pluginHelp(), QStringLiteral("Equation-of-state-based fluid solver."));
    EXPECT_EQ(factory.pluginType(), Constants::ObjectType::ObjectParticleFluid);
    EXPECT_EQ(factory.pluginInherits(), QStringLiteral("SphLiquidSolver"));
    EXPECT_EQ(factory.objectName(), QStringLiteral("SphSolver"));
    EXPECT_EQ(static_cast<int>(factory.objectType()), 1);
    EXPECT_TRUE(factory.showInAddMenu());
    EXPECT_FALSE(factory.isExperimental());
    EXPECT_TRUE(factory.isInternal());
    EXPECT_FALSE(factory.pluginVendor().isEmpty());
}

TEST(EosSphFactory, BuildsALiquidWithItsStartValues)
{
    EosSphFactory factory;
    std::unique_ptr<Object> made(factory.createInstance());
    auto* liquid = dynamic_cast<EosSphSolver*>(made.get());
    ASSERT_NE(liquid, nullptr);
    EXPECT_EQ(liquid->factory(), &factory);
    EXPECT_EQ(liquid->kappa(), 6400.0);
    EXPECT_EQ(liquid->gamma(), 1.0);
    EXPECT_EQ(liquid->pressureTerm(), EosSphSolver::EosPressure::CurrentDensity);
    EXPECT_NE(liquid->objectMask() & 0x08u, 0u) << "a fluid neighbour of the density step";
    EXPECT_NE(dynamic_cast<SolverGraphBuilder*>(liquid), nullptr);
    EXPECT_STREQ(liquid->metaObject()->className(), "Merix::Core::EosSphSolver");
    EXPECT_STREQ(liquid->metaObject()->superClass()->className(), "Merix::Core::SphLiquidSolver");

    // The settings are Qt properties, the pressure term a Qt enum with its two keys.
    EXPECT_EQ(liquid->property("kappa").toDouble(), 6400.0);
    EXPECT_TRUE(liquid->setProperty("gamma", 7.0));
    EXPECT_EQ(liquid->gamma(), 7.0);
    const QMetaEnum pressure = QMetaEnum::fromType<EosSphSolver::EosPressure>();
    EXPECT_EQ(pressure.keyToValue("CurrentDensity"), 1);
    EXPECT_EQ(pressure.keyToValue("PredictedDensity"), 2);
    EXPECT_TRUE(liquid->setProperty("pressureTerm", QVariant::fromValue(EosSphSolver::EosPressure::PredictedDensity)));
    EXPECT_EQ(liquid->pressureTerm(), EosSphSolver::EosPressure::PredictedDensity);
}

TEST(EosSphFactory, UnnamedLiquidsAreNumberedFromOne)
{
    ManagedScene managed;
    Node* first = managed.create(QStringLiteral("EOS-SPH solver"));
    Node* second = managed.create(QStringLiteral("EOS-SPH solver"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->objectName(), QStringLiteral("SphSolver_1"));
    EXPECT_EQ(second->objectName(), QStringLiteral("SphSolver_2"));
    EXPECT_NE(dynamic_cast<EosSphSolver*>(first), nullptr);
}
