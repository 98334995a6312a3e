// Regenerating a solid's boundary particles: when the driver works, its limit check and failure reports, the time
// stamps, the post-processing of a whole solid and of single cells, and the dynamic and adaptive sampling rules
// with their listeners.

#include "common/message_capture.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/executable_settings.h"
#include "core/scene/scene.h"
#include "core/sensors/sensor.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/exceptions.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3d;
using Math::vec3f;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

/// A cube solid whose cache, synchronisation and generation can be made to answer or fail.
class DriverSolid : public Merix::Test::CubeSolid
{
public:
    bool tryToLoadParticleSamplingFromDisk() override { return m_cacheHit; }
    void mpiSyncParticleSampling() override
    {
        ++m_syncs;
        if (m_syncThrows)
            throw std::runtime_error("worker 1 is gone");
    }
    void generateBoundaryParticles() override
    {
        ++m_generations;
        if (m_badAlloc)
            throw std::bad_alloc();
        SphRigid::generateBoundaryParticles();
    }
    void generateBoundarySamplingForSubrigidImpl(
        RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources) override
    {
        if (m_cellThrows)
            throw std::runtime_error("Requested size in SmallVector::reserve exceeds data type capacity!");
        SphRigid::generateBoundarySamplingForSubrigidImpl(cell, resources);
    }
    bool enableMeshColoring() const override { return m_meshColoring; }
    /// The 1 x 2 rectangle in the plane z = 0 (two triangles, area 2).
    void useRectangle()
    {
        IndexedTriMesh mesh;
        MeshGenerator::addQuadToMesh(&mesh, vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(1, 2, 0), vec3f(0, 2, 0));
        setTriMesh(mesh);
    }

    bool m_cacheHit = false;
    bool m_syncThrows = false;
    bool m_badAlloc = false;
    bool m_cellThrows = false;
    bool m_meshColoring = false;
    int m_syncs = 0;
    int m_generations = 0;
};

/// A solid set up as a new object of a scene with a collider.
struct SceneSolid
{
    SceneSolid()
    {
        solid.setObjectName(QStringLiteral("Wall"));
        managed.enter(&solid);
        solid.initialize(Constants::InitMode::New);
    }
    ~SceneSolid() { managed.leaveScene(); }
    SceneSolid(const SceneSolid&) = delete;
    SceneSolid& operator=(const SceneSolid&) = delete;

    Merix::Test::ManagedScene managed;
    DriverSolid solid;
};

class CountingListener : public RigidResamplingListener
{
public:
    void notifyResampling(SphRigid*) override { ++m_notified; }
    double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const override
    {
        const auto it = m_metrics.find(&cell);
        return it == m_metrics.end() ? 1.0 : it->second;
    }
    bool supportsLazySampling() const override { return m_lazy; }
    bool supportsAdaptiveSampling() const override { return m_adaptive; }

    std::map<const RigidParticleSubsampling*, double> m_metrics;
    int m_notified = 0;
    bool m_lazy = true;
    bool m_adaptive = true;
};

/// Sets the executable settings' error propagation for one scope.
struct PropagatedErrors
{
    explicit PropagatedErrors(bool on) { ExecutableSettings::Instance()->hostModeFlag = on; }
    ~PropagatedErrors() { ExecutableSettings::Instance()->hostModeFlag = false; }
};

std::uint64_t nowMilliseconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(SolidRegeneration, ACleanSamplingIsLeftAloneWithoutSynchronising)
{
    DriverSolid solid;
    CountingListener listener;
    solid.addResamplingListener(&listener);
    solid.setAllowLazySampling(false);
    ASSERT_TRUE(solid.regenerateParticles(false));
    const std::size_t particles = solid.getNumParticles();
    ASSERT_GT(particles, 0u);
    EXPECT_EQ(solid.m_syncs, 1);
    EXPECT_FALSE(solid.regenerateParticles(false));
    EXPECT_FALSE(solid.regenerateParticles(true));
    EXPECT_EQ(solid.m_syncs, 1) << "a clean sampling runs no synchronisation";
    EXPECT_EQ(solid.m_generations, 1);
    EXPECT_EQ(listener.m_notified, 1);
    EXPECT_EQ(solid.getNumParticles(), particles);
}

