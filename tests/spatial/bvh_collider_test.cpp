#include "common/message_capture.h"
#include "core/parallel/per_thread_pool.h"
#include "core/parallel/sort.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/inline_singleton.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::MessageCapture;
using Merix::Test::TestParticleSolver;
using Kind = Constants::ObjectType;
using MsgTypes = StatisticMetaInfo::MsgTypes;

namespace {

/// The collider of a scene, as the collision manager made it.
struct SceneCollider : testing::Test
{
    Scene scene;
    BVHCollider& collider = dynamic_cast<BVHCollider&>(*scene.collider());
};

/// A collider outside any scene.
struct BareCollider : testing::Test
{
    BVHCollider collider { QStringLiteral("BVHCollider") };
    TestParticleSolver fluid;
    TestParticleSolver second;
    TestParticleSolver third;
};

std::vector<std::string> consumerNames(const Utility::MemoryConsumption& memory)
{
    std::vector<std::string> names;
    for (const auto& [name, megabytes] : memory.consumers)
        names.push_back(name.toStdString());
    return names;
}

float consumer(const Utility::MemoryConsumption& memory, const char* name)
{
    for (const auto& [entry, megabytes] : memory.consumers)
        if (entry == QLatin1String(name))
            return megabytes;
    ADD_FAILURE() << "no consumer " << name;
    return -1.0f;
}

float megabytes(std::size_t bytes)
{
    return static_cast<float>(static_cast<double>(bytes) / 1048576.0);
}

} // namespace

