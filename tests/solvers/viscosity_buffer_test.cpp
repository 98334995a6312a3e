// The liquid's viscosity columns: uniform sources while every particle has the same viscosity, per-particle columns
// filled from the viscosity model otherwise, and the refusal to write into a uniform source.

#include "common/expect_critical.h"
#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/steps/particle_world_state.h"
#include "scene/scene_managers_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ManagedScene;

namespace {

/// A scene with one main liquid of `particles` particles whose strain rates grow with the index.
struct ViscosityBufferScene
{
    explicit ViscosityBufferScene(std::size_t particles)
    {
        liquid = static_cast<MerixSolver*>(managed.create(QStringLiteral("Merix Solver")));
        liquid->initialize(Constants::InitMode::New);
        liquid->resizeParticlesVector(particles, false);
    }
    void setStrainRates()
    {
        auto* rates = liquid->particleColumns().getTypedBuffer<float>("strain rate");
        for (std::size_t i = 0; i < liquid->getNumParticles(); ++i)
            rates->typedData()[i] = 0.5f * static_cast<float>(i + 1);
        liquid->prepareNonsimulationData();
    }
    const BufferSet::AbstractBuffer* column(const char* name) const
    {
        return liquid->particleColumns().findBuffer(name);
    }
    const float* values(const char* name) const
    {
        return liquid->particleColumns().getTypedBuffer<float>(name)->typedData();
    }

    ManagedScene managed;
    MerixSolver* liquid = nullptr;
    ParticleWorldState state;
};

} // namespace

TEST(ViscosityBuffer, NewtonianIsUniformHerschelBulkleyPerParticleAndBackAgain)
{
    ViscosityBufferScene scene(5);
    SphLiquidSolver& liquid = *scene.liquid;
    EXPECT_EQ(liquid.fillViscosityBuffer(scene.state), nullptr);
    EXPECT_TRUE(liquid.shearViscositySource().uniform);
    EXPECT_TRUE(liquid.bulkViscositySource().uniform);
    EXPECT_EQ(liquid.shearViscositySource()[3], 0.001f);
    EXPECT_EQ(liquid.bulkViscositySource()[3], 0.003f);
    EXPECT_FALSE(scene.column("shear viscosity")->isEnabled());
    EXPECT_FALSE(scene.column("bullk viscosity")->isEnabled());

    liquid.setViscosityModel(SphLiquidSolver::ViscosityModel::HerschelBulkley);
    liquid.setYieldStress(2.0);
    scene.setStrainRates();
    auto list = liquid.fillViscosityBuffer(scene.state);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(liquid.shearViscositySource().uniform);
    EXPECT_FALSE(liquid.bulkViscositySource().uniform);
    for (const char* name : { "shear viscosity", "bullk viscosity" }) {
        ASSERT_TRUE(scene.column(name)->isEnabled()) << name;
        EXPECT_EQ(liquid.particleColumns().getTypedBuffer<float>(name)->size(), 5u) << name;
    }
    list->execute();
    const ViscosityComputer* model = liquid.getViscosityModelImpl(SphLiquidSolver::OtherUse);
    for (std::size_t i = 0; i < 5; ++i) {
        const ApparentDynamicViscosity<float> expected = model->apparentDynamicViscosity(i);
        EXPECT_EQ(scene.values("shear viscosity")[i], expected.shear) << i;
        EXPECT_EQ(scene.values("bullk viscosity")[i], expected.bulk) << i;
        EXPECT_EQ(liquid.shearViscositySource()[i], expected.shear) << i;
        EXPECT_EQ(liquid.bulkViscositySource()[i], expected.bulk) << i;
    }
    // The values differ from particle to particle: the strain rates do.
    EXPECT_NE(scene.values("shear viscosity")[0], scene.values("shear viscosity")[4]);

    liquid.setViscosityModel(SphLiquidSolver::ViscosityModel::Newtonian);
    const float kept = scene.values("shear viscosity")[2];
    EXPECT_EQ(liquid.fillViscosityBuffer(scene.state), nullptr);
    EXPECT_TRUE(liquid.shearViscositySource().uniform);
    EXPECT_EQ(liquid.shearViscositySource()[2], 0.001f);
    EXPECT_EQ(liquid.bulkViscositySource()[2], 0.003f);
    // The columns stay enabled with their last values, which nobody reads.
    EXPECT_TRUE(scene.column("shear viscosity")->isEnabled());
    EXPECT_EQ(scene.values("shear viscosity")[2], kept);
}