TEST(SolidRegeneration, AnOversizedRequestIsRefusedBeforeAnyParticleAndStaysDirty)
{
    DriverSolid solid;
    solid.setObjectName(QStringLiteral("Plate"));
    solid.setSpacing(0.001);
    solid.useRectangle();
    solid.setParticleLimit(1);
    solid.setAllowLazySampling(false);
    const QString limitText = QStringLiteral("[Plate] Estimated number of generated particles (2000000) exceeds "
                                             "user-specified limit (1000000). No particles are generated.");
    for (int attempt = 0; attempt < 2; ++attempt) {
        Merix::Test::MessageCapture capture;
        EXPECT_FALSE(solid.regenerateParticles(false)) << attempt;
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_EQ(critical.size(), 2u) << attempt;
        EXPECT_EQ(critical[0], limitText);
        EXPECT_TRUE(critical[1].startsWith(QStringLiteral("Exception when generating particles for  \"Plate\"")));
        EXPECT_TRUE(critical[1].contains(limitText));
        EXPECT_TRUE(critical[1].endsWith(QStringLiteral("- Sampling aborted!")));
        EXPECT_TRUE(solid.isParticleSamplingDirty()) << "a second call tries again";
        EXPECT_EQ(solid.getNumParticles(), 0u);
        EXPECT_EQ(solid.m_generations, 0) << "refused before the generation";
        EXPECT_EQ(solid.m_syncs, attempt + 1) << "the synchronisation runs also after a failure";
    }

    {
        const PropagatedErrors propagated(true);
        Merix::Test::MessageCapture capture;
        EXPECT_THROW(solid.regenerateParticles(false), ParticleLimitException);
        EXPECT_TRUE(solid.isParticleSamplingDirty());
        EXPECT_EQ(solid.m_syncs, 3);
    }

    // Dynamic sampling samples nothing up front: no estimate, only the empty cells.
    solid.setAllowLazySampling(true);
    Merix::Test::MessageCapture capture;
    EXPECT_TRUE(solid.regenerateParticles(false));
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    const UniformRigidSampling& level = *solid.getUniformSamplingForLevel(0);
    EXPECT_GT(level.numSubsamplings(), 1u);
    for (std::size_t i = 0; i < level.numSubsamplings(); ++i)
        EXPECT_EQ(level.getSubsampling(i)->getNumParticles(), 0u) << i;
    EXPECT_EQ(solid.getNumParticles(), 0u);
}

TEST(SolidRegeneration, TheEstimateSaturatesAndANonFiniteOneExceedsEveryLimit)
{
    struct Case
    {
        const char* name;
        vec3d scale;
        double spacing;
        std::uint64_t estimate;
    };
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        { "area 2 at spacing 0.001", vec3d(1, 1, 1), 0.001, 2000000 },
        { "area 8 after scale 2", vec3d(2, 2, 1), 0.001, 8000000 },
        { "beyond 2^64", vec3d(1e9, 1e9, 1), 1e-6, top },
        // The placement refuses an infinite scale and keeps the unit scale it had.
        { "infinite scale refused", vec3d(std::numeric_limits<double>::infinity(), 1, 1), 0.001, 2000000 },
        { "no area", vec3d(0, 1, 1), 0.001, 0 },
    };
    for (const Case& c : cases) {
        DriverSolid solid;
        solid.setSpacing(c.spacing);
        solid.useRectangle();
        solid.setScale(c.scale);
        EXPECT_EQ(solid.estimateNumSampledParticles(), c.estimate) << c.name;
    }

    // A NaN coordinate makes the area NaN: refused even under the largest limit.
    DriverSolid solid;
    IndexedTriMesh mesh;
    MeshGenerator::addQuadToMesh(&mesh, vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(1, std::nanf(""), 0), vec3f(0, 2, 0));
    solid.setTriMesh(mesh);
    EXPECT_EQ(solid.estimateNumSampledParticles(), top);
    solid.setParticleLimit(std::numeric_limits<std::int32_t>::max());
    Merix::Test::MessageCapture capture;
    EXPECT_THROW(solid.checkSamplingMemoryRequirements(), ParticleLimitException);
    // A negative limit admits nothing.
    solid.useRectangle();
    solid.setParticleLimit(-5);
    EXPECT_THROW(solid.checkSamplingMemoryRequirements(), ParticleLimitException);
    solid.setParticleLimit(100);
    EXPECT_NO_THROW(solid.checkSamplingMemoryRequirements());
}