TEST_F(BareCollider, PropertiesWithTheirRecordsAndDefaults)
{
    collider.initializeProperties();
    struct Case
    {
        const char* name;
        const char* displayName;
        const char* description;
        QVariant value;
        Visibility visibility;
    };
    const Case cases[] = {
        { "sortingMethod", "sorting method", "Sets the sorting method that is used by Calvento.",
            QVariant::fromValue(Sort::SortingMethod::FullyParallelSort), Visibility::Advanced },
        { "validateSorting", "validate sorting", "Signals if the sorting should be verified to be correct.", false,
            Visibility::Advanced },
        { "rigidNeighborsPreAllocSize", "rigid neighbors alloc size",
            "Sets the minimum amount of neighbors for which memory is allocated in case a fluid particle has at least "
            "one rigid neighbor.",
            16, Visibility::Advanced },
        { "optimizedDensityUpdate", "optimized density update", "Enables the optimized density update for rigids.",
            true, Visibility::Standard },
        { "maxBVHReuseTime", "max BVH reuse time", "Sets the maximum amount of time a fluid BVH can be reused.",
            0.01999777955395075, Visibility::Standard },
        { "maxBVHReuseCount", "max BVH reuse counter", "Sets the maximum amount of steps a fluid BVH can be reused.",
            10, Visibility::Standard },
        { "taskThreadRatio", "task thread ratio",
            "Sets the ratio between the number of tasks and the number of threads for fluid BVHs.", 10.0,
            Visibility::Standard },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PropertyMetaInfo* info = collider.propertyMetaInfo(QString::fromLatin1(c.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QLatin1String(c.displayName));
        EXPECT_EQ(info->m_Group, QLatin1String("General"));
        EXPECT_EQ(info->m_Description, QLatin1String(c.description));
        EXPECT_FALSE(info->m_Keyable);
        EXPECT_EQ(info->m_Visibility, c.visibility);
        EXPECT_EQ(collider.property(c.name), c.value);
        EXPECT_EQ(info->m_DefaultValue, c.value);
    }
    EXPECT_EQ(collider.maxBVHReuseTime(), 0.01999777955395075) << "not 0.02";
    EXPECT_NE(collider.maxBVHReuseTime(), 0.02);
    EXPECT_FALSE(collider.propertyMetaInfo(QStringLiteral("objectName"))->m_ShowInPropertyEditor);
    EXPECT_EQ(collider.propertyMetaInfo(QStringLiteral("sortingMethod"))->m_EnumInfo.enabledEntries(),
        (std::vector<int> { 0, 1, 2, 4, 8, 16, 32 }));
    EXPECT_EQ(collider.inputObjectTypes(), 22);
    EXPECT_FALSE(collider.exposedToPython());
    EXPECT_FALSE(collider.isListedInScene());
    EXPECT_TRUE(collider.trackMemory());
    EXPECT_EQ(collider.objectName(), "BVHCollider");
}

TEST_F(BareCollider, SortingPropertiesActOnTheProcessWideSort)
{
    Sort& sort = InlineSingleton<Sort>::Instance();
    sort.sortingMethod = Sort::SortingMethod::TimSort;
    sort.validateSorting = true;
    BVHCollider fresh(QStringLiteral("fresh"));
    EXPECT_EQ(sort.sortingMethod.load(), Sort::SortingMethod::FullyParallelSort) << "a new collider forces 32";
    EXPECT_FALSE(sort.validateSorting.load());

    EXPECT_TRUE(collider.setProperty("sortingMethod", QVariant::fromValue(Sort::SortingMethod::StableSort)));
    EXPECT_EQ(sort.sortingMethod.load(), Sort::SortingMethod::StableSort);
    EXPECT_EQ(fresh.property("sortingMethod").value<Sort::SortingMethod>(), Sort::SortingMethod::StableSort)
        << "every collider reads the one singleton";
    EXPECT_TRUE(collider.setProperty("validateSorting", true));
    EXPECT_TRUE(sort.validateSorting.load());
    sort.sortingMethod = Sort::SortingMethod::FullyParallelSort;
    sort.validateSorting = false;
}

TEST_F(BareCollider, ColliderObjectsTakeOnlyFluidsAndCells)
{
    MessageCapture capture;
    try {
        ColliderObject refused(nullptr, 10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object type not supported by BVH Collider!");
    }
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Object type not supported by BVH Collider!")));

    ColliderObject object(&fluid, 10);
    EXPECT_EQ(object.m_object, static_cast<ParticleColliderInterface*>(&fluid));
    EXPECT_EQ(object.m_type, ColliderObject::FluidObject);
    EXPECT_EQ(object.m_bvh.m_nodes.size(), 2047u);
    EXPECT_EQ(object.m_lastBuildTime, -9999999.0);
    object.m_reuseCount = 4;
    object.m_lastBuildTime = 2.0;
    object.resetReuseData();
    EXPECT_EQ(object.m_reuseCount, 0);
    EXPECT_EQ(object.m_lastBuildTime, ColliderObject::kNeverBuilt);
}

TEST_F(BareCollider, FluidRecordsFollowTheFluidList)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    collider.subscribeObject(Kind::ObjectParticleFluid, &second);
    ASSERT_EQ(collider.fluidObjects().size(), 2u);
    EXPECT_EQ(collider.findColliderObjectForFluid(&second), collider.fluidObjects()[1].get());
    EXPECT_EQ(collider.fluidObjects()[1]->m_object, static_cast<ParticleColliderInterface*>(&second));
    EXPECT_EQ(collider.fluidObjects()[1]->m_bvh.m_nodes.size(), 2047u);
    EXPECT_EQ(collider.findColliderObjectForFluid(&third), nullptr);

    // A fluid that only the base collider knows leaves the lists of different lengths.
    collider.Collider::addFluidToCollider(&third);
    EXPECT_EQ(collider.findColliderObjectForFluid(&fluid), nullptr) << "lists differ in length";
    collider.Collider::removeFluidFromCollider(&third);
    EXPECT_NE(collider.findColliderObjectForFluid(&fluid), nullptr);

    Q_EMIT second.radiusChangedSignal(0.1);
    EXPECT_TRUE(collider.forceFluidRebuild()) << "a new radius rebuilds the fluid trees";
}

TEST_F(BareCollider, RemovingFluidsKeepsTheOrderAndTheLastEmptiesTheObjectTree)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    collider.subscribeObject(Kind::ObjectParticleFluid, &second);
    collider.updateNeighbors(0.0, {});
    ASSERT_FALSE(collider.updateRequired());

    // An unknown fluid changes nothing of the records.
    collider.unsubscribeObject(Kind::ObjectParticleFluid, &third);
    EXPECT_FALSE(collider.updateRequired());
    EXPECT_EQ(collider.fluidObjects().size(), 2u);

    collider.unsubscribeObject(Kind::ObjectParticleFluid, &fluid);
    ASSERT_EQ(collider.fluidObjects().size(), 1u);
    EXPECT_EQ(collider.fluidObjects()[0]->m_object, static_cast<ParticleColliderInterface*>(&second));
    EXPECT_TRUE(collider.updateRequired());
    EXPECT_TRUE(collider.rigidDensitiesDirty());
    EXPECT_EQ(collider.findColliderObjectForFluid(&second), collider.fluidObjects()[0].get());
    Q_EMIT fluid.radiusChangedSignal(0.2);
    EXPECT_FALSE(collider.forceFluidRebuild()) << "a removed fluid's radius is no longer followed";

    BVHCollider::ObjectBVH& tree = collider.objectBVH();
    tree.m_nodeChunkSize = 3;
    tree.m_nodeChunks.push_back(tree.root());
    BVHNodeTraits<BVHNode>::setRange(*tree.root(), 0, 5);
    BVHNodeTraits<BVHNode>::setInner(*tree.root(), true);
    collider.unsubscribeObject(Kind::ObjectParticleFluid, &second);
    EXPECT_TRUE(collider.fluidObjects().empty());
    EXPECT_EQ(tree.m_nodeChunkSize, -1);
    EXPECT_TRUE(tree.m_nodeChunks.empty());
    EXPECT_EQ(BVHNodeTraits<BVHNode>::size(*tree.root()), 0u);
    EXPECT_FALSE(BVHNodeTraits<BVHNode>::isInner(*tree.root()));
    for (const ObjectPool<BVHNode>& pool : tree.m_nodePool)
        EXPECT_EQ(pool.blockSize(), 4096u);

    collider.subscribeObject(Kind::ObjectParticleFluid, &third);
    EXPECT_EQ(collider.findColliderObjectForFluid(&third), collider.fluidObjects()[0].get());
}

