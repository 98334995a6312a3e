// The wetting film of a solid: its settings, the film-mass columns, the film step over the BVH collider's trees
// (which boundary particles are wet, which dry ones lose film into which air object) and the film volume.

#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/utility/obb.h"
#include "solids/solid_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::vec3f;

namespace SphRigidFilmTest {

namespace {

constexpr const char* kFilmVolume = "Volume of Wetting Film";

/// A main liquid outside the scene with hand-placed resting particles.
class FilmLiquid : public MerixSolver
{
public:
    FilmLiquid()
        : MerixSolver(nullptr)
    {
        setUniqueID(300);
        setSpacing(0.25);
        setNoBoundaryGap(false);
    }
    void place(const std::vector<vec3f>& positions)
    {
        resizeParticlesVector(positions.size(), false);
        unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_flags[i] = 0;
            ids[i] = static_cast<unsigned int>(i);
        }
        setSortingConsistentWithCollider(false, false);
    }
};

/// One box of the air: the axis-aligned box [lo, hi] along x, 2 wide in y and z.
std::vector<OBB> slab(float lo, float hi)
{
    return { OBB(AABB(vec3f(lo, -1.0f, -1.0f), vec3f(hi, 1.0f, 1.0f))) };
}

/// A solid of the rigid manager with one hand-placed cell in a BVH collider, a main liquid on its
/// "ParticleSpacing" input and two air objects on the liquid's "Air" input.
struct FilmScene
{
    FilmScene()
    {
        CollisionManager& collision = *s.managed.root.simulationManager()->collisionManager();
        Manager::PluginTable table;
        collision.addFactoriesToMaps(table, new TestColliderFactory<RigidCollider>(QStringLiteral("Test collider")));
        collider = static_cast<RigidCollider*>(collision.createCollider(QStringLiteral("Test collider")));
        solid = s.add(QStringLiteral("Hull"));
        ConnectionSlotInterface::connect_throw(&liquid.particleSpacingOutputSlot(), &solid->particleSpacingInputSlot());
        for (Air* air : { &dryAir, &humidAir })
            ConnectionSlotInterface::connect_throw(&air->airOutputSlot(), &liquid.airInputSlot());
        dryAir.setBoxes(slab(5.0f, 35.0f));
        humidAir.setBoxes(slab(25.0f, 55.0f));
        humidAir.setRelativeHumidity(50.0);
        liquid.evaporationSolver()->setEvapPrefactor(100.0);
        liquid.setPerformEvaporation(true);
        liquid.evaporationSolver()->prepareForSimulation();
        collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &liquid);
        solid->setFilmMax(1.0);
        cell = firstCell(*solid);
    }
    /// Places the boundary particles and the liquid, switches the film columns on and builds the trees.
    void build(const std::vector<vec3f>& boundary, const std::vector<vec3f>& fluid)
    {
        fill(cell, boundary);
        solid->updateMassBuffers();
        liquid.place(fluid);
        collider->step();
    }
    float* films() { return cell->filmMasses(); }
    std::size_t indexOf(unsigned int id) const
    {
        const unsigned int* ids = column<unsigned int>(cell, "ID");
        for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
            if (ids[i] == id)
                return i;
        return cell->getNumParticles();
    }
    float& film(unsigned int id) { return films()[indexOf(id)]; }
    /// The wet radius: the larger of the two query radii.
    float radius() const { return std::max(cell->neighborQueryRadius(), liquid.neighborQueryRadius()); }
    float loggedFilmVolume() const { return solid->statisticsSnapshots().at(kFilmVolume).value().toFloat(); }

    RigidScene s;
    RigidCollider* collider = nullptr;
    ProbeSolid* solid = nullptr;
    RigidParticleSubsampling* cell = nullptr;
    FilmLiquid liquid;
    Air dryAir { nullptr };
    Air humidAir { nullptr };
};

} // namespace

TEST(SolidFilm, SettersIgnoreNegativeAndNanAndStoreTinyValuesAsZero)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        double value;
        double stored;
    };
    const Row rows[] = { { 0.5, 0.5 }, { -1.0, 0.5 }, { nan, 0.5 }, { 1e-16, 0.0 }, { 2.0, 2.0 }, { 2.0, 2.0 } };
    CubeSolid solid;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        solid.setFilmMax(row.value);
        solid.setFilmAbsorptionRate(row.value);
        EXPECT_EQ(solid.filmMax(), row.stored);
        EXPECT_EQ(solid.filmAbsorptionRate(), row.stored);
    }
}