TEST(SolidRegeneration, AllocationFailuresAndCacheHitsAndSynchronisationFailures)
{
    {
        DriverSolid solid;
        solid.setObjectName(QStringLiteral("Hull"));
        solid.m_badAlloc = true;
        Merix::Test::MessageCapture capture;
        EXPECT_FALSE(solid.regenerateParticles(false));
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_EQ(critical.size(), 2u);
        EXPECT_EQ(critical[0], QStringLiteral("Hull is trying to allocate more memory than the system provides."));
        EXPECT_TRUE(critical[1].endsWith(QStringLiteral("- Sampling aborted!")));
        EXPECT_TRUE(solid.isParticleSamplingDirty());
        const PropagatedErrors propagated(true);
        EXPECT_THROW(solid.regenerateParticles(false), std::bad_alloc);
    }
    {
        // A restored sampling is no new one: nothing is generated and nobody is told, but the workers are.
        DriverSolid solid;
        CountingListener listener;
        solid.addResamplingListener(&listener);
        solid.m_cacheHit = true;
        EXPECT_FALSE(solid.regenerateParticles(true));
        EXPECT_EQ(solid.m_generations, 0);
        EXPECT_EQ(listener.m_notified, 0);
        EXPECT_EQ(solid.m_syncs, 1);
    }
    {
        // A failing synchronisation is reported and dropped; the regeneration's own result stands.
        DriverSolid solid;
        solid.setObjectName(QStringLiteral("Keel"));
        solid.setAllowLazySampling(false);
        solid.m_syncThrows = true;
        Merix::Test::MessageCapture capture;
        bool result = false;
        EXPECT_NO_THROW(result = solid.regenerateParticles(false));
        EXPECT_TRUE(result);
        EXPECT_FALSE(solid.isParticleSamplingDirty());
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_TRUE(critical[0].contains(QStringLiteral("worker 1 is gone")));
        EXPECT_TRUE(critical[0].startsWith(QStringLiteral("\"Keel\"")));
    }
}

class SecondWorker : public MPI::WorldInterface
{
public:
    std::uint32_t numWorkers() const override { return 2; }
    std::uint32_t ownNodeRank() const override { return 1; }
    bool supportsDistributedComputation() const override { return true; }
};

TEST(SolidRegeneration, AWorkerOtherThanTheMasterOnlySynchronises)
{
    DriverSolid solid;
    MPI::World::Instance()->setMPIImplementation(std::make_unique<SecondWorker>());
    const bool generated = solid.regenerateParticles(false);
    MPI::World::Instance()->setMPIImplementation(nullptr);
    EXPECT_FALSE(generated);
    EXPECT_EQ(solid.m_generations, 0);
    EXPECT_EQ(solid.m_syncs, 1) << "the sampling comes from the master";
    EXPECT_TRUE(solid.isParticleSamplingDirty()) << "until it is received";
}

TEST(SolidRegeneration, TheTimeStampNamesTheSamplingsInputsAndOnlyANeverStampedSolidTakesTheClock)
{
    // The scene's stamp changes with the inputs (a raised dirty flag): a sampling made again from unchanged inputs,
    // at a run's start or on a host's load, keeps the stamp the saved scene, the cache and the frames carry.
    struct Case
    {
        bool takeSceneTimestamp;
        std::uint64_t sceneStamp;
    };
    for (const Case& k : { Case { true, 12345 }, Case { false, 12345 }, Case { false, 0 } }) {
        SceneSolid fixture;
        DriverSolid& solid = fixture.solid;
        Scene& scene = fixture.managed.scene;
        solid.setDirtyParticleSampling(true);
        solid.setSceneSamplingTimestamp(k.sceneStamp);
        const std::uint64_t before = nowMilliseconds();
        ASSERT_TRUE(solid.regenerateParticles(k.takeSceneTimestamp));
        const std::uint64_t after = nowMilliseconds();
        if (k.sceneStamp != 0) {
            EXPECT_EQ(solid.samplingTimestamp(), k.sceneStamp) << k.takeSceneTimestamp;
        } else {
            EXPECT_GE(solid.samplingTimestamp(), before);
            EXPECT_LE(solid.samplingTimestamp(), after);
        }
        EXPECT_EQ(solid.sceneSamplingTimestamp(), solid.samplingTimestamp()) << k.sceneStamp;
        EXPECT_EQ(scene.unsavedSampling(), !k.takeSceneTimestamp) << k.takeSceneTimestamp;
        // Saving the scene gives it the sampling's stamp, so that reopening it matches the sampling.
        solid.onSaveSceneCallback();
        EXPECT_EQ(solid.sceneSamplingTimestamp(), solid.samplingTimestamp());
        // Changed inputs: a new stamp, which the next sampling takes.
        solid.setSamplingTimestamp(7);
        solid.setDirtyParticleSampling(true);
        const std::uint64_t pending = solid.sceneSamplingTimestamp();
        EXPECT_NE(pending, 7u);
        solid.onSaveSceneCallback();
        EXPECT_EQ(solid.sceneSamplingTimestamp(), pending) << "a dirty sampling has no stamp to give";
        ASSERT_TRUE(solid.regenerateParticles(false));
        EXPECT_EQ(solid.samplingTimestamp(), pending);
    }
}