TEST_F(BareCollider, SettingsAndRemovalsSetTheirFlags)
{
    ASSERT_FALSE(collider.forceFluidRebuild());
    collider.setTaskThreadRatio(collider.taskThreadRatio());
    EXPECT_TRUE(collider.forceFluidRebuild()) << "the current value still forces a rebuild";
    BVHCollider other(QStringLiteral("other"));
    EXPECT_TRUE(other.setProperty("taskThreadRatio", 10.0));
    EXPECT_TRUE(other.forceFluidRebuild());
    EXPECT_EQ(other.taskThreadRatio(), 10.0);

    SphRigid rigid;
    ASSERT_FALSE(collider.rigidChunksDirty());
    collider.removeRigidFromCollider(&rigid);
    EXPECT_TRUE(collider.rigidChunksDirty()) << "also for a solid that was never subscribed";
    EXPECT_TRUE(collider.rigidDensitiesDirty());

    EXPECT_TRUE(other.removeEntries(nullptr));
    fluid.m_neighborsCached = true;
    EXPECT_TRUE(other.removeEntries(&fluid));
    EXPECT_TRUE(fluid.m_neighborsCached) << "only boundary-particle cells are marked";
    EXPECT_FALSE(other.rigidChunksDirty());
}

TEST_F(BareCollider, MemoryReportWithoutFluidsCountsOnlyThePoolArray)
{
    GlobalReorderIds& ids = InlineSingleton<GlobalReorderIds>::Instance();
    ids.reserve(1000);
    const Utility::MemoryConsumption memory = collider.memoryConsumption();
    const std::vector<std::string> names = consumerNames(memory);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
        (std::vector<std::string> { "id pairs", "fluid BVHs", "rigid BVHs", "neighbor lists" }));
    EXPECT_EQ(consumer(memory, "id pairs"), megabytes(ids.capacity() * sizeof(IdPair64)));
    EXPECT_EQ(consumer(memory, "fluid BVHs"), 0.0f);
    EXPECT_EQ(consumer(memory, "rigid BVHs"), 0.0f);
    const PerThreadMemoryPool& pools = collider.neighborPools();
    EXPECT_EQ(consumer(memory, "neighbor lists"),
        megabytes(static_cast<std::size_t>(pools.capacity()) * sizeof(ObjectPool<unsigned char>)));
    EXPECT_GT(consumer(memory, "neighbor lists"), 0.0f);

    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    const ParticleBVH& tree = collider.fluidObjects()[0]->m_bvh;
    const float fluidTrees = consumer(collider.memoryConsumption(), "fluid BVHs");
    EXPECT_EQ(fluidTrees, megabytes(BVHCollider::treeMemoryEstimate(tree)));
    EXPECT_GE(BVHCollider::treeMemoryEstimate(tree), 2047u * sizeof(BVHNode)) << "the reserved node array counts";
}

