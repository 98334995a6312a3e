// The snow solver as an object (defaults, settings with their meta information, buffers, boundary models) and its
// constitutive algebra.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/solvers/snow/snow_operators.h"
#include "scene/scene_managers_support.h"
#include "solvers/snow/snow_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QVariant>

#include <cmath>
#include <string>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::diagonal;
using Merix::Test::expectNear;
using Merix::Test::PlacedSnow;
using matrix33f = SnowSolver::matrix33f;

namespace {

struct SnowScene
{
    SnowSolver* add()
    {
        auto* snow = static_cast<SnowSolver*>(managed.create(QStringLiteral("Snow solver")));
        snow->initialize(Constants::InitMode::New);
        return snow;
    }
    Merix::Test::ManagedScene managed;
};

} // namespace

TEST(SnowSolver, ANewSolverImposesTheSnowDefaultsOnTheLiquid)
{
    SnowScene scene;
    SnowSolver* snow = scene.add();
    const std::vector<std::pair<const char*, QVariant>> expected = {
        { "restDensity", 400.0 },
        { "dynamicShearViscosity", 0.0 },
        { "dynamicBulkViscosity", 0.0 },
        { "cohesion", 0.0 },
        { "forceCoefficient", 1.2 },
        { "shearFriction", 1.0 },
        { "bulkFriction", 0.0 },
        { "stuckThreshold", 0.9 },
        { "maxDensityThreshold", 1.8 },
        { "minDensityClampValue", 0.0 },
        { "minFluidMaxDensityCoefficient", 99999.0 },
        { "elasticMaxIterations", 100 },
        { "elasticMinIterations", 1 },
        { "elasticTolerance", 0.001 },
        { "youngModulus", 140000.0 },
        { "poissonsRatio", 0.2 },
        { "criticalCompression", 0.025 },
        { "criticalStretch", 0.0075 },
        { "applyCauchy", true },
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(snow->property(name), value) << name;
    EXPECT_EQ(snow->cohesionModel(), SphLiquidSolver::CohesionModel::PotentialForce);
    EXPECT_EQ(snow->elasticStoppingCriterion(), IterativeSolverProperties::AvgResidual);
    EXPECT_EQ(snow->elasticSolverType(), SnowSolver::Bicgstab);
    EXPECT_EQ(snow->boundaryModel(), SnowSolver::Stress);
    EXPECT_EQ(snow->fallBackOption(), SnowSolver::Explicit);
    EXPECT_EQ(snow->solveType(), SnowSolver::SemiImplicit);
    EXPECT_NE(snow->objectMask() & 16u, 0u);
    EXPECT_FALSE(snow->supportsRefinement());
    EXPECT_TRUE(snow->densityBasedTransparency());
}

TEST(SnowSolver, SettingsCarryTheirTextsGroupsKeyabilityAndLevels)
{
    SnowScene scene;
    SnowSolver* snow = scene.add();
    struct Row
    {
        const char* name;
        const char* display;
        const char* group;
        bool keyable;
        Visibility level;
    };
    const Row rows[] = {
        { "criticalCompression", "critical compression", "Snow Solver", true, Visibility::Standard },
        { "poissonsRatio", "Poisson's ratio", "Snow Solver", true, Visibility::Standard },
        { "applyPlasticUpdate", "apply plastic update", "Snow Solver", false, Visibility::Advanced },
        { "solveType", "solve type", "Numerics", false, Visibility::Advanced },
        { "useKernelCorrectionForVelGrad", "corr. for vel. grad.", "Numerics", false, Visibility::Level1 },
        { "usePreconditioner", "use preconditioner", "Numerics", false, Visibility::Standard },
        { "boundaryModel", "boundary model", "Boundary Handling", false, Visibility::Level1 },
        { "elasticMaxIterations", "max. iterations", "Elastic Solver", false, Visibility::Standard },
        { "elasticSolverType", "solver", "Elastic Solver", false, Visibility::Level1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = snow->propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromUtf8(row.display));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_EQ(info->m_Keyable, row.keyable);
        EXPECT_EQ(info->m_Visibility, row.level);
    }
    EXPECT_EQ(snow->propertyMetaInfo(QStringLiteral("applyCauchy")), nullptr);
    EXPECT_EQ(snow->propertyMetaInfo(QStringLiteral("criticalStretch"))->m_Description,
        QStringLiteral("Defines the stretch at which the snow starts to deform plastically."));
    // The registered Poisson range keeps both ends; Young's modulus excludes 0.
    const auto* poisson = dynamic_cast<const Properties::FloatingPointRange<double>*>(
        &snow->propertyMetaInfo(QStringLiteral("poissonsRatio"))->m_QuantityInfo.range());
    ASSERT_NE(poisson, nullptr);
    EXPECT_EQ(poisson->minimum(), -1.0);
    EXPECT_EQ(poisson->maximum(), 0.5);
    EXPECT_FALSE(snow->propertyMetaInfo(QStringLiteral("youngModulus"))->m_QuantityInfo.range().isInside(0.0));
    EXPECT_FALSE(snow->isPropertyGroupEnabled(QStringLiteral("Viscosity")));
}

TEST(SnowSolver, PoissonsRatioRefusesTheEndsWhereTheStressIsUndefined)
{
    PlacedSnow snow;
    for (const double refused : { -1.0, 0.5, 0.7, -2.0, std::nan("") }) {
        SCOPED_TRACE(refused);
        snow.setPoissonsRatio(0.3);
        const Merix::Test::MessageCapture capture;
        snow.setProperty("poissonsRatio", refused);
        EXPECT_EQ(snow.poissonsRatio(), 0.3);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    }
    snow.setPoissonsRatio(0.49);
    EXPECT_EQ(snow.poissonsRatio(), 0.49);
    EXPECT_TRUE(std::isfinite(snow.computeCauchyStress(diagonal(0.01f, 0.0f, 0.0f), 1.0f)(0, 0)));
}

TEST(SnowSolver, ItsNineBuffersCarryTheirDefaultsAndFlags)
{
    PlacedSnow snow;
    snow.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    const BufferSet& set = snow.particleSet();
    struct Row
    {
        const char* name;
        bool enabled;
        bool attribute;
    };
    for (const Row& row : { Row { "elastic_defgrad", true, true }, Row { "initial guess", true, true },
             Row { "plastic_defgraddet", true, true }, Row { "kernel_correction", true, true },
             Row { "collided", false, false }, Row { "collided_velocities", false, false },
             Row { "cauchy_stress", true, false }, Row { "boundarygradsum", true, false },
             Row { "inv_diag_A", true, false } }) {
        SCOPED_TRACE(row.name);
        const BufferSet::AbstractBuffer* column = set.findBuffer(row.name);
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->isEnabled(), row.enabled);
        const std::uint32_t attributeBits = BufferSet::kFlagReordered | BufferSet::kFlagPersistent;
        EXPECT_EQ(column->flags() & attributeBits, row.attribute ? attributeBits : 0u);
    }
    EXPECT_EQ(snow.elasticDefGrad()[1], matrix33f::identity());
    EXPECT_EQ(snow.plasticDefGradDet()[1], 1.0f);
    EXPECT_EQ(snow.cauchyStress()[1], matrix33f::zero());
    EXPECT_EQ(snow.invDiagA()[1], vec3f(1.0f, 1.0f, 1.0f));
}