/// A mesh sensor that may colour the solid's mesh.
class ColouringSensor : public Sensor, public MeshSensorInterface
{
public:
    ColouringSensor()
        : m_slot(this, this)
    {
        addBuiltInSlot(&m_slot);
    }
    bool enableMeshColoring() const override { return m_colours; }
    void colorizeRigidParticles(SphRigid*) override { }
    bool compatibleWith(MeshSensorInterface*) const override { return true; }
    int getVisualizationPriority() const override { return 0; }

    TriangleMeshSlot::Input m_slot;
    bool m_colours = true;
};

TEST(SolidRegeneration, AWholeSolidIsPostProcessedOnce)
{
    DriverSolid solid;
    solid.setAllowLazySampling(false);
    solid.setSpacing(0.1);
    solid.setPosition(vec3d(2, 0, 0));
    solid.setDensity(1000.0);
    solid.setMass(1.0);
    solid.m_meshColoring = true;
    ColouringSensor colouring;
    ColouringSensor plain;
    plain.m_colours = false;
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &colouring.m_slot);
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &plain.m_slot);
    ASSERT_TRUE(solid.regenerateParticles(false));

    const RigidParticleSubsampling& cell = *solid.singularSubsampling(false);
    const std::size_t n = cell.getNumParticles();
    ASSERT_GT(n, 100u);
    const BufferSet& set = *cell.particlesConst();
    const unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    const vec3f* world = set.getTypedBuffer<vec3f>("Position")->typedData();
    const vec3f* local = cell.objectSpacePositions();
    AABB box;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        box.insertPoint(local[i]);
        wrong += ids[i] != i || world[i] != solid.localToWorldSpaceParticlePos(local[i]) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "identifiers are the indices, world positions follow the placement";
    EXPECT_EQ(cell.region().min(), box.min());
    EXPECT_EQ(cell.region().max(), box.max());
    EXPECT_EQ(cell.m_regionCenter, box.center());
    EXPECT_DOUBLE_EQ(solid.mass(), solid.volume() * 1000.0);
    EXPECT_TRUE(colouring.changed());
    EXPECT_FALSE(plain.changed()) << "a sensor that does not colour the mesh is not marked";
    colouring.m_slot.deleteAllConnections(true);
    plain.m_slot.deleteAllConnections(true);
}

TEST(SolidRegeneration, TheThinnedPathTimesItsTrianglesAndPostProcessesTheSingleCell)
{
    DriverSolid solid;
    solid.registerStatistics();
    solid.setAllowLazySampling(true);
    solid.setParticleSamplingMethod(SphRigid::Mesh_Thinned);
    ASSERT_FALSE(solid.usesLazySampling()) << "thinned mesh sampling is never dynamic";
    solid.setDensity(500.0);
    solid.setMass(1.0);
    ASSERT_TRUE(solid.regenerateParticles(false));
    const StatisticRegisterItemBase* triangles
        = solid.getBaseByIdentifier(StatisticMetaInfo::Identifier("Sampling Triangles", StatisticType::None()));
    ASSERT_NE(triangles, nullptr);
    bool logged = false;
    for (const auto& entry : triangles->statisticsSnapshot())
        logged = logged || entry.second.value().isValid();
    EXPECT_TRUE(logged) << "the triangle sampling is timed";
    EXPECT_EQ(solid.getUniformSamplingForLevel(0)->numSubsamplings(), 1u) << "one cell, not the voxel grid";
    EXPECT_DOUBLE_EQ(solid.mass(), solid.volume() * 500.0) << "post-processed as a whole solid";
}