TEST(BVHColliderLifetime, DestructionReleasesTheReorderList)
{
    GlobalReorderIds& ids = InlineSingleton<GlobalReorderIds>::Instance();
    {
        BVHCollider collider(QStringLiteral("BVHCollider"));
        ids.resize(100);
    }
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(ids.capacity(), 0u);
}

TEST_F(SceneCollider, StatisticsOnTheSceneInOrderWithTheirFlags)
{
    const std::vector<const StatisticRegisterItemBase*> all = scene.registeredStatistics();
    const auto find = [&](const char* name) {
        return std::find_if(all.begin(), all.end(),
            [name](const StatisticRegisterItemBase* item) { return item->quantityName() == name; });
    };
    const auto flags = [](const StatisticRegisterItemBase* item) { return item->metaInfos()[0]->m_msgTypes; };
    using M = StatisticMetaInfo;
    ASSERT_NE(find("Collider: Memory"), all.end());
    ASSERT_NE(find("Collider: MPI Partitioning"), all.end());
    EXPECT_EQ(*find("Collider: MPI Partitioning"), collider.mpiPartitioningTimingStatistic());
    EXPECT_EQ(flags(collider.mpiPartitioningTimingStatistic()), MsgTypes(M::MsgGranularTiming | M::MsgAdvanced));
    EXPECT_EQ(
        *find("Collider: m_NumStepsSinceLastSimplification"), collider.numStepsSinceLastSimplificationStatistic());
    EXPECT_TRUE(flags(collider.numStepsSinceLastSimplificationStatistic()) & M::MsgHidden);

    struct Case
    {
        const char* name;
        MsgTypes flags;
    };
    const MsgTypes timing = M::MsgGranularTiming | M::MsgAdvanced;
    const MsgTypes plain = M::MsgStatistic | M::MsgAdvanced;
    const Case cases[BVHCollider::kNumStatistics] = {
        { "Collider: Counting Deleted Particles", timing },
        { "Collider: Inner Nodes", plain },
        { "Collider: Leaf Nodes", plain },
        { "Collider: Particles per Leaf Node", plain },
        { "Collider: Inserting Fluids", timing },
        { "Collider: Testing Rigid Proximities", timing },
        { "Collider: Rigid Marking", timing },
        { "Collider: Inserting Rigids", timing },
        { "Collider: Building Object BVH", timing },
        { "Collider: Lazy Update On/Off", M::MsgGranularStatistic | M::MsgAdvanced },
        { "Collider: Fluid Collision Query", timing },
        { "Collider: Rigid Collision Query", timing },
    };
    const auto first = find(cases[0].name);
    ASSERT_NE(first, all.end());
    ASSERT_GE(all.end() - first, static_cast<std::ptrdiff_t>(BVHCollider::kNumStatistics));
    for (std::size_t i = 0; i < BVHCollider::kNumStatistics; ++i) {
        SCOPED_TRACE(cases[i].name);
        const StatisticRegisterItemBase* item = first[static_cast<std::ptrdiff_t>(i)];
        EXPECT_EQ(item->quantityName(), cases[i].name) << "in registration order";
        EXPECT_EQ(item, collider.statistic(static_cast<BVHCollider::StatisticIndex>(i)));
        EXPECT_EQ(flags(item), cases[i].flags);
        EXPECT_EQ(item->metaInfos()[0]->displayName(), cases[i].name);
    }

    // A second scene hand-over keeps the first scene and registers nothing twice.
    Scene other;
    collider.setScene(&other);
    EXPECT_EQ(collider.scene(), &scene);
}