TEST(SnowSolver, TheImpulseModelAddsTheCollisionBuffersAndHidesTheBoundaryPressureSettings)
{
    SnowScene scene;
    SnowSolver* snow = scene.add();
    snow->addSimulationBuffers();
    snow->resizeParticlesVector(5, false);
    int changed = 0;
    QObject::connect(snow, &SnowSolver::boundaryModelChanged, [&changed] { ++changed; });
    const char* boundarySettings[] = { "noBoundaryGap", "forceCoefficient", "samplingCorrection", "densityCorrection",
        "gcCorrectionFactorGap", "gcCorrectionFactorNoGap", "clampBoundaryPressure", "boundaryOnlyVolume" };
    for (const SnowSolver::BoundaryModel model : { SnowSolver::Impulse, SnowSolver::Stress, SnowSolver::Stress }) {
        SCOPED_TRACE(model);
        const int before = changed;
        snow->setProperty("boundaryModel", QVariant::fromValue(model));
        EXPECT_EQ(changed, before + 1);
        const bool impulse = model == SnowSolver::Impulse;
        for (const char* name : { "collided", "collided_velocities" }) {
            const BufferSet::AbstractBuffer* column = snow->particleColumns().findBuffer(name);
            EXPECT_EQ(column->isEnabled(), impulse) << name;
            EXPECT_EQ(column->size(), impulse ? 5u : 0u) << name;
        }
        for (const char* name : boundarySettings)
            EXPECT_EQ(snow->propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor, !impulse) << name;
    }
}

TEST(SnowSolver, AnotherElasticSolverTypeDeletesThePeers)
{
    PlacedSnow snow;
    snow.place({ vec3f(0.0f, 0.0f, 0.0f) });
    ParticleWorldState state;
    SnowBicgstabPeer::solve(state, { &snow }, 0.01);
    ASSERT_NE(snow.m_bicgstabPeer, nullptr);
    ASSERT_NE(snow.m_cauchyAccel, nullptr);
    EXPECT_NE(snow.particleSet().findBuffer("cauchy_accel"), nullptr);
    snow.setElasticSolverType(SnowSolver::Bicgstab);
    EXPECT_NE(snow.m_bicgstabPeer, nullptr);
    snow.setElasticSolverType(SnowSolver::CG);
    EXPECT_EQ(snow.m_bicgstabPeer, nullptr);
    EXPECT_EQ(snow.m_cauchyAccel, nullptr);
    EXPECT_EQ(snow.particleSet().findBuffer("cauchy_accel"), nullptr);
    SnowCgPeer::solve(state, { &snow }, 0.01);
    ASSERT_NE(snow.m_cgPeer, nullptr);
    snow.setElasticSolverType(SnowSolver::Bicgstab);
    EXPECT_EQ(snow.m_cgPeer, nullptr);
}