TEST(SolidFilm, AFilmSwitchesDynamicSamplingOffAndTheFilmColumnsFollowFilmMax)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    ASSERT_TRUE(solid->usesLazySampling());
    solid->setDirtyParticleSampling(false);
    solid->setFilmMax(0.5);
    EXPECT_FALSE(solid->usesLazySampling());
    EXPECT_TRUE(solid->isParticleSamplingDirty()) << "the change of the sampling mode resamples";

    RigidParticleSubsampling* cell = solid->getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->particleSet().resize(3);
    solid->updateMassBuffers();
    ASSERT_NE(cell->filmMasses(), nullptr);
    EXPECT_EQ(cell->filmMasses()[2], 0.0f);
    cell->filmMasses()[2] = 4.0f;
    solid->updateMassBuffers();
    EXPECT_EQ(cell->filmMasses()[2], 4.0f) << "a second call with the same setting changes nothing";
    solid->setFilmMax(0.0);
    solid->updateMassBuffers();
    EXPECT_EQ(cell->filmMasses(), nullptr) << "the film is dropped";
}

TEST(SolidFilm, WithoutFilmTheStepDoesNothingAndWithoutLiquidItOnlyLogsTheVolume)
{
    FilmScene f;
    f.liquid.setPerformEvaporation(false);
    f.build({ vec3f(10.0f, 0.0f, 0.0f), vec3f(11.0f, 0.0f, 0.0f) }, { vec3f(10.0f, 0.0f, 0.0f) });
    f.films()[0] = 2.0f;
    f.films()[1] = 3.0f;

    f.solid->setFilmMax(0.0);
    f.solid->integrateFilm(3600.0);
    EXPECT_EQ(f.solid->statisticsSnapshots().count(kFilmVolume), 0u);

    f.solid->setFilmMax(1.0);
    f.solid->integrateFilm(3600.0);
    EXPECT_FLOAT_EQ(f.loggedFilmVolume(), static_cast<float>(5.0 / 998.2071));
    EXPECT_EQ(f.films()[0], 2.0f);
    EXPECT_EQ(f.films()[1], 3.0f);
    EXPECT_EQ(f.cell->hasFluidNeighbors(), nullptr) << "no wet test without an evaporating liquid";
}

TEST(SolidFilm, OnlyTheFirstActiveEvaporatingMainLiquidCounts)
{
    FilmScene f;
    EXPECT_EQ(f.solid->evaporatingLiquid(), &f.liquid);
    FilmLiquid second;
    Air air(nullptr);
    ConnectionSlotInterface::connect_throw(&air.airOutputSlot(), &second.airInputSlot());
    second.setPerformEvaporation(true);
    ConnectionSlotInterface::connect_throw(&second.particleSpacingOutputSlot(), &f.solid->particleSpacingInputSlot());
    EXPECT_EQ(f.solid->evaporatingLiquid(), &f.liquid) << "connection order";
    f.liquid.setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(f.solid->evaporatingLiquid(), &second);
    second.setPerformEvaporation(false);
    EXPECT_EQ(f.solid->evaporatingLiquid(), nullptr);
}

TEST(SolidFilm, DryParticlesInsideAirLoseFilmIntoTheFirstAirThatHoldsThem)
{
    FilmScene f;
    const float r = f.radius();
    // Boundary particle i: 0 wet (liquid within r), 1 liquid at exactly r (dry) inside the dry air, 2 outside every
    // air, 3 inside both airs, 4 inside the humid air with a film smaller than its loss, 5 without film.
    f.build({ vec3f(10.0f, 0.0f, 0.0f), vec3f(20.0f, 0.0f, 0.0f), vec3f(70.0f, 0.0f, 0.0f), vec3f(30.0f, 0.0f, 0.0f),
                vec3f(40.0f, 0.0f, 0.0f), vec3f(50.0f, 0.0f, 0.0f) },
        { vec3f(10.0f + 0.9f * r, 0.0f, 0.0f), vec3f(20.0f + r, 0.0f, 0.0f) });
    const float start[] = { 1.0f, 1.0f, 1.0f, 1.0f, 1e-9f, 0.0f };
    for (unsigned int id = 0; id < 6; ++id)
        f.film(id) = start[id];
    const float* kernelSums = f.cell->kernelSums();

    f.solid->integrateFilm(3600.0);
    const EvaporationSolver& evaporation = *f.liquid.evaporationSolver();
    ASSERT_EQ(evaporation.activeFactorHelpers().size(), 2u);
    const double temperature = f.liquid.thermoSolverFluid()->temperature();
    const double dry = evaporation.evaporationFactor(0, temperature);
    const double humid = evaporation.evaporationFactor(1, temperature);
    ASSERT_GT(dry, humid);
    ASSERT_GT(humid, 0.0);
    const double area = 0.785 * f.solid->spacing() * f.solid->spacing();
    const auto after = [&](unsigned int id, double factor) {
        const double k = kernelSums[f.indexOf(id)];
        return static_cast<float>(std::max(static_cast<double>(start[id]) - factor * area / k, 0.0));
    };

    const std::uint8_t* wet = f.cell->hasFluidNeighbors();
    ASSERT_NE(wet, nullptr);
    EXPECT_EQ(wet[f.indexOf(0)], 1);
    EXPECT_EQ(wet[f.indexOf(1)], 0) << "a liquid particle at exactly the radius does not wet";
    EXPECT_EQ(f.film(0), 1.0f) << "a wet particle keeps its film";
    EXPECT_EQ(f.film(1), after(1, dry));
    EXPECT_LT(f.film(1), 1.0f);
    EXPECT_EQ(f.film(2), 1.0f) << "outside every air";
    EXPECT_EQ(f.film(3), after(3, dry)) << "the first air of the list takes it";
    EXPECT_EQ(f.film(4), 0.0f) << "never negative";
    EXPECT_EQ(f.film(5), 0.0f);
    float total = 0.0f;
    for (unsigned int id = 0; id < 6; ++id)
        total += f.film(id);
    EXPECT_NEAR(f.loggedFilmVolume(), total / f.liquid.restDensity(), 1e-6 * total / f.liquid.restDensity());
}