TEST_F(SceneCollider, AReplacementRegistersTheSameStatisticsAfterTheOldOneLeft)
{
    CollisionManager& manager = *scene.managerRoot()->simulationManager()->collisionManager();
    const std::size_t before = scene.registeredStatistics().size();
    Collider* replacement = manager.createCollider();
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(scene.registeredStatistics().size(), before);
    ASSERT_NE(replacement->mpiPartitioningTimingStatistic(), nullptr);
    manager.deleteCurrentCollider();
    EXPECT_EQ(scene.registeredStatistics().size(), before - 3 - BVHCollider::kNumStatistics);
}

TEST_F(SceneCollider, TheStepsCounterRoundTripsThroughItsBits)
{
    for (const std::int32_t steps : { 12, 2147483647 }) {
        SCOPED_TRACE(steps);
        collider.setNumStepsSinceLastSimplification(steps);
        collider.logNumStepsSinceLastSimplification();
        StatisticRegisterItemBase* item = collider.numStepsSinceLastSimplificationStatistic();
        const Statistic logged = item->statisticsSnapshot().begin()->second;
        scene.statisticsRecorder()->appendRecord(static_cast<float>(steps == 12 ? 1.0 : 2.0), { logged });

        collider.setNumStepsSinceLastSimplification(0);
        collider.loadStatistics(steps == 12 ? 1.0f : 2.0f, "Collider: ", &scene);
        EXPECT_EQ(collider.numStepsSinceLastSimplification(), steps) << "the bits, not the converted number";
    }
    collider.loadStatistics(0.5f, "Collider: ", &scene);
    EXPECT_EQ(collider.numStepsSinceLastSimplification(), 0) << "before the first record";
}

TEST_F(SceneCollider, ResetLogsWithConsoleDebug)
{
    collider.setProperty("consoleDebug", true);
    MessageCapture capture;
    collider.reset();
    EXPECT_EQ(capture.texts(QtInfoMsg), (std::vector<QString> { QStringLiteral("Reset  \"BVHCollider\"") }));
}

TEST(ColliderRelevance, UnmeasuredCellsAreFarAway)
{
    SphRigid rigid;
    BVHCollider collider(QStringLiteral("BVHCollider"));
    RigidParticleSubsampling cell(&rigid);
    cell.setSamplingRegion(0, AABB(Merix::Math::vec3f(0.0f, 0.0f, 0.0f), Merix::Math::vec3f(2.0f, 2.0f, 1.0f)), 2.0f);
    ASSERT_EQ(cell.m_regionRadius, 3.0f) << "half the diagonal of the scaled region";
    EXPECT_EQ(collider.getSamplingRelevanceMetric(cell), 9999999.0 / 12.0);
    cell.m_nearestExternalDistance = 0.5f;
    EXPECT_EQ(collider.getSamplingRelevanceMetric(cell), 0.5 / 12.0);
}

TEST_F(BareCollider, ResetForcesEveryFluidTreeToBeRebuilt)
{
    collider.subscribeObject(Kind::ObjectParticleFluid, &fluid);
    ColliderObject& object = *collider.fluidObjects()[0];
    object.m_reuseCount = 3;
    object.m_lastBuildTime = 1.0;
    fluid.m_positionsConsistent = fluid.m_sortingConsistent = fluid.m_neighborsCached = true;
    fluid.m_isActive = false;
    collider.reset();
    EXPECT_TRUE(collider.forceFluidRebuild());
    EXPECT_EQ(object.m_reuseCount, 0);
    EXPECT_EQ(object.m_lastBuildTime, ColliderObject::kNeverBuilt);
    EXPECT_TRUE(fluid.m_isActive);
    EXPECT_FALSE(fluid.m_positionsConsistent || fluid.m_sortingConsistent || fluid.m_neighborsCached);
}