TEST(SnowSolver, PositionsAreStoredToAThousandthOfTheSpacing)
{
    PlacedSnow snow(0.01);
    BufferSet::AbstractBuffer* positions = snow.particleSet().findBuffer("Position");
    positions->setCompressionError(1.0f);
    snow.setBufferCompressionError(snow.particleSet());
    EXPECT_LE(positions->compressionError(), static_cast<float>(0.001 * 0.01));
}

// Algebra.

TEST(SnowAlgebra, PartsOfAMatrixAddUpAndRoundAsFloats)
{
    PlacedSnow snow;
    EXPECT_EQ(snow.computeVolumetricPart(diagonal(1.0f, 2.0f, 4.0f)), 2.3333335f * matrix33f::identity());
    matrix33f m = matrix33f::zero();
    for (int k = 0; k < 9; ++k)
        m[k] = static_cast<float>(k * k) - 3.0f;
    const SnowSolver::TransformationParts parts = snow.additiveTransformationDecomposition(m);
    expectNear((parts.rotation + parts.shear) + snow.computeVolumetricPart(m), m, 1e-5f);
    EXPECT_EQ(snow.additiveTransformationDecomposition(diagonal(1.0f, 2.0f, 3.0f)).rotation, matrix33f::zero());
    EXPECT_EQ(snow.additiveTransformationDecomposition(matrix33f::identity()).shear, matrix33f::zero());
    EXPECT_EQ(snow.computeStrain(matrix33f::identity()), matrix33f::zero());
}

TEST(SnowAlgebra, StressHardensUnderCompressionAndGivesTheBoundaryPressure)
{
    PlacedSnow snow;
    const double e = 140000.0;
    const double nu = 0.2;
    const double lambda = e * nu / ((1 + nu) * (1 - 2 * nu));
    const double mu = e / (2 * (1 + nu));
    const matrix33f strain = 0.01f * matrix33f::identity();
    EXPECT_NEAR(snow.computeCauchyStress(strain, 1.0f)(1, 1), (3 * lambda + 2 * mu) * 0.01, 1e-2);
    EXPECT_EQ(snow.computeCauchyStress(matrix33f::zero(), 0.7f), matrix33f::zero());
    EXPECT_GT(snow.computeCauchyStress(strain, 0.9f)(0, 0), snow.computeCauchyStress(strain, 1.0f)(0, 0));
    EXPECT_EQ(snow.extractBoundaryPressure(-3.0f * matrix33f::identity()), 3.0f);
    EXPECT_LT(snow.extractBoundaryPressure(matrix33f::identity()), 0.0f);
    snow.setProperty("clampBoundaryPressure", true);
    EXPECT_EQ(snow.extractBoundaryPressure(matrix33f::identity()), 0.0f);
}

TEST(SnowAlgebra, DecompositionsFollowTheJacobiConventions)
{
    PlacedSnow snow;
    const SnowSolver::SingularValueDecomposition sorted = snow.singularValueDecomposition(diagonal(3.0f, 1.0f, 2.0f));
    EXPECT_NEAR(sorted.singularValues[0], 3.0f, 1e-6f);
    EXPECT_NEAR(sorted.singularValues[1], 2.0f, 1e-6f);
    EXPECT_NEAR(sorted.singularValues[2], 1.0f, 1e-6f);
    const SnowSolver::SingularValueDecomposition mirrored
        = snow.singularValueDecomposition(diagonal(-1.0f, 1.0f, 1.0f));
    EXPECT_NEAR(mirrored.singularValues[2], 1.0f, 1e-6f);
    const float detU = SnowOperators::determinant(mirrored.matrixU);
    const float detV = SnowOperators::determinant(mirrored.matrixV);
    EXPECT_NEAR(detU * detV, -1.0f, 1e-5f);
    matrix33f f = matrix33f::zero();
    const float values[9] = { 1.1f, 0.2f, -0.1f, 0.05f, 0.9f, 0.3f, 0.0f, -0.2f, 1.2f };
    for (int k = 0; k < 9; ++k)
        f[k] = values[k];
    const SnowSolver::PolarParts polar = snow.polarDecomposition(snow.singularValueDecomposition(f));
    expectNear(polar.rotation * polar.stretch, f, 1e-5f);
    expectNear(polar.stretch, polar.stretch.transposed(), 1e-6f);
    EXPECT_EQ(snow.computeDeltaElasticDeformationGradient(0.0, f, f), matrix33f::zero());
}