TEST(SolidFilm, TheWarningThatNothingIsLeftComesOncePerRun)
{
    FilmScene f;
    f.build({ vec3f(20.0f, 0.0f, 0.0f) }, {});
    const QString text = QStringLiteral("No more film mass left to evaporate from Hull at time ");
    const auto warnings = [&](int steps) {
        MessageCapture capture;
        for (int i = 0; i < steps; ++i)
            f.solid->integrateFilm(0.01);
        int count = 0;
        for (const auto& message : capture.messages())
            count += message.type == QtWarningMsg && message.text.startsWith(text) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(warnings(3), 1);
    EXPECT_TRUE(f.solid->filmWarningGiven());
    f.solid->prepareForSimulation();
    EXPECT_FALSE(f.solid->filmWarningGiven());
    EXPECT_EQ(warnings(2), 1);
}

TEST(SolidFilm, ASolidTheColliderDoesNotHoldFailsWithItsName)
{
    {
        RigidScene bare;
        ProbeSolid* solid = bare.add(QStringLiteral("Hull"));
        FilmLiquid liquid;
        Air air(nullptr);
        ConnectionSlotInterface::connect_throw(&air.airOutputSlot(), &liquid.airInputSlot());
        liquid.setPerformEvaporation(true);
        ConnectionSlotInterface::connect_throw(&liquid.particleSpacingOutputSlot(), &solid->particleSpacingInputSlot());
        solid->setFilmMax(1.0);
        MessageCapture quiet;
        EXPECT_THROW(
            {
                try {
                    solid->integrateFilm(0.01);
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "Could not find object node for Hull in collider!");
                    throw;
                }
            },
            std::runtime_error)
            << "no collider at all";
    }
    FilmScene f;
    // The cell has not been in a collider step yet, so it has no collider object.
    MessageCapture quiet;
    EXPECT_THROW(f.solid->integrateFilm(0.01), std::runtime_error);
}

TEST(SolidFilm, ConcurrentCondensationMarksTheRecordOnce)
{
    // With per-particle temperatures the factor is computed per particle and a negative one marks the record from
    // whichever thread finds it; relaxed atomic marks make that safe.
    FilmScene f;
    auto* temperatures = f.liquid.particleColumns().findBuffer("temperature");
    f.liquid.particleColumns().setBufferEnabled(temperatures, true);
    f.dryAir.setTemperature(40.0);
    f.dryAir.setRelativeHumidity(100.0);
    std::vector<vec3f> boundary;
    for (int i = 0; i < 4000; ++i)
        boundary.push_back(vec3f(6.0f + 0.007f * static_cast<float>(i), 0.0f, 0.0f));
    f.build(boundary, {});
    for (std::size_t i = 0; i < f.cell->getNumParticles(); ++i)
        f.films()[i] = 1.0f;
    MessageCapture capture;
    f.solid->integrateFilm(1.0);
    const auto& records = f.liquid.evaporationSolver()->factorHelpers();
    EXPECT_TRUE(records[0]->condensating());
    for (std::size_t i = 0; i < f.cell->getNumParticles(); ++i)
        ASSERT_EQ(f.films()[i], 1.0f) << "condensation takes no film";
    int reports = 0;
    for (const auto& message : capture.messages())
        reports += message.type == QtCriticalMsg && message.text.contains(QStringLiteral("negative evaporation factor"))
            ? 1
            : 0;
    EXPECT_EQ(reports, 1);
    f.liquid.evaporationSolver()->preprocessEvaporationFactors(1.0);
    EXPECT_EQ(f.liquid.evaporationSolver()->activeFactorHelpers().size(), 1u) << "the condensating air is left out";
}

TEST(SolidFilm, ActiveAirObjectsInConnectionOrder)
{
    CubeSolid solid;
    EXPECT_TRUE(solid.getActiveAndUpdatedAirObjects().empty());
    Air first(nullptr);
    Air second(nullptr);
    Air third(nullptr);
    for (Air* air : { &first, &second, &third })
        ConnectionSlotInterface::connect_throw(&air->airOutputSlot(), &solid.airInputSlot());
    second.setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(solid.getActiveAndUpdatedAirObjects(), (std::vector<Air*> { &first, &third }));
}

} // namespace SphRigidFilmTest