TEST_F(BareCollider, ResetReturnsTheSolidsCellsToTheirInitialStatus)
{
    SphRigid rigid;
    collider.subscribeObject(Kind::ObjectParticleRigid, &rigid);
    RigidParticleSubsampling* cell = rigid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->m_isActive = cell->m_neighborsCached = cell->m_positionsConsistent = cell->m_sortingConsistent = true;
    cell->m_neighborsOutdated = cell->m_mpiRedistributionRequested = true;
    collider.reset();
    EXPECT_FALSE(cell->m_isActive || cell->m_neighborsCached || cell->m_positionsConsistent
        || cell->m_sortingConsistent || cell->m_neighborsOutdated || cell->m_mpiRedistributionRequested);
    EXPECT_TRUE(collider.activeRigidSamplings().empty());
}

TEST_F(BareCollider, CellsGetCheckedRecordsAndDropTheirCachedNeighbours)
{
    SphRigid rigid;
    collider.subscribeObject(Kind::ObjectParticleRigid, &rigid);
    RigidParticleSubsampling* cell = rigid.getUniformSamplingForLevel(0)->getSubsampling(0);
    cell->ensureHasColliderObject();
    ASSERT_NE(cell->colliderObject(), nullptr);
    EXPECT_EQ(cell->colliderObject()->m_type, ColliderObject::RigidSubsamplingObject);
    EXPECT_EQ(cell->colliderObject()->m_object, static_cast<ParticleColliderInterface*>(cell));

    cell->m_neighborsCached = true;
    EXPECT_TRUE(collider.removeEntries(cell));
    EXPECT_TRUE(cell->m_neighborsOutdated);
    EXPECT_FALSE(cell->m_neighborsCached);
}

TEST(BVHColliderImpl, ComparatorsOrderByTheirKeysOnly)
{
    using BVHColliderImpl::ActiveParticleInfo;
    using BVHColliderImpl::IdIndexPair;
    using Keys = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_TRUE((IdIndexPair { 1, 9 } < IdIndexPair { 2, 0 }));
    EXPECT_FALSE((IdIndexPair { 2, 0 } < IdIndexPair { 2, 9 })) << "the index takes no part";
    EXPECT_TRUE((IdIndexPair { 1, 0 } < 0xFFFFFFFFu)) << "unsigned";
    EXPECT_FALSE((0xFFFFFFFFu < IdIndexPair { 1, 0 }));

    std::vector<IdIndexPair> pairs { { 5, 0 }, { 3, 1 }, { 5, 2 }, { 1, 3 } };
    std::stable_sort(pairs.begin(), pairs.end());
    const auto [first, last] = std::equal_range(pairs.begin(), pairs.end(), 5u);
    ASSERT_EQ(last - first, 2);
    EXPECT_EQ(first->m_index, 0u);

    struct Case
    {
        ActiveParticleInfo a;
        ActiveParticleInfo b;
        bool less;
    };
    const Case cases[] = {
        { { 9, 1, 5 }, { 0, 2, 0 }, true },
        { { 0, 2, 0 }, { 9, 1, 5 }, false },
        { { 9, 1, 1 }, { 0, 1, 2 }, true },
        { { 0, 1, 2 }, { 9, 1, 2 }, false },
        { { 0, 0x80000000u, 0 }, { 0, 1, 0 }, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a < Keys(c.b.m_primaryKey, c.b.m_secondaryKey), c.less);
        EXPECT_EQ(Keys(c.a.m_primaryKey, c.a.m_secondaryKey) < c.b, c.less);
    }
}