TEST(SolidRegeneration, AFailingCellIsReportedAndLeftEmpty)
{
    DriverSolid solid;
    solid.setSpacing(0.1);
    ASSERT_TRUE(solid.regenerateParticles(false));
    RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
    UniformRigidSampling::CachedSamplingResources resources;
    solid.generateBoundarySamplingForSubrigid(cell, resources);
    const std::size_t sampled = cell->getNumParticles();
    EXPECT_GT(sampled, 0u);
    EXPECT_TRUE(cell->isGenerated());
    EXPECT_EQ(cell->m_dataOffset, -1);

    solid.m_cellThrows = true;
    Merix::Test::MessageCapture capture;
    EXPECT_NO_THROW(solid.generateBoundarySamplingForSubrigid(cell, resources));
    EXPECT_EQ(cell->getNumParticles(), 0u);
    EXPECT_TRUE(cell->isGenerated()) << "not tried again at every step";
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical[0].contains(QStringLiteral("exceeds data type capacity")));
}

// Dynamic and adaptive sampling.

TEST(SolidDynamicSampling, TheTypeGuardMarksOnlyRealChanges)
{
    SceneSolid fixture;
    DriverSolid& solid = fixture.solid;
    ASSERT_TRUE(solid.usesLazySampling());
    const auto clean = [&solid] { solid.setDirtyParticleSampling(false); };
    const auto shown = [&solid] {
        const PropertyMetaInfo* info = solid.propertyMetaInfo(QStringLiteral("particleLimit"));
        return info && info->m_ShowInPropertyEditor;
    };
    ASSERT_FALSE(shown()) << "no particle limit with dynamic sampling";

    CountingListener refusing;
    refusing.m_lazy = false;
    clean();
    solid.addResamplingListener(&refusing);
    EXPECT_TRUE(solid.isParticleSamplingDirty()) << "a listener without dynamic sampling switches it off";
    EXPECT_TRUE(shown()) << "and the properties follow";
    CountingListener another;
    another.m_lazy = false;
    clean();
    solid.addResamplingListener(&another);
    EXPECT_FALSE(solid.isParticleSamplingDirty()) << "already off";
    solid.removeResamplingListener(&another);
    EXPECT_FALSE(solid.isParticleSamplingDirty());
    solid.removeResamplingListener(&refusing);
    EXPECT_TRUE(solid.isParticleSamplingDirty()) << "the last such listener gone, it samples dynamically again";
    EXPECT_FALSE(shown());

    struct Case
    {
        const char* name;
        std::function<void()> change;
        bool dirty;
    };
    const Case cases[] = {
        { "same dynamic sampling value", [&] { solid.setAllowLazySampling(true); }, false },
        { "dynamic sampling off", [&] { solid.setAllowLazySampling(false); }, true },
        { "dynamic sampling on", [&] { solid.setAllowLazySampling(true); }, true },
        { "a film", [&] { solid.setFilmMax(0.5); }, true },
        { "another film", [&] { solid.setFilmMax(0.25); }, false },
        { "no film", [&] { solid.setFilmMax(0.0); }, true },
        { "a normal user", [&] { solid.registerParticleNormalUser(); }, true },
        { "the last normal user gone", [&] { solid.unregisterParticleNormalUser(); }, true },
        { "heat exchange", [&] { solid.setThermodynamicSystemType(SphRigid::kConstantTemperature); }, true },
        { "heat flux instead", [&] { solid.setThermodynamicSystemType(SphRigid::kConstantHeatflux); }, false },
        { "adaptive sampling with one liquid level", [&] { solid.setAllowAdaptiveSampling(false); }, false },
    };
    for (const Case& c : cases) {
        clean();
        c.change();
        EXPECT_EQ(solid.isParticleSamplingDirty(), c.dirty) << c.name;
    }

    // A solid that is not set up has nothing to resample: no guard.
    DriverSolid loose;
    EXPECT_FALSE(loose.createSamplingTypeChangedGuard());
}