TEST(ViscosityBuffer, APendingFillWritesItsColumnsEvenAfterTheSourcesTurnedUniform)
{
    // The fill writes through the column handles: a source switched to uniform meanwhile (by another fill) makes
    // no exception escape the parallel loop, and the columns still receive the model's values.
    ViscosityBufferScene scene(64);
    SphLiquidSolver& liquid = *scene.liquid;
    liquid.thermoSolverFluid()->setUseTemperatureBasedViscosity(true);
    auto pending = liquid.fillViscosityBuffer(scene.state);
    ASSERT_NE(pending, nullptr);

    liquid.thermoSolverFluid()->setUseTemperatureBasedViscosity(false);
    EXPECT_EQ(liquid.fillViscosityBuffer(scene.state), nullptr);
    ASSERT_TRUE(liquid.bulkViscositySource().uniform);
    EXPECT_NO_THROW(pending->execute());
    EXPECT_EQ(scene.values("bullk viscosity")[63], 0.003f);
    EXPECT_EQ(scene.values("shear viscosity")[0], 0.001f);
}

TEST(ViscosityBuffer, OnlyPerParticleSourcesAcceptWrites)
{
    SphLiquidSolver::ViscosityValueSource source;
    BufferSet set;
    set.addUniqueBuffer<float>("shear viscosity", false, &source.perParticle, 0.0f);
    set.resize(3);
    expectCriticalThrow<std::logic_error>([&] { source.set(1, 2.0f); }, "Trying to set a value inside a const buffer!");
    EXPECT_EQ(source.perParticle[1], 0.0f);
    source.uniform = false;
    source.set(1, 2.0f);
    EXPECT_EQ(source[1], 2.0f);
    source.setUniform(7.0f);
    EXPECT_EQ(source[1], 7.0f);
}

TEST(ViscosityBuffer, NeedsAndEdgeCasesOfTheFill)
{
    {
        // Temperature-based viscosity asks for the columns even without thermodynamics; every particle then gets the
        // constant values.
        ViscosityBufferScene scene(4);
        scene.liquid->thermoSolverFluid()->setUseTemperatureBasedViscosity(true);
        auto list = scene.liquid->fillViscosityBuffer(scene.state);
        ASSERT_NE(list, nullptr);
        list->execute();
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(scene.values("shear viscosity")[i], 0.001f);
            EXPECT_EQ(scene.values("bullk viscosity")[i], 0.003f);
        }
    }
    {
        // A needed fill of a liquid without particles still hands out a list, and the sources are per particle.
        ViscosityBufferScene scene(0);
        scene.liquid->setViscosityModel(SphLiquidSolver::ViscosityModel::HerschelBulkley);
        auto list = scene.liquid->fillViscosityBuffer(scene.state);
        ASSERT_NE(list, nullptr);
        EXPECT_NO_THROW(list->execute());
        EXPECT_FALSE(scene.liquid->shearViscositySource().uniform);
        EXPECT_TRUE(scene.column("shear viscosity")->isEnabled());
    }
    {
        // The MPI remote copy always reads uniform values.
        ViscosityBufferScene scene(4);
        scene.liquid->setViscosityModel(SphLiquidSolver::ViscosityModel::HerschelBulkley);
        scene.liquid->m_isMpiRemoteObject = true;
        EXPECT_EQ(scene.liquid->fillViscosityBuffer(scene.state), nullptr);
        EXPECT_TRUE(scene.liquid->bulkViscositySource().uniform);
        EXPECT_EQ(scene.liquid->bulkViscositySource()[0], 0.003f);
        EXPECT_FALSE(scene.column("bullk viscosity")->isEnabled());
    }
}