TEST(SolidDynamicSampling, AdaptiveSamplingNeedsTwoLiquidLevelsAndGivesALevelEach)
{
    DriverSolid solid;
    solid.setSpacing(0.1);
    SphLiquidSolver fine(nullptr);
    SphLiquidSolver coarse(nullptr);
    fine.setSpacing(0.1);
    coarse.setSpacing(0.2);
    ConnectionSlotInterface::connect_throw(&fine.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
    EXPECT_FALSE(solid.usesAdaptiveSampling()) << "one liquid level";
    ConnectionSlotInterface::connect_throw(&coarse.particleSpacingOutputSlot(), &solid.particleSpacingInputSlot());
    ASSERT_EQ(solid.getNumConnectedSolverLevels(), 2u);
    EXPECT_TRUE(solid.usesAdaptiveSampling());

    // The level bits of every cell of a level (0 for a level without cells).
    const auto levelBits = [&solid](std::size_t level) {
        std::set<std::uint32_t> bits;
        const UniformRigidSampling& sampling = *solid.samplings()[level];
        for (std::size_t i = 0; i < sampling.numSubsamplings(); ++i)
            bits.insert(sampling.getSubsampling(i)->objectMask() & RigidParticleSubsampling::kAllLevelBits);
        return bits;
    };
    ASSERT_TRUE(solid.regenerateParticles(false));
    ASSERT_EQ(solid.samplings().size(), 2u);
    EXPECT_FALSE(solid.samplings()[0]->servesAllLevels());
    EXPECT_GT(solid.samplings()[1]->numSubsamplings(), 0u) << "the coarse level has its cells";
    EXPECT_EQ(levelBits(0), std::set<std::uint32_t> { 0x40u });
    EXPECT_EQ(levelBits(1), std::set<std::uint32_t> { 0x80u });

    CountingListener fixedLevel;
    fixedLevel.m_adaptive = false;
    solid.addResamplingListener(&fixedLevel);
    EXPECT_FALSE(solid.usesAdaptiveSampling());
    EXPECT_TRUE(solid.usesLazySampling());
    solid.setDirtyParticleSampling(true);
    ASSERT_TRUE(solid.regenerateParticles(false));
    EXPECT_EQ(solid.samplings().size(), 1u) << "surplus levels go";
    EXPECT_TRUE(solid.samplings()[0]->servesAllLevels());
    EXPECT_EQ(levelBits(0), std::set<std::uint32_t> { RigidParticleSubsampling::kAllLevelBits })
        << "the cells kept from the adaptive sampling serve every level now";
    solid.removeResamplingListener(&fixedLevel);
    solid.particleSpacingInputSlot().deleteAllConnections(true);
}

TEST(SolidDynamicSampling, RatingListsTheRelevantCellsWithParticles)
{
    DriverSolid solid;
    EXPECT_EQ(solid.computeSamplingRelevanceMetric(*solid.getSubsampling(0)), 9999999.0) << "no listener";
    RigidParticleSubsampling* cells[4]
        = { solid.getSubsampling(0), solid.createSubsampling(), solid.createSubsampling(), solid.createSubsampling() };
    const std::size_t counts[4] = { 10, 0, 7, 5 };
    for (int i = 0; i < 4; ++i) {
        cells[i]->particleSet().resize(counts[i]);
        cells[i]->setSamplingRegion(
            static_cast<unsigned long>(i), AABB(vec3f(float(i), 0, 0), vec3f(float(i) + 1.0f, 1, 1)), 1.0f);
    }
    CountingListener near;
    CountingListener far;
    solid.addResamplingListener(&near);
    solid.addResamplingListener(&far);
    for (int i = 0; i < 3; ++i) {
        near.m_metrics[cells[i]] = 0.0;
        far.m_metrics[cells[i]] = 5.0;
    }
    near.m_metrics[cells[3]] = 0.5; // within the band: keeps "not relevant"
    solid.updateRelevantSubsamplings();
    const UniformRigidSampling& level = *solid.getUniformSamplingForLevel(0);
    ASSERT_EQ(level.activeSubsamplings(), (std::vector<RigidParticleSubsampling*> { cells[0], cells[2] }));
    EXPECT_EQ(cells[0]->globalOffset(), 0u);
    EXPECT_EQ(cells[2]->globalOffset(), 10u);
    EXPECT_EQ(level.activeParticleCount(), 17u);
    EXPECT_EQ(solid.getNumParticles(), 17u);
    // Regions [0, 1] and [2, 3] along x: their centre.
    EXPECT_EQ(level.activeCentre(), vec3f(1.5f, 0.5f, 0.5f));

    // The band and a NaN keep the previous decision; 0 and 1 decide.
    RigidParticleSubsampling& cell = *cells[3];
    struct Case
    {
        bool before;
        double metric;
        bool relevant;
    };
    for (const Case& c : { Case { true, 0.5, true }, Case { false, 0.5, false }, Case { true, kNotANumber, true },
             Case { false, kNotANumber, false }, Case { false, 0.0, true }, Case { true, 1.0, false } }) {
        cell.setRelevant(c.before);
        EXPECT_EQ(cell.evaluateRelevanceMetric(c.metric), c.relevant) << c.before << " " << c.metric;
    }
    solid.removeResamplingListener(&near);
    solid.removeResamplingListener(&far);
}

} // namespace
} // namespace Merix::Core
