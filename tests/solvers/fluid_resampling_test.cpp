// Fluid resampling: agreed IDs over workers, refinement of marked particles, the refinement heuristics and the
// simplification of full, calm cells.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/id_pair64.h"
#include "core/parallel/sort.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/particle_history.h"
#include "core/spatial/collider_object.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/inline_singleton.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"
#include "sources/test_particle_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Merix::Core::ColliderObject;
using Merix::Core::ConnectionSlotInterface;
using Merix::Core::FluidResampling;
using Merix::Core::IdPair64;
using Merix::Core::InlineSingleton;
using Merix::Core::ParticleBVH;
using Merix::Core::ParticleHistory;
using Merix::Core::ParticleWorldState;
using Merix::Core::Sort;
using Merix::Core::synchronizeAddedParticleIdsMpi;
using Merix::Math::vec3f;
using Merix::Test::ReplayMpiBackend;
using Merix::Test::StoredLists::Plate;
using Merix::Test::StoredLists::TestLiquid;
using Bytes = ReplayMpiBackend::Bytes;
namespace FluidResamplingDetail = Merix::Core::FluidResamplingDetail;

template <class T>
T* column(TestLiquid& liquid, const char* name)
{
    return liquid.particleColumns().getTypedBuffer<T>(name)->typedData();
}

void link(TestLiquid& coarse, TestLiquid& fine)
{
    ConnectionSlotInterface::connect_throw(&coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
}

/// Links a two-dimensional coarse level of spacing 0.2 above a fine one of 0.1.
void linkFlatPair(TestLiquid& coarse, TestLiquid& fine)
{
    link(coarse, fine);
    coarse.setSpacing(0.2);
    fine.setSpacing(0.1);
    for (TestLiquid* l : { &coarse, &fine })
        l->setSolverDimension(Merix::Core::ParticleSolver::TwoDimensional);
}

Bytes u64(std::uint64_t value)
{
    return ReplayMpiBackend::bytesOf(value);
}

// Identifiers.

TEST(FluidResamplingIds, WorkersGetRankOrderedOffsetsAndAgreeOnTheCounter)
{
    const std::vector<std::uint64_t> counts { 3, 5, 0, 2 };
    const std::vector<std::uint64_t> offsets { 0, 3, 8, 8 };
    for (std::uint32_t rank = 0; rank < 4; ++rank) {
        ReplayMpiBackend::Traffic traffic;
        if (rank == 0) {
            for (std::uint32_t other = 1; other < 4; ++other)
                traffic.inbox[other].push_back(u64(counts[other]));
        } else {
            traffic.inbox[0] = { u64(offsets[rank]), u64(10) };
        }
        ReplayMpiBackend::Installed backend(4, rank, &traffic);
        TestLiquid liquid;
        liquid.setNextParticleId(100 + static_cast<unsigned>(counts[rank]));
        EXPECT_EQ(synchronizeAddedParticleIdsMpi(&liquid, counts[rank]), offsets[rank]) << "rank " << rank;
        EXPECT_EQ(liquid.nextParticleId(), 110u) << "rank " << rank;
        std::vector<ReplayMpiBackend::Message> expected;
        if (rank == 0) {
            expected = { { 1, u64(3) }, { 2, u64(8) }, { 3, u64(8) }, { 1, u64(10) }, { 2, u64(10) }, { 3, u64(10) } };
        } else {
            expected = { { 0, u64(counts[rank]) } };
        }
        ASSERT_EQ(traffic.sent.size(), expected.size()) << "rank " << rank;
        for (std::size_t m = 0; m < expected.size(); ++m) {
            EXPECT_EQ(traffic.sent[m].rank, expected[m].rank) << "rank " << rank << " message " << m;
            EXPECT_EQ(traffic.sent[m].bytes, expected[m].bytes) << "rank " << rank << " message " << m;
        }
    }
}

TEST(FluidResamplingIds, OneWorkerKeepsItsCounterAndTheCounterWraps)
{
    TestLiquid liquid;
    liquid.setNextParticleId(7);
    EXPECT_EQ(synchronizeAddedParticleIdsMpi(&liquid, 7), 0u);
    EXPECT_EQ(liquid.nextParticleId(), 7u);

    // Rank 1 of two, after adding 3 from 2^32 - 2 (the counter wrapped to 1); rank 0 added 5.
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[0] = { u64(5), u64(8) };
    ReplayMpiBackend::Installed backend(2, 1, &traffic);
    liquid.setNextParticleId(1);
    EXPECT_EQ(synchronizeAddedParticleIdsMpi(&liquid, 3), 5u);
    EXPECT_EQ(liquid.nextParticleId(), 6u) << "2^32 - 2 + 8, wrapped";
}

// Refinement.

/// A coarse liquid linked to a finer one; the coarse one optionally turns children along the velocity.
class AligningLiquid : public TestLiquid
{
public:
    using TestLiquid::TestLiquid;
    bool alignRefinedParticlesByVelocity() const override { return m_align; }
    bool m_align = false;
};

struct RefinementPair
{
    explicit RefinementPair(Merix::Core::ParticleSolver::SolverDimension dimension)
        : coarse(0.2, 1)
        , fine(0.1, 2)
    {
        link(coarse, fine);
        coarse.setSpacing(0.2);
        fine.setSpacing(0.1);
        coarse.setSolverDimension(dimension);
        fine.setSolverDimension(dimension);
        fine.place({});
    }
    /// `count` coarse particles a unit apart along x, particle i at (i, 0.5, 0.25).
    void placeCoarseOnALine(std::size_t count)
    {
        std::vector<vec3f> points;
        for (std::size_t i = 0; i < count; ++i)
            points.emplace_back(static_cast<float>(i), 0.5f, 0.25f);
        coarse.place(points);
    }
    std::vector<vec3f> finePositions() { return { fineAt(0), fineAt(0) + fine.getNumParticles() }; }
    const vec3f* fineAt(std::size_t i) { return column<vec3f>(fine, "Position") + i; }

    AligningLiquid coarse;
    TestLiquid fine;
};

TEST(FluidRefinement, MarkedParentSplitsIntoTheTableOfChildren)
{
    using Dim = Merix::Core::ParticleSolver::SolverDimension;
    const float e = 0.05f;
    struct Case
    {
        Dim dimension;
        vec3f parent;
        std::vector<vec3f> offsets;
    };
    const std::vector<Case> cases {
        { Dim::ThreeDimensional, vec3f(1.0f, 2.0f, 3.0f),
            { { -e, -e, -e }, { -e, -e, e }, { -e, e, -e }, { -e, e, e }, { e, -e, -e }, { e, -e, e }, { e, e, -e },
                { e, e, e } } },
        { Dim::TwoDimensional, vec3f(1.0f, 2.0f, 0.0f), { { -e, -e, 0 }, { -e, e, 0 }, { e, -e, 0 }, { e, e, 0 } } },
        // One-dimensional liquids keep the y axis.
        { Dim::OneDimensional, vec3f(0.0f, 2.0f, 0.0f), { { 0, -e, 0 }, { 0, e, 0 } } },
    };
    for (const Case& c : cases) {
        RefinementPair pair(c.dimension);
        pair.coarse.place({ c.parent, c.parent + vec3f(1.0f, 1.0f, 0.0f) });
        column<unsigned int>(pair.coarse, "ID")[0] = 41;
        pair.coarse.flag(0) = 0x10 | 0x08;
        pair.coarse.flag(1) = 0x08;
        pair.coarse.velocity(0) = vec3f(0.0f, 0.0f, 0.0f);
        pair.coarse.pressure(0) = 7.0f;
        pair.fine.setNextParticleId(20);
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));

        EXPECT_EQ(pair.coarse.flag(0), 1) << "the split parent is deleted, every other bit dropped";
        EXPECT_EQ(pair.coarse.flag(1), 0x08) << "an unmarked particle stays as it is";
        ASSERT_EQ(pair.fine.getNumParticles(), c.offsets.size());
        const std::vector<vec3f> children = pair.finePositions();
        const ParticleHistory& history = *pair.fine.getParticleHistory();
        ASSERT_EQ(history.records().numItems(), c.offsets.size());
        for (std::size_t j = 0; j < c.offsets.size(); ++j) {
            for (int a = 0; a < 3; ++a)
                EXPECT_NEAR(children[j][a], c.parent[a] + c.offsets[j][a], 1e-6f) << "child " << j << " axis " << a;
            EXPECT_EQ(pair.fine.flag(j), 0x04) << "child " << j;
            EXPECT_EQ(pair.fine.pressure(j), 7.0f);
            EXPECT_EQ(column<unsigned int>(pair.fine, "ID")[j], 20 + j);
            EXPECT_EQ(history.records().getTypedBuffer<std::uint32_t>("ID")->typedData()[j], 20 + j);
            EXPECT_EQ(history.records().getTypedBuffer<std::uint32_t>("ParentIds")->typedData()[j], 41u);
            EXPECT_EQ(history.records().getTypedBuffer<std::uint8_t>("ParentParticleLevels")->typedData()[j], 1u);
        }
        EXPECT_TRUE(pair.fine.takeRefinementNotice());
        EXPECT_TRUE(pair.coarse.takeRefinementNotice());
    }
}

TEST(FluidRefinement, ChildrenCarryTheVelocityAndTurnWithIt)
{
    RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
    pair.coarse.m_align = true;
    pair.coarse.place({ vec3f(0.0f, 0.0f, 0.0f) });
    pair.coarse.flag(0) = 0x10;
    pair.coarse.velocity(0) = vec3f(0.0f, 3.0f, 0.0f);
    ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
    const std::vector<vec3f> children = pair.finePositions();
    ASSERT_EQ(children.size(), 8u);
    // Children 0 and 4 differ only along the local x axis, which now points along +y.
    const vec3f localX = children[4] - children[0];
    EXPECT_NEAR(localX[0], 0.0f, 1e-6f);
    EXPECT_NEAR(localX[1], 0.1f, 1e-6f);
    EXPECT_NEAR(localX[2], 0.0f, 1e-6f);
    for (std::size_t j = 0; j < children.size(); ++j)
        EXPECT_EQ(pair.fine.velocity(j), vec3f(0.0f, 3.0f, 0.0f));
}

TEST(FluidRefinement, WallsPullChildrenTowardsTheParent)
{
    Merix::Test::NeighborPoolScope pools;
    struct Case
    {
        float measure;
        float offset;
    };
    // B >= 0.4: s/8; B = 0.3: 0.75 s/4; B <= 0.2: s/4 (s = 0.2).
    for (const Case& c : { Case { 0.5f, 0.025f }, Case { 0.3f, 0.0375f }, Case { 0.1f, 0.05f } }) {
        RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
        pair.coarse.place({ vec3f(0.0f, 0.0f, 0.0f) });
        pair.coarse.flag(0) = 0x10;
        // One sample at the parent, at the liquid's rigid spacing: the measure is its volume scale times C_b.
        Plate plate(pair.coarse.rigidSpacing(), { vec3f(0.0f, 0.0f, 0.0f) });
        plate.cell->volumeScales()[0]
            = c.measure / pair.coarse.cubicSplineKernels().boundary().radiusAgnosticValueCoefficient();
        pair.coarse.storeExternal(0, {}, { plate.cell });
        pair.coarse.setNeighborsReady(true);
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
        EXPECT_NEAR(pair.finePositions()[7][0], c.offset, 1e-6f) << "B = " << c.measure;
    }
}

TEST(FluidRefinement, NothingMarkedStillTakesPartInTheIdExchange)
{
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[0] = { u64(4), u64(4) };
    ReplayMpiBackend::Installed backend(2, 1, &traffic);
    RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
    pair.coarse.place({ vec3f(0.0f, 0.0f, 0.0f) });
    pair.fine.setNextParticleId(9);
    EXPECT_FALSE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
    EXPECT_EQ(pair.fine.getNumParticles(), 0u);
    EXPECT_FALSE(pair.fine.takeRefinementNotice());
    EXPECT_FALSE(pair.coarse.takeRefinementNotice());
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].bytes, u64(0));
    EXPECT_EQ(pair.fine.nextParticleId(), 13u) << "the other worker's particles are counted";
}

TEST(FluidRefinement, ChildrenOfALaterWorkerComeAfterTheEarlierWorkersIdsInParticlesAndLineage)
{
    // Rank 1 of two; rank 0 added 5, so this worker's 8 children take the IDs after those 5.
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[0] = { u64(5), u64(13) };
    ReplayMpiBackend::Installed backend(2, 1, &traffic);
    RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
    pair.coarse.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    column<unsigned int>(pair.coarse, "ID")[1] = 77;
    pair.coarse.flag(1) = 0x10;
    pair.fine.setNextParticleId(20);
    ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].bytes, u64(8));
    ASSERT_EQ(pair.fine.getNumParticles(), 8u);
    const Merix::Core::BufferSet& records = pair.fine.getParticleHistory()->records();
    ASSERT_EQ(records.numItems(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(column<unsigned int>(pair.fine, "ID")[k], 25 + k) << k;
        EXPECT_EQ(records.getTypedBuffer<std::uint32_t>("ID")->typedData()[k], 25 + k) << k;
        EXPECT_EQ(records.getTypedBuffer<std::uint32_t>("ParentIds")->typedData()[k], 77u) << k;
    }
    EXPECT_EQ(pair.fine.nextParticleId(), 33u) << "both workers' children are counted";
}

TEST(FluidRefinement, ChildrenFollowTheParentsAfterTheFineParticlesWhateverTheThreadCount)
{
    // Enough parents for several blocks per thread; the fine solver already holds particles, which stay as they are.
    const std::size_t parents = 1000;
    const auto marked = [](std::size_t i) { return i % 7 == 3 || i == parents - 1; };
    std::vector<std::vector<vec3f>> runs;
    for (const int threads : { 1, 4 }) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
        pair.placeCoarseOnALine(parents);
        std::size_t count = 0;
        for (std::size_t i = 0; i < parents; ++i) {
            column<unsigned int>(pair.coarse, "ID")[i] = static_cast<unsigned>(1000 + i);
            pair.coarse.pressure(i) = static_cast<float>(i);
            pair.coarse.flag(i) = marked(i) ? 0x10 : 0;
            count += marked(i) ? 1 : 0;
        }
        const std::vector<vec3f> old { vec3f(-1.0f, 0.0f, 0.0f), vec3f(-2.0f, 0.0f, 0.0f), vec3f(-3.0f, 0.0f, 0.0f) };
        pair.fine.place(old);
        for (std::size_t k = 0; k < old.size(); ++k) {
            column<unsigned int>(pair.fine, "ID")[k] = static_cast<unsigned>(k + 1);
            pair.fine.pressure(k) = -1.0f;
            pair.fine.flag(k) = 0;
        }
        pair.fine.setNextParticleId(50);
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));

        ASSERT_EQ(pair.fine.getNumParticles(), old.size() + 8 * count) << threads;
        for (std::size_t k = 0; k < old.size(); ++k) {
            EXPECT_EQ(*pair.fineAt(k), old[k]) << threads;
            EXPECT_EQ(column<unsigned int>(pair.fine, "ID")[k], k + 1) << threads;
            EXPECT_EQ(pair.fine.pressure(k), -1.0f) << threads;
            EXPECT_EQ(pair.fine.flag(k), 0) << threads;
        }
        const ParticleHistory& history = *pair.fine.getParticleHistory();
        ASSERT_EQ(history.records().numItems(), 8 * count);
        const std::uint32_t* parentIds = history.records().getTypedBuffer<std::uint32_t>("ParentIds")->typedData();
        std::size_t child = 0;
        for (std::size_t i = 0; i < parents; ++i) {
            if (!marked(i)) {
                EXPECT_EQ(pair.coarse.flag(i), 0) << i;
                continue;
            }
            EXPECT_EQ(pair.coarse.flag(i), 1) << i;
            for (unsigned j = 0; j < 8; ++j, ++child) {
                const std::size_t k = old.size() + child;
                EXPECT_NEAR((*pair.fineAt(k))[0], static_cast<float>(i), 0.06f) << "child " << child;
                EXPECT_EQ(pair.fine.pressure(k), static_cast<float>(i)) << "child " << child;
                EXPECT_EQ(column<unsigned int>(pair.fine, "ID")[k], 50 + child) << "child " << child;
                EXPECT_EQ(parentIds[child], 1000 + i) << "child " << child;
            }
        }
        runs.push_back(pair.finePositions());
    }
    EXPECT_EQ(runs[0], runs[1]) << "the same children in the same order at one and at four threads";
}

TEST(FluidRefinement, OnlyTheRequestBitSplitsAParentWhereverItLies)
{
    // Long enough for the flags to be read eight at a time: requests at word edges, in a run, in blocks' tails,
    // first and last; every other state bit on parents with and without the request.
    const std::size_t parents = 1003;
    const auto requested = [](std::size_t i) {
        return i == 0 || i == 7 || i == 8 || i == 15 || (i >= 100 && i <= 108) || i % 13 == 5 || i == parents - 1;
    };
    const std::uint8_t others[] = { 0x00, 0x01, 0x02, 0x04, 0x08, 0x40, 0x80, 0x4E, 0xEF };
    const auto stateOf = [&](std::size_t i) {
        const std::uint8_t other = others[i % std::size(others)];
        return static_cast<std::uint8_t>(requested(i) ? other | 0x10 : other);
    };
    for (const int threads : { 1, 3, 4 }) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
        pair.placeCoarseOnALine(parents);
        std::vector<std::uint32_t> expectedParents;
        for (std::size_t i = 0; i < parents; ++i) {
            column<unsigned int>(pair.coarse, "ID")[i] = static_cast<unsigned>(500 + i);
            pair.coarse.flag(i) = stateOf(i);
            if (requested(i))
                expectedParents.insert(expectedParents.end(), 8, static_cast<std::uint32_t>(500 + i));
        }
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));

        const ParticleHistory& history = *pair.fine.getParticleHistory();
        ASSERT_EQ(pair.fine.getNumParticles(), expectedParents.size()) << threads;
        ASSERT_EQ(history.records().numItems(), expectedParents.size()) << threads;
        const std::uint32_t* parentIds = history.records().getTypedBuffer<std::uint32_t>("ParentIds")->typedData();
        EXPECT_EQ(std::vector<std::uint32_t>(parentIds, parentIds + expectedParents.size()), expectedParents)
            << threads;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < parents; ++i) {
            const std::uint8_t expected = requested(i) ? 1 : stateOf(i);
            if (pair.coarse.flag(i) != expected && ++wrong < 4)
                ADD_FAILURE() << "parent " << i << " at " << threads << " threads: flags " << int(pair.coarse.flag(i));
        }
        EXPECT_EQ(wrong, 0u) << threads;
    }
}

TEST(FluidRefinement, ALevelWhoseChildrenWereRemovedKeepsItsStorageAndGetsTheSameChildren)
{
    // As a running simulation keeps its fine level: the children of one refinement are removed and the same parents
    // split again. The columns keep their storage, and every item of the new children is what the first ones got,
    // also in the columns children do not carry, however the removed children's items were changed.
    const std::size_t parents = 900;
    const auto marked = [](std::size_t i) { return i % 3 != 1; };
    for (const int threads : { 1, 3 }) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
        pair.placeCoarseOnALine(parents);
        pair.fine.setRestDensity(997.0);
        pair.fine.particleColumns().getTypedBuffer<vec3f>("Acceleration")->setDefaultValue(vec3f(1.0f, 2.0f, 3.0f));
        const auto markParents = [&] {
            for (std::size_t i = 0; i < parents; ++i) {
                column<unsigned int>(pair.coarse, "ID")[i] = static_cast<unsigned>(3 + i);
                pair.coarse.velocity(i) = vec3f(0.5f, static_cast<float>(i), 0.0f);
                pair.coarse.pressure(i) = static_cast<float>(i) * 0.25f;
                pair.coarse.flag(i) = marked(i) ? 0x10 : 0;
            }
        };
        using Items = std::vector<std::vector<unsigned char>>;
        const auto enabledColumns = [&pair] {
            std::vector<Merix::Core::BufferSet::AbstractBuffer*> enabled;
            for (const auto& c : pair.fine.particleColumns().buffers())
                if (c->isEnabled())
                    enabled.push_back(c.get());
            return enabled;
        };
        const auto itemsOfChildren = [&] {
            Items items;
            for (Merix::Core::BufferSet::AbstractBuffer* c : enabledColumns()) {
                const auto* bytes = static_cast<const unsigned char*>(c->data());
                items.emplace_back(bytes, bytes + pair.fine.getNumParticles() * c->itemSize());
            }
            return items;
        };
        const unsigned int firstId = pair.fine.nextParticleId();
        markParents();
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
        const Items first = itemsOfChildren();
        const std::size_t children = pair.fine.getNumParticles();
        std::vector<const void*> storage;
        for (Merix::Core::BufferSet::AbstractBuffer* c : enabledColumns()) {
            storage.push_back(c->data());
            std::memset(c->data(), 0xA5, children * c->itemSize());
        }

        pair.fine.resizeParticlesVector(0, false);
        pair.fine.setNextParticleId(firstId);
        markParents();
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
        ASSERT_EQ(pair.fine.getNumParticles(), children) << threads;
        std::vector<const void*> reused;
        for (Merix::Core::BufferSet::AbstractBuffer* c : enabledColumns())
            reused.push_back(c->data());
        EXPECT_EQ(reused, storage) << "no column was allocated anew, at " << threads << " threads";
        const Items second = itemsOfChildren();
        ASSERT_EQ(second.size(), first.size());
        const std::vector<Merix::Core::BufferSet::AbstractBuffer*> names = enabledColumns();
        for (std::size_t c = 0; c < first.size(); ++c)
            EXPECT_TRUE(second[c] == first[c]) << names[c]->name() << " at " << threads << " threads";
        // The lineage of both refinements, one after the other.
        const Merix::Core::BufferSet& records = pair.fine.getParticleHistory()->records();
        ASSERT_EQ(records.numItems(), 2 * children);
        for (const char* name : { "ID", "ParentIds" }) {
            const std::uint32_t* lineage = records.getTypedBuffer<std::uint32_t>(name)->typedData();
            EXPECT_TRUE(std::equal(lineage, lineage + children, lineage + children)) << name;
        }
    }
}

TEST(FluidRefinement, ChildrenGetTheDefaultsOfTheColumnsTheyDoNotCarry)
{
    // Columns of the fine liquid that the parents do not have, with defaults no fresh memory holds by chance, and
    // the density its completion hook sets; enough children for several runs per block. The particles the fine
    // liquid held keep their items.
    const std::size_t parents = 700;
    for (const int threads : { 1, 3 }) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        RefinementPair pair(Merix::Core::ParticleSolver::ThreeDimensional);
        pair.placeCoarseOnALine(parents);
        for (std::size_t i = 0; i < parents; ++i)
            pair.coarse.flag(i) = 0x10;
        pair.fine.setRestDensity(997.0);
        pair.fine.place({ vec3f(-1.0f, 0.0f, 0.0f), vec3f(-2.0f, 0.0f, 0.0f) });
        Merix::Core::BufferSet& columns = pair.fine.particleColumns();
        columns.getTypedBuffer<vec3f>("Acceleration")->setDefaultValue(vec3f(1.0f, 2.0f, 3.0f));
        columns.addUniqueBuffer<float>("Marker", true, nullptr, 2.5f);
        columns.addUniqueBuffer<double>("Age", true, nullptr, -4.0);
        for (std::size_t k = 0; k < 2; ++k) {
            pair.fine.stepAcceleration(k) = vec3f(5.0f, 5.0f, 5.0f);
            column<float>(pair.fine, "Density")[k] = 123.0f;
            column<float>(pair.fine, "Marker")[k] = 9.0f;
            column<double>(pair.fine, "Age")[k] = 9.0;
        }
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));

        const std::size_t count = pair.fine.getNumParticles();
        ASSERT_EQ(count, 2 + 8 * parents) << threads;
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(pair.fine.stepAcceleration(k), vec3f(5.0f, 5.0f, 5.0f)) << threads;
            EXPECT_EQ(column<float>(pair.fine, "Density")[k], 123.0f) << threads;
            EXPECT_EQ(column<float>(pair.fine, "Marker")[k], 9.0f) << threads;
            EXPECT_EQ(column<double>(pair.fine, "Age")[k], 9.0) << threads;
        }
        std::size_t wrong = 0;
        for (std::size_t k = 2; k < count; ++k) {
            const bool good = pair.fine.stepAcceleration(k) == vec3f(1.0f, 2.0f, 3.0f)
                && column<float>(pair.fine, "Density")[k] == 997.0f && column<float>(pair.fine, "Marker")[k] == 2.5f
                && column<double>(pair.fine, "Age")[k] == -4.0 && pair.fine.flag(k) == 0x04;
            wrong += good ? 0 : 1;
            if (!good && wrong < 4)
                ADD_FAILURE() << "child " << k - 2 << " at " << threads << " threads: density "
                              << column<float>(pair.fine, "Density")[k] << ", marker "
                              << column<float>(pair.fine, "Marker")[k] << ", age "
                              << column<double>(pair.fine, "Age")[k];
        }
        EXPECT_EQ(wrong, 0u) << threads;
    }
}

TEST(FluidRefinement, LargeBatchesGetConsecutiveIdsMatchingLineageAndFitDeletionsStay)
{
    // Every parent marked, so each block writes thousands of children; in a two-dimensional liquid every fifth
    // parent lies off the plane, and the fit deletes its children, which keep no ID of their own.
    const std::size_t parents = 2000;
    const auto offPlane = [](std::size_t i) { return i % 5 == 2; };
    for (const int threads : { 1, 3 }) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        RefinementPair pair(Merix::Core::ParticleSolver::TwoDimensional);
        std::vector<vec3f> points;
        for (std::size_t i = 0; i < parents; ++i)
            points.emplace_back(static_cast<float>(i), 0.5f, offPlane(i) ? 0.5f : 0.0f);
        pair.coarse.place(points);
        for (std::size_t i = 0; i < parents; ++i) {
            column<unsigned int>(pair.coarse, "ID")[i] = static_cast<unsigned>(7 + i);
            pair.coarse.flag(i) = 0x10;
        }
        pair.fine.setNextParticleId(100);
        ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));

        const std::size_t children = 4 * parents;
        ASSERT_EQ(pair.fine.getNumParticles(), children) << threads;
        EXPECT_EQ(pair.fine.nextParticleId(), 100 + children) << threads;
        const ParticleHistory& history = *pair.fine.getParticleHistory();
        ASSERT_EQ(history.records().numItems(), children) << threads;
        const std::uint32_t* lineageIds = history.records().getTypedBuffer<std::uint32_t>("ID")->typedData();
        const std::uint32_t* parentIds = history.records().getTypedBuffer<std::uint32_t>("ParentIds")->typedData();
        const std::uint8_t* levels
            = history.records().getTypedBuffer<std::uint8_t>("ParentParticleLevels")->typedData();
        const unsigned int* ids = column<unsigned int>(pair.fine, "ID");
        const unsigned int defaultId = ids[4 * 2]; // the first child of the first parent off the plane
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < children; ++k) {
            const std::size_t parent = k / 4;
            const bool deleted = offPlane(parent);
            const unsigned int id = deleted ? defaultId : static_cast<unsigned int>(100 + k);
            const bool good = pair.fine.flag(k) == (deleted ? 1 : 0x04) && ids[k] == id && lineageIds[k] == id
                && parentIds[k] == 7 + parent && levels[k] == pair.coarse.getSimplificationLevel()
                && pair.coarse.flag(parent) == 1;
            wrong += good ? 0 : 1;
            if (!good && wrong < 4)
                ADD_FAILURE() << "child " << k << " at " << threads << " threads: flags " << int(pair.fine.flag(k))
                              << ", ID " << ids[k] << ", lineage " << lineageIds[k] << ", parent " << parentIds[k];
        }
        EXPECT_EQ(wrong, 0u) << threads;
        EXPECT_NE(defaultId, 100u + 8) << "a deleted child keeps the column's default, not an ID of the batch";
    }
}

TEST(FluidRefinement, ChildrenTheDimensionFitDeletesStayDeletedAndIdsWrap)
{
    // A two-dimensional fine liquid whose parent lies off its plane: the fit deletes every child.
    RefinementPair pair(Merix::Core::ParticleSolver::TwoDimensional);
    pair.coarse.place({ vec3f(0.0f, 0.0f, 0.5f), vec3f(1.0f, 0.0f, 0.0f) });
    pair.coarse.flag(0) = 0x10;
    pair.coarse.flag(1) = 0x10;
    pair.fine.setNextParticleId(0xFFFFFFFEu);
    ASSERT_TRUE(FluidResampling::performFluidRefinement(&pair.coarse, &pair.fine));
    ASSERT_EQ(pair.fine.getNumParticles(), 8u);
    for (std::size_t j = 0; j < 4; ++j)
        EXPECT_EQ(pair.fine.flag(j), 1) << "child " << j << " of the off-plane parent comes back";
    for (std::size_t j = 4; j < 8; ++j) {
        EXPECT_EQ(pair.fine.flag(j), 0x04);
        EXPECT_EQ(column<unsigned int>(pair.fine, "ID")[j], static_cast<unsigned>(j - 2));
    }
    EXPECT_EQ(pair.fine.nextParticleId(), 6u);
}

// Heuristics.

/// A coarse liquid with one particle and neighbours in a liquid one level and one two levels finer.
struct HeuristicsChain
{
    explicit HeuristicsChain(bool fineKernel = true)
        : coarse(0.4, 1)
        , middle(0.2, 2)
        , fine(0.1, 3)
    {
        link(coarse, middle);
        link(middle, fine);
        coarse.setSpacing(0.4);
        middle.setSpacing(0.2);
        fine.setSpacing(0.1);
        for (TestLiquid* other : { &middle, &fine })
            if (other != &fine || fineKernel)
                coarse.addPairwiseKernel(other, Merix::Core::SphSolver::pairSpacing(0.4, other->spacing()));
        coarse.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.3f, 0.0f, 0.0f) });
        middle.place({ vec3f(0.1f, 0.0f, 0.0f), vec3f(-0.1f, 0.0f, 0.0f) });
        fine.place({ vec3f(0.05f, 0.0f, 0.0f), vec3f(0.0f, 0.05f, 0.0f) });
    }
    /// ρ_f of particle 0 with its fine neighbours, from the kernel's own evaluation.
    double fineDensity()
    {
        const auto* kernel = coarse.cubicSplineKernels().pairwise().get(fine.uniqueID());
        const double a = fine.particleVolume() / std::pow(kernel->spacing(), 3.0);
        return 2.0 * kernel->radiusAgnosticValue(0.05f) * a;
    }
    bool marked(std::uint32_t masks, const FluidResampling::RefineHeuristicsSettings& settings)
    {
        ParticleWorldState state;
        coarse.flag(0) = 0x08;
        FluidResampling::refineParticlesDueToHeuristics(state, &coarse, masks, settings)->execute();
        return coarse.flag(0) == (0x08 | 0x10);
    }

    TestLiquid coarse;
    TestLiquid middle;
    TestLiquid fine;
};

TEST(RefinementHeuristics, MarksNextToMuchFinerLevelsAndAtSteepGradients)
{
    Merix::Test::NeighborPoolScope pools;
    HeuristicsChain chain;
    chain.coarse.storeExternal(0, { &chain.middle, &chain.fine }, {});
    const double rho = chain.fineDensity();
    ASSERT_GT(rho, 0.0);
    struct Case
    {
        double transition;
        bool gradientCheck;
        double gradient;
        bool expected;
    };
    const std::vector<Case> cases {
        { 0.99 * rho, false, 0.0, true },
        { 1.01 * rho, false, 0.0, false }, // the middle level's neighbours add nothing to ρ_f
        { 1.01 * rho, true, 1e9, false }, { 1.01 * rho, true, 0.0, true }, // the lopsided neighbours give a gradient
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chain.marked(0x18, { c.transition, c.gradientCheck, c.gradient }), c.expected)
            << c.transition / rho << " " << c.gradientCheck << " " << c.gradient;
    }
    // Masks that no neighbour solver passes leave nothing to sum.
    EXPECT_FALSE(chain.marked(0x20, { 0.0, true, 0.0 }));
}

TEST(RefinementHeuristics, SkipsStatesAndSolversWithoutKernelAndRunsIdempotently)
{
    Merix::Test::NeighborPoolScope pools;
    HeuristicsChain chain;
    chain.coarse.storeExternal(0, { &chain.fine }, {});
    chain.coarse.storeExternal(1, { &chain.fine }, {});
    ParticleWorldState state;
    for (std::uint8_t f : { std::uint8_t(1), std::uint8_t(0x02), std::uint8_t(0x40), std::uint8_t(0x42) }) {
        chain.coarse.flag(0) = f;
        FluidResampling::refineParticlesDueToHeuristics(state, &chain.coarse, 0x18, { 0.0, true, 0.0 })->execute();
        EXPECT_EQ(chain.coarse.flag(0), f);
    }
    chain.coarse.flag(0) = 0x04;
    chain.coarse.flag(1) = 0;
    auto queue = FluidResampling::refineParticlesDueToHeuristics(state, &chain.coarse, 0x18, { 0.0, false, 0.0 });
    queue->execute();
    EXPECT_EQ(chain.coarse.flag(0), 0x14);
    const std::uint8_t second = chain.coarse.flag(1);
    queue->execute();
    EXPECT_EQ(chain.coarse.flag(0), 0x14);
    EXPECT_EQ(chain.coarse.flag(1), second);

    // Without the pair kernel the finer solver is left out of the sums.
    HeuristicsChain withoutKernel(false);
    withoutKernel.coarse.storeExternal(0, { &withoutKernel.fine }, {});
    EXPECT_FALSE(withoutKernel.marked(0x18, { 0.0, true, 0.0 }));

    TestLiquid empty;
    empty.place({});
    auto none = FluidResampling::refineParticlesDueToHeuristics(state, &empty, 0x18, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->getNumPerThreadOperations(), 0u);
}

// Simplification.

/// A liquid's tree as the collider keeps it: built over the particles in index order, chunks cached.
struct LiquidTree
{
    LiquidTree(TestLiquid& liquid, bool chunks = true)
        : object(&liquid, ColliderObject::kFluidPrelinkDepth)
    {
        const auto n = static_cast<std::uint32_t>(liquid.getNumParticles());
        for (std::uint32_t i = 0; i < n; ++i)
            keys.push_back(IdPair64 { i, i });
        auto& container = object.m_bvh.m_container;
        container.m_positions.bind(liquid.particleColumns().getTypedBuffer<vec3f>("Position"));
        container.m_sortedKeys = &keys;
        container.m_numElements = n;
        object.m_bvh.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 1));
        object.m_bvh.recomputeBoundingVolumes();
        object.m_bvh.setupNodeChunkCache(10.0f, 0);
        if (!chunks) {
            object.m_bvh.m_nodeChunkSize = -1;
            object.m_bvh.m_nodeChunks.clear();
        }
    }
    std::vector<IdPair64> keys;
    ColliderObject object;
};

/// A two-level chain, two- or three-dimensional: a block of 4^d fine particles moving alike fills one voxel cell of
/// the grid whole (the grid starts at the first particle's centre) and the neighbouring cells in part.
struct SimplificationChain
{
    explicit SimplificationChain(double s = 0.1, bool threeD = false)
        : coarse(2.0 * s, 1)
        , fine(s, 2)
    {
        link(coarse, fine);
        coarse.setSpacing(2.0 * s);
        fine.setSpacing(s);
        for (TestLiquid* l : { &coarse, &fine })
            l->setSolverDimension(
                threeD ? Merix::Core::ParticleSolver::ThreeDimensional : Merix::Core::ParticleSolver::TwoDimensional);
        std::vector<vec3f> points;
        const auto step = static_cast<float>(s);
        const auto at = [step](int k) { return (static_cast<float>(k) + 0.5f) * step; };
        for (int z = 0; z < (threeD ? 4 : 1); ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    points.emplace_back(at(x), at(y), threeD ? at(z) : 0.0f);
        fine.place(points);
        coarse.place({});
        for (std::size_t i = 0; i < points.size(); ++i) {
            fine.velocity(i) = vec3f(0.5f, 0.0f, 0.0f);
            column<unsigned int>(fine, "ID")[i] = static_cast<unsigned>(100 + i);
        }
        coarse.setNextParticleId(5);
    }
    bool run(const FluidResampling::SimplificationFilter& filter = [](auto, auto) { return false; })
    {
        coarseTree = std::make_unique<LiquidTree>(coarse);
        fineTree = std::make_unique<LiquidTree>(fine);
        return FluidResampling::performFluidSimplification({ &coarseTree->object, &fineTree->object }, filter);
    }
    double removedVolume()
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < fine.getNumParticles(); ++i)
            n += fine.flag(i) == 1 ? 1 : 0;
        return static_cast<double>(n) * fine.particleVolume();
    }

    TestLiquid coarse;
    TestLiquid fine;
    std::unique_ptr<LiquidTree> coarseTree;
    std::unique_ptr<LiquidTree> fineTree;
};

TEST(FluidSimplification, AFullCalmCellBecomesOneCoarseParticle)
{
    // Also with particle volumes far below 2.2e-15: the count of added particles decides.
    for (const auto& [s, threeD] : { std::pair { 0.1, false }, std::pair { 5e-6, true } }) {
        SimplificationChain chain(s, threeD);
        ASSERT_TRUE(chain.run()) << s;
        ASSERT_EQ(chain.coarse.getNumParticles(), 1u) << s;
        const auto f = static_cast<float>(s);
        const vec3f centre = chain.coarse.position(0);
        EXPECT_NEAR(centre[0], 1.5f * f, 1e-3f * f);
        EXPECT_NEAR(centre[1], 1.5f * f, 1e-3f * f);
        EXPECT_NEAR(centre[2], threeD ? 1.5f * f : 0.0f, 1e-3f * f);
        EXPECT_EQ(chain.coarse.velocity(0), vec3f(0.5f, 0.0f, 0.0f));
        EXPECT_EQ(chain.coarse.flag(0), 0x04);
        EXPECT_EQ(column<unsigned int>(chain.coarse, "ID")[0], 5u);
        EXPECT_EQ(chain.coarse.nextParticleId(), 6u);
        const auto& records = chain.coarse.getParticleHistory()->records();
        ASSERT_EQ(records.numItems(), 1u);
        EXPECT_EQ(records.getTypedBuffer<std::uint32_t>("ID")->typedData()[0], 5u);
        EXPECT_GE(records.getTypedBuffer<std::uint32_t>("ParentIds")->typedData()[0], 100u);
        EXPECT_EQ(records.getTypedBuffer<std::uint8_t>("ParentParticleLevels")->typedData()[0], 0u);
        EXPECT_NEAR(chain.removedVolume(), chain.coarse.particleVolume(), 0.5 * chain.fine.particleVolume());
        EXPECT_TRUE(chain.fine.takeRefinementNotice());
        EXPECT_TRUE(chain.coarse.takeRefinementNotice());
    }
}

TEST(FluidSimplification, ACalmLatticeAtRestGivesUpItsCornerCell)
{
    // The lattice {0.5, 0.51, 0.52, 0.53}^3 at rest, spacing 0.01, over a coarse level of 0.02: the voxel grid starts
    // at the first particle, so only the corner cell [0.5, 0.52]^3 is full (its face particles count half).
    TestLiquid coarse(0.02, 1);
    TestLiquid fine(0.01, 2);
    link(coarse, fine);
    for (TestLiquid* l : { &coarse, &fine })
        l->setSolverDimension(Merix::Core::ParticleSolver::ThreeDimensional);
    std::vector<vec3f> points;
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                points.emplace_back(0.5f + 0.01f * x, 0.5f + 0.01f * y, 0.5f + 0.01f * z);
    fine.place(points);
    coarse.place({});
    for (std::size_t i = 0; i < points.size(); ++i)
        column<unsigned int>(fine, "ID")[i] = static_cast<unsigned>(100 + i);
    LiquidTree coarseTree(coarse);
    LiquidTree fineTree(fine);
    ASSERT_TRUE(FluidResampling::performFluidSimplification(
        { &coarseTree.object, &fineTree.object }, [](auto, auto) { return false; }));
    ASSERT_EQ(coarse.getNumParticles(), 1u);
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(coarse.position(0)[a], 0.51f, 1e-6f) << a;
    EXPECT_EQ(coarse.velocity(0), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(coarse.flag(0), 0x04);
    // The lineage names the fine particle that lies wholly inside the cell, at (0.51, 0.51, 0.51).
    const auto& records = coarse.getParticleHistory()->records();
    ASSERT_EQ(records.numItems(), 1u);
    EXPECT_EQ(records.getTypedBuffer<std::uint32_t>("ParentIds")->typedData()[0], 100u + 21u);
    EXPECT_EQ(records.getTypedBuffer<std::uint8_t>("ParentParticleLevels")->typedData()[0], 0u);
    std::vector<std::size_t> marked;
    for (std::size_t i = 0; i < fine.getNumParticles(); ++i)
        if (fine.flag(i) == 1)
            marked.push_back(i);
    EXPECT_EQ(marked, (std::vector<std::size_t> { 0, 1, 4, 5, 16, 17, 20, 21 }));
}

TEST(FluidSimplification, AParticleDeletedBeforeTheRunIsNotCountedAsRemoved)
{
    SimplificationChain chain;
    // The particle at (1.5 s, 1.5 s) lies wholly inside the merged cell: the best candidate for removal.
    chain.fine.flag(5) = 1;
    ASSERT_TRUE(chain.run());
    std::size_t live = 0;
    for (std::size_t i = 0; i < chain.fine.getNumParticles(); ++i)
        live += i != 5 && chain.fine.flag(i) == 1 ? 1 : 0;
    EXPECT_NEAR(static_cast<double>(live) * chain.fine.particleVolume(), chain.coarse.particleVolume(),
        0.5 * chain.fine.particleVolume());
}

TEST(FluidSimplification, ACoarseSolverHoldingParticlesIsReadThroughItsNewColumnsOnceItGrew)
{
    // More particles are appended than the coarse solver has room for, so its columns move; its own particle lies
    // inside the merged block, where the removal passes read and may mark it afterwards.
    TestLiquid coarse(0.2, 1);
    TestLiquid fine(0.1, 2);
    linkFlatPair(coarse, fine);
    std::vector<vec3f> points;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            points.emplace_back((static_cast<float>(x) + 0.5f) * 0.1f, (static_cast<float>(y) + 0.5f) * 0.1f, 0.0f);
    fine.place(points);
    coarse.place({ vec3f(0.75f, 0.75f, 0.0f) });
    column<unsigned int>(coarse, "ID")[0] = 4;
    coarse.setNextParticleId(5);
    LiquidTree coarseTree(coarse);
    LiquidTree fineTree(fine);
    const vec3f* before = coarse.positionRef().data();
    ASSERT_TRUE(FluidResampling::performFluidSimplification(
        { &coarseTree.object, &fineTree.object }, [](auto, auto) { return false; }));
    const std::size_t added = coarse.getNumParticles() - 1;
    ASSERT_GT(added, 8u);
    ASSERT_NE(coarse.positionRef().data(), before) << "the columns were meant to move";
    EXPECT_EQ(coarse.position(0), vec3f(0.75f, 0.75f, 0.0f));
    EXPECT_EQ(column<unsigned int>(coarse, "ID")[0], 4u);
    std::size_t gone = 0;
    for (std::size_t i = 0; i < fine.getNumParticles(); ++i)
        gone += fine.flag(i) == 1 ? 1 : 0;
    // What goes, fine particles or the old coarse one, makes up for what came.
    const double removed
        = static_cast<double>(gone) * fine.particleVolume() + (coarse.flag(0) == 1 ? coarse.particleVolume() : 0.0);
    EXPECT_NEAR(removed, static_cast<double>(added) * coarse.particleVolume(), 0.5 * fine.particleVolume());
}

TEST(FluidSimplification, RestlessFilteredOrIncompleteChainsMergeNothing)
{
    {
        SimplificationChain chain;
        for (std::size_t i = 0; i < chain.fine.getNumParticles(); ++i)
            chain.fine.velocity(i) = vec3f(i % 2 == 0 ? 1.0f : -1.0f, 0.0f, 0.0f);
        chain.coarse.setMergeMaxVelDeviation(0.1);
        chain.coarse.setMergeMaxRelativeVelDeviation(1.0);
        EXPECT_FALSE(chain.run());
        EXPECT_EQ(chain.coarse.getNumParticles(), 0u);
        EXPECT_EQ(chain.removedVolume(), 0.0);
    }
    {
        SimplificationChain chain;
        EXPECT_FALSE(chain.run([](auto, auto) { return true; }));
        EXPECT_EQ(chain.coarse.getNumParticles(), 0u);
    }
    SimplificationChain chain;
    LiquidTree fine(chain.fine);
    EXPECT_FALSE(FluidResampling::performFluidSimplification({ &fine.object }, [](auto, auto) { return false; }));
    LiquidTree coarse(chain.coarse);
    EXPECT_FALSE(FluidResampling::performFluidSimplification({ &coarse.object }, [](auto, auto) { return false; }));
    EXPECT_EQ(chain.removedVolume(), 0.0);
    EXPECT_FALSE(chain.fine.takeRefinementNotice());
}

TEST(FluidSimplification, AParticleItsSourceStillHoldsStaysOutOfTheCells)
{
    // The source holds the particle at (1.5 s, 1.5 s), which lies wholly inside the full cell: without it the cell
    // falls below the fill limit. A particle counts as held only when it is flagged scripted and its source says so.
    class HoldingSource : public Merix::Test::TestParticleSource
    {
    public:
        bool particleShouldRemainScripted(const vec3f& p) const override
        {
            return std::abs(p[0] - 0.15f) < 0.01f && std::abs(p[1] - 0.15f) < 0.01f;
        }
    };
    // A lone particle far off widens the grid, so the cell lies in a chunk of many voxels, which the lookups
    // address.
    Merix::Test::MaxThreadsGuard threads(1);
    for (const bool pairTrees : { false, true })
        for (const auto& [flagged, holding, merges] :
            { std::tuple { true, true, false }, std::tuple { true, false, true }, std::tuple { false, true, true } }) {
            SimplificationChain chain;
            std::vector<vec3f> points(
                chain.fine.positionRef().data(), chain.fine.positionRef().data() + chain.fine.getNumParticles());
            points.emplace_back(3.05f, 3.05f, 0.0f);
            chain.fine.place(points);
            HoldingSource source;
            ConnectionSlotInterface::connect_throw(
                &source.particleEmitterOutputSlot(), &chain.fine.particleEmitterInputSlot());
            if (!holding)
                source.setBehavior(Merix::Core::Node::NodeState::inactive);
            if (flagged)
                chain.fine.flag(5) = FluidResampling::kFlagScripted;
            FluidResamplingDetail::simplificationPairsTrees() = pairTrees;
            const bool merged = chain.run();
            FluidResamplingDetail::simplificationPairsTrees() = false;
            const std::string scene = std::string(pairTrees ? "paired" : "direct") + (flagged ? ", flagged" : "")
                + (holding ? ", held" : "");
            EXPECT_EQ(merged, merges) << scene;
            EXPECT_EQ(chain.coarse.getNumParticles(), merges ? 1u : 0u) << scene;
            ConnectionSlotInterface::disconnect(
                &source.particleEmitterOutputSlot(), &chain.fine.particleEmitterInputSlot());
        }
}

TEST(FluidSimplification, RefusesObjectsThatAreNoSolversAndTreesWithoutChunks)
{
    const std::string notSolvers = "Collider objects passed to performFluidSimplification must be ParticleSolvers!";
    SimplificationChain chain;
    Plate plate(0.05, { vec3f(0.0f, 0.0f, 0.0f) });
    ColliderObject cell(plate.cell, ColliderObject::kSubsamplingPrelinkDepth);
    LiquidTree fine(chain.fine);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] {
            FluidResampling::performFluidSimplification({ &fine.object, &cell }, [](auto, auto) { return false; });
        },
        notSolvers);
    ColliderObject bare;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { FluidResampling::performFluidSimplification({ &bare }, [](auto, auto) { return false; }); }, notSolvers);
    EXPECT_EQ(chain.removedVolume(), 0.0);

    LiquidTree coarse(chain.coarse, false);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] {
            FluidResampling::performFluidSimplification(
                { &coarse.object, &fine.object }, [](auto, auto) { return false; });
        },
        "Chunk nodes were not initialized, forgot to call setupNodeChunkCache?");
    EXPECT_EQ(chain.coarse.getNumParticles(), 0u) << "nothing is appended";
}

TEST(FluidSimplification, RegionsMergedWholeAndInPartGiveUpTheAddedVolume)
{
    // A calm lattice whose grid starts at the first particle's centre: the particles straddle voxel faces, so a
    // region also holds a layer of its neighbour's particles. Some regions give up all their particles, others only
    // their best-scored ones, and the global balance tops up the rest; every particle counted as removed must go.
    for (const int threads : { 1, 3 }) {
        const Merix::Test::MaxThreadsGuard guard(threads);
        TestLiquid coarse(0.2, 1);
        TestLiquid fine(0.1, 2);
        link(coarse, fine);
        coarse.setSpacing(0.2);
        fine.setSpacing(0.1);
        constexpr int kSide = 20;
        std::vector<vec3f> points;
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    points.emplace_back(static_cast<float>(x) * 0.1f + 0.05f, static_cast<float>(y) * 0.1f + 0.05f,
                        static_cast<float>(z) * 0.1f + 0.05f);
        fine.place(points);
        coarse.place({});
        LiquidTree coarseTree(coarse);
        LiquidTree fineTree(fine);
        ASSERT_TRUE(FluidResampling::performFluidSimplification(
            { &coarseTree.object, &fineTree.object }, [](auto, auto) { return false; }))
            << threads;
        // The voxels of the lattice's interior are full; those of its faces hold only half a layer.
        EXPECT_EQ(
            coarse.getNumParticles(), static_cast<std::size_t>((kSide / 2 - 1) * (kSide / 2 - 1) * (kSide / 2 - 1)))
            << threads;
        std::size_t gone = 0;
        for (std::size_t i = 0; i < fine.getNumParticles(); ++i)
            gone += fine.flag(i) == 1 ? 1 : 0;
        EXPECT_NEAR(static_cast<double>(gone) * fine.particleVolume(),
            static_cast<double>(coarse.getNumParticles()) * coarse.particleVolume(), 0.5 * fine.particleVolume())
            << threads;
    }
}

TEST(FluidSimplification, ARegionInPartGivesUpItsBestScoredParticles)
{
    // A lone particle 30 columns out stretches the grid to 16 voxels a side, so its regions are cubes of 4 x 4 x 4
    // voxels. In the first one, a 5 x 5 x 5 block in columns 3 to 7 fills one voxel and three lone particles near
    // the grid's origin touch no merged cell. Its budget takes 8 of its 128 particles: the one whose cube lies in
    // the merged cell, its six neighbours half in it, and one more; never a lone one. On one thread the chunks are
    // large enough to hold such regions.
    const Merix::Test::MaxThreadsGuard guard(1);
    TestLiquid coarse(0.2, 1);
    TestLiquid fine(0.1, 2);
    link(coarse, fine);
    coarse.setSpacing(0.2);
    fine.setSpacing(0.1);
    const auto at = [](int n) { return static_cast<float>(n) * 0.1f + 0.05f; };
    std::vector<vec3f> points;
    for (int z = 3; z < 8; ++z)
        for (int y = 3; y < 8; ++y)
            for (int x = 3; x < 8; ++x)
                points.emplace_back(at(x), at(y), at(z));
    const std::vector<vec3f> lone { vec3f(at(0), at(0), at(0)), vec3f(at(1), at(0), at(0)), vec3f(at(0), at(1), at(0)),
        vec3f(at(30), at(30), at(30)) };
    points.insert(points.end(), lone.begin(), lone.end());
    fine.place(points);
    coarse.place({});
    LiquidTree coarseTree(coarse);
    LiquidTree fineTree(fine);
    ASSERT_TRUE(FluidResampling::performFluidSimplification(
        { &coarseTree.object, &fineTree.object }, [](auto, auto) { return false; }));
    ASSERT_EQ(coarse.getNumParticles(), 1u);
    std::size_t gone = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        gone += fine.flag(i) == 1 ? 1 : 0;
    EXPECT_EQ(gone, 8u);
    const auto blockIndex
        = [](int x, int y, int z) { return static_cast<std::size_t>(((z - 3) * 5 + y - 3) * 5 + x - 3); };
    const std::vector<Merix::Math::vec3i> best { { 5, 5, 5 }, { 4, 5, 5 }, { 6, 5, 5 }, { 5, 4, 5 }, { 5, 6, 5 },
        { 5, 5, 4 }, { 5, 5, 6 } };
    for (const auto& c : best)
        EXPECT_EQ(fine.flag(blockIndex(c[0], c[1], c[2])), 1) << "in or half in the merged cell: " << c;
    for (std::size_t k = 0; k < lone.size(); ++k)
        EXPECT_EQ(fine.flag(125 + k), 0) << "a lone particle " << lone[k];
}

TEST(FluidSimplification, RecordsOfEqualScoreGoInTheirOrderWhateverTheSortAndThreads)
{
    // Four particles fill one voxel exactly, and the one deleted before the run leaves the regional balance a
    // particle short. A row of lone particles far from it scores 0, as the marked ones do, and is long enough for
    // an unstable sort to shuffle it: the global balance must take the first lone particle in particle order,
    // whatever the sorting method and thread count.
    Sort& sorting = InlineSingleton<Sort>::Instance();
    std::vector<vec3f> lone;
    for (int k = 0; k < 40; ++k)
        lone.emplace_back(-1.05f + 0.3f * static_cast<float>(k), -1.05f, 0.0f);
    const std::vector<vec3f> block
        = { vec3f(0.2f, 0.2f, 0.0f), vec3f(0.3f, 0.2f, 0.0f), vec3f(0.2f, 0.3f, 0.0f), vec3f(0.3f, 0.3f, 0.0f) };
    for (const std::size_t before : { std::size_t(0), std::size_t(25), lone.size() }) {
        // `before` lone particles come before the block, the others after it.
        std::vector<vec3f> points(lone.begin(), lone.begin() + static_cast<std::ptrdiff_t>(before));
        points.insert(points.end(), block.begin(), block.end());
        points.insert(points.end(), lone.begin() + static_cast<std::ptrdiff_t>(before), lone.end());
        const std::size_t firstLone = before > 0 ? 0 : block.size();
        const std::size_t deleted = before + 3;
        for (const Sort::SortingMethod method : { Sort::SortingMethod::STLSort, Sort::SortingMethod::StableSort,
                 Sort::SortingMethod::ParallelSort, Sort::SortingMethod::ParallelStableSort,
                 Sort::SortingMethod::TimSort, Sort::SortingMethod::FullyParallelSort }) {
            for (const int threads : { 1, 3 }) {
                const Merix::Test::MaxThreadsGuard guard(threads);
                sorting.sortingMethod = method;
                TestLiquid coarse(0.2, 1);
                TestLiquid fine(0.1, 2);
                linkFlatPair(coarse, fine);
                fine.place(points);
                coarse.place({});
                fine.flag(deleted) = 1;
                LiquidTree coarseTree(coarse);
                LiquidTree fineTree(fine);
                const bool merged = FluidResampling::performFluidSimplification(
                    { &coarseTree.object, &fineTree.object }, [](auto, auto) { return false; });
                sorting.sortingMethod = Sort::SortingMethod::FullyParallelSort;
                const std::string where = std::to_string(before) + " / " + std::to_string(static_cast<int>(method))
                    + " / " + std::to_string(threads);
                ASSERT_TRUE(merged) << where;
                ASSERT_EQ(coarse.getNumParticles(), 1u) << where;
                // The three live particles of the block, then the first lone particle.
                std::vector<std::size_t> gone;
                for (std::size_t i = 0; i < points.size(); ++i)
                    if (i != deleted && fine.flag(i) == 1)
                        gone.push_back(i);
                std::vector<std::size_t> expected = { before, before + 1, before + 2, firstLone };
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(gone, expected) << where;
            }
        }
    }
}

TEST(FluidSimplification, ABrokenSortIsReportedAndTheRunGoesOn)
{
    Sort& sorting = InlineSingleton<Sort>::Instance();
    sorting.sortingMethod = Sort::SortingMethod::None;
    sorting.validateSorting = true;
    Merix::Test::MessageCapture capture;
    SimplificationChain chain;
    const bool result = chain.run();
    sorting.sortingMethod = Sort::SortingMethod::FullyParallelSort;
    sorting.validateSorting = false;
    EXPECT_TRUE(result);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Sorting does not work properly!")));
    EXPECT_EQ(chain.coarse.getNumParticles(), 1u);
}

TEST(FluidSimplification, LargerCellsStayAwayFromMuchFinerFluidUnlessNoCrossKernelReachesIt)
{
    // Three two-dimensional levels over a 16 x 16 block of the finest: one thread cuts the 8 x 8 voxels into chunks
    // of 2 x 2, each a candidate for one particle of the coarsest level.
    Merix::Test::MaxThreadsGuard threads(1);
    for (bool crossKernel : { false, true }) {
        TestLiquid coarse(0.4, 1);
        TestLiquid middle(0.2, 2);
        TestLiquid fine(0.1, 3);
        link(coarse, middle);
        link(middle, fine);
        std::vector<vec3f> points;
        for (TestLiquid* l : { &coarse, &middle, &fine })
            l->setSolverDimension(Merix::Core::ParticleSolver::TwoDimensional);
        coarse.setSpacing(0.4);
        middle.setSpacing(0.2);
        fine.setSpacing(0.1);
        coarse.setMinParticleDiameterForMerging(20.0);
        if (crossKernel)
            coarse.addPairwiseKernel(&fine, Merix::Core::SphSolver::pairSpacing(0.4, 0.1));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                points.emplace_back((static_cast<float>(x) + 0.5f) * 0.1f, (static_cast<float>(y) + 0.5f) * 0.1f, 0.0f);
        fine.place(points);
        middle.place({});
        coarse.place({});
        LiquidTree coarseTree(coarse);
        LiquidTree middleTree(middle);
        LiquidTree fineTree(fine);
        ASSERT_TRUE(FluidResampling::performFluidSimplification(
            { &coarseTree.object, &middleTree.object, &fineTree.object }, [](auto, auto) { return false; }));
        if (crossKernel) {
            EXPECT_EQ(coarse.getNumParticles(), 0u) << "the finest fluid around every larger cell is too dense";
            EXPECT_GT(middle.getNumParticles(), 0u) << "the cells below are merged instead";
        } else {
            EXPECT_EQ(coarse.getNumParticles(), 9u) << "without a cross kernel the finest level is left out";
        }
    }
}

/// What a simplification run leaves behind, bit for bit: per coarse level the new particles' positions,
/// velocities, pressures, parent IDs and lineage, and the state byte of every fine particle.
struct SimplificationOutcome
{
    bool merged = false;
    std::vector<std::vector<vec3f>> positions;
    std::vector<std::vector<vec3f>> velocities;
    std::vector<std::vector<float>> pressures;
    std::vector<std::vector<std::uint32_t>> parents;
    std::vector<std::uint8_t> flags;
};

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

/// A jittered block of fine liquid, every particle with its own velocity and pressure, under one (3D) or two (2D)
/// coarser levels; every 13th particle is filtered out when asked. The cells' sums of weights, velocities,
/// spreads and pressures are float sums whose bits change with the order of their terms. With `corner` (2D) the
/// fine particles sit on the lattice, and one particle of the coarsest level fills the 2 x 2 voxels of the
/// lattice's corner instead: a leaf of several voxels, inside a chunk, that it and its fine neighbours each touch
/// in several voxels. `whileFiltering`, when set, is called at every question to the filter. With `someDeleted`,
/// every 7th fine particle was deleted before the run.
SimplificationOutcome simplifyJitteredBlock(bool threeD, bool filtered, bool pairTrees, bool corner = false,
    const std::function<void()>& whileFiltering = {}, bool someDeleted = false)
{
    FluidResamplingDetail::simplificationPairsTrees() = pairTrees;
    const int levels = threeD ? 2 : 3;
    std::vector<std::unique_ptr<TestLiquid>> chain;
    for (int l = levels - 1; l >= 0; --l) {
        const double s = 0.1 * static_cast<double>(1 << l);
        chain.push_back(std::make_unique<TestLiquid>(s, static_cast<std::uint32_t>(levels - l)));
        chain.back()->setSolverDimension(
            threeD ? Merix::Core::ParticleSolver::ThreeDimensional : Merix::Core::ParticleSolver::TwoDimensional);
        chain.back()->setSpacing(s);
    }
    for (int l = 0; l + 1 < levels; ++l)
        link(*chain[static_cast<std::size_t>(l)], *chain[static_cast<std::size_t>(l + 1)]);
    TestLiquid& fine = *chain.back();
    std::vector<vec3f> points;
    std::uint32_t noise = 12345;
    const auto jitter = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        return (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
    };
    const int nz = threeD ? 9 : 1;
    const float shift = corner ? 0.0f : 1.0f;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < (corner ? 32 : 13); ++y)
            for (int x = 0; x < (corner ? 32 : 14); ++x)
                if (!corner || x >= 4 || y >= 4)
                    points.emplace_back((static_cast<float>(x) + 0.5f) * 0.1f + shift * jitter(),
                        (static_cast<float>(y) + 0.5f) * 0.1f + shift * jitter(),
                        threeD ? (static_cast<float>(z) + 0.5f) * 0.1f + jitter() : 0.0f);
    if (corner) {
        // The grid starts here, so the corner's voxels end between two lattice columns.
        points.emplace_back(0.04f, 1.25f, 0.0f);
        points.emplace_back(1.25f, 0.04f, 0.0f);
    }
    fine.place(points);
    for (std::size_t i = 0; i < points.size(); ++i) {
        fine.velocity(i) = vec3f(0.5f + jitter(), jitter(), threeD ? jitter() : 0.0f);
        fine.pressure(i) = 100.0f + 1000.0f * jitter();
        column<unsigned int>(fine, "ID")[i] = static_cast<unsigned>(1000 + i);
        if (someDeleted && i % 7 == 3)
            fine.flag(i) = 1;
    }
    std::vector<std::unique_ptr<LiquidTree>> trees;
    std::vector<ColliderObject*> objects;
    if (corner)
        chain.front()->setMinParticleDiameterForMerging(20.0);
    for (auto& liquid : chain) {
        if (liquid.get() == chain.front().get() && corner) {
            liquid->place({ vec3f(0.24f, 0.24f, 0.0f) });
            liquid->velocity(0) = vec3f(0.52f, 0.01f, 0.0f);
            liquid->pressure(0) = 120.0f;
        } else if (liquid.get() != &fine) {
            liquid->place({});
        }
        trees.push_back(std::make_unique<LiquidTree>(*liquid));
        objects.push_back(&trees.back()->object);
    }
    SimplificationOutcome outcome;
    outcome.merged = FluidResampling::performFluidSimplification(
        objects, [filtered, &whileFiltering](const Merix::Core::ParticleSolver*, std::size_t i) {
            if (whileFiltering)
                whileFiltering();
            return filtered && i % 13 == 0;
        });
    FluidResamplingDetail::simplificationPairsTrees() = false;
    for (std::size_t l = 0; l + 1 < chain.size(); ++l) {
        TestLiquid& coarse = *chain[l];
        const std::size_t n = coarse.getNumParticles();
        outcome.positions.emplace_back(coarse.positionRef().data(), coarse.positionRef().data() + n);
        outcome.velocities.emplace_back(n);
        outcome.pressures.emplace_back(n);
        for (std::size_t i = 0; i < n; ++i) {
            outcome.velocities.back()[i] = coarse.velocity(i);
            outcome.pressures.back()[i] = coarse.pressure(i);
        }
        const auto& records = coarse.getParticleHistory()->records();
        const std::uint32_t* parents = records.getTypedBuffer<std::uint32_t>("ParentIds")->typedData();
        outcome.parents.emplace_back(parents, parents + records.numItems());
    }
    outcome.flags.assign(fine.particleStates(), fine.particleStates() + fine.getNumParticles());
    return outcome;
}

TEST(FluidSimplification, AddressingVoxelsDirectlyGivesTheBitsOfPairingTheTrees)
{
    for (const int threads : { 1, 3 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        for (const auto& [threeD, filtered, corner] :
            { std::tuple { true, false, false }, std::tuple { false, false, false }, std::tuple { true, true, false },
                std::tuple { false, true, false }, std::tuple { false, false, true } }) {
            const SimplificationOutcome paired = simplifyJitteredBlock(threeD, filtered, true, corner);
            const SimplificationOutcome direct = simplifyJitteredBlock(threeD, filtered, false, corner);
            const std::string scene = std::to_string(threads) + (threeD ? " 3D" : " 2D") + (filtered ? " filtered" : "")
                + (corner ? " corner" : "");
            ASSERT_TRUE(paired.merged) << scene;
            std::size_t created = 0;
            for (const auto& level : paired.positions)
                created += level.size();
            EXPECT_GT(created, 1u) << scene;
            EXPECT_EQ(direct.merged, paired.merged) << scene;
            ASSERT_EQ(direct.positions.size(), paired.positions.size()) << scene;
            for (std::size_t l = 0; l < paired.positions.size(); ++l) {
                EXPECT_TRUE(sameBits(direct.positions[l], paired.positions[l])) << scene << " level " << l;
                EXPECT_TRUE(sameBits(direct.velocities[l], paired.velocities[l])) << scene << " level " << l;
                EXPECT_TRUE(sameBits(direct.pressures[l], paired.pressures[l])) << scene << " level " << l;
                EXPECT_TRUE(sameBits(direct.parents[l], paired.parents[l])) << scene << " level " << l;
            }
            EXPECT_TRUE(sameBits(direct.flags, paired.flags)) << scene << ": the same fine particles go";
        }
    }
}

TEST(FluidSimplification, TheGlobalBalanceTakesTheParticlesTheSortedWalkTakes)
{
    // Checking the sort makes the global balance sort every key and walk them, and so does a team of threads; one
    // thread without the check only splits the keys by sign and finds the best as they are needed. Particles
    // deleted before the run are among them and must be passed over in all.
    Sort& sorting = InlineSingleton<Sort>::Instance();
    for (const auto& [threeD, filtered, deleted] : { std::tuple { true, false, false },
             std::tuple { true, false, true }, std::tuple { false, true, true }, std::tuple { false, false, true } }) {
        const std::string scene
            = std::string(threeD ? "3D" : "2D") + (filtered ? " filtered" : "") + (deleted ? " some deleted" : "");
        sorting.validateSorting = true;
        SimplificationOutcome sorted;
        {
            Merix::Test::MaxThreadsGuard guard(1);
            sorted = simplifyJitteredBlock(threeD, filtered, false, false, {}, deleted);
        }
        sorting.validateSorting = false;
        ASSERT_TRUE(sorted.merged) << scene;
        for (const int threads : { 1, 3 }) {
            Merix::Test::MaxThreadsGuard guard(threads);
            const SimplificationOutcome found = simplifyJitteredBlock(threeD, filtered, false, false, {}, deleted);
            const std::string where = scene + " / " + std::to_string(threads);
            EXPECT_TRUE(sameBits(found.flags, sorted.flags)) << where << ": the same fine particles go";
            ASSERT_EQ(found.positions.size(), sorted.positions.size()) << where;
            for (std::size_t l = 0; l < sorted.positions.size(); ++l)
                EXPECT_TRUE(sameBits(found.positions[l], sorted.positions[l])) << where << " level " << l;
        }
    }
}

/// A run that the filter starts on the same thread (one thread: every question is asked there) has storage of its
/// own: the outer run keeps its bits.
TEST(FluidSimplification, ARunStartedByTheFilterLeavesTheOuterRunItsBits)
{
    Merix::Test::MaxThreadsGuard guard(1);
    const SimplificationOutcome alone = simplifyJitteredBlock(true, true, false);
    SimplificationOutcome inner;
    bool started = false;
    const SimplificationOutcome outer = simplifyJitteredBlock(true, true, false, false, [&inner, &started] {
        if (started)
            return;
        started = true;
        inner = simplifyJitteredBlock(false, false, false, true);
    });
    ASSERT_TRUE(started);
    EXPECT_TRUE(inner.merged);
    ASSERT_TRUE(alone.merged);
    EXPECT_TRUE(outer.merged);
    ASSERT_EQ(outer.positions.size(), alone.positions.size());
    for (std::size_t l = 0; l < alone.positions.size(); ++l) {
        EXPECT_TRUE(sameBits(outer.positions[l], alone.positions[l])) << "level " << l;
        EXPECT_TRUE(sameBits(outer.velocities[l], alone.velocities[l])) << "level " << l;
        EXPECT_TRUE(sameBits(outer.parents[l], alone.parents[l])) << "level " << l;
    }
    EXPECT_TRUE(sameBits(outer.flags, alone.flags));
}

/// The candidate tree lives on between runs on a thread; what a run gives must not depend on the runs before it,
/// over other grids (2D, a leaf of several voxels) and on the other path.
TEST(FluidSimplification, ARunGivesTheSameBitsAfterRunsOverOtherGrids)
{
    for (const int threads : { 1, 3 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        const SimplificationOutcome first = simplifyJitteredBlock(true, true, false);
        simplifyJitteredBlock(false, false, false, true);
        simplifyJitteredBlock(true, false, true);
        simplifyJitteredBlock(false, true, false);
        const SimplificationOutcome again = simplifyJitteredBlock(true, true, false);
        const std::string scene = std::to_string(threads) + " threads";
        ASSERT_TRUE(first.merged) << scene;
        EXPECT_EQ(again.merged, first.merged) << scene;
        ASSERT_EQ(again.positions.size(), first.positions.size()) << scene;
        for (std::size_t l = 0; l < first.positions.size(); ++l) {
            EXPECT_FALSE(first.positions[l].empty()) << scene << " level " << l;
            EXPECT_TRUE(sameBits(again.positions[l], first.positions[l])) << scene << " level " << l;
            EXPECT_TRUE(sameBits(again.velocities[l], first.velocities[l])) << scene << " level " << l;
            EXPECT_TRUE(sameBits(again.pressures[l], first.pressures[l])) << scene << " level " << l;
            EXPECT_TRUE(sameBits(again.parents[l], first.parents[l])) << scene << " level " << l;
        }
        EXPECT_TRUE(sameBits(again.flags, first.flags)) << scene << ": the same fine particles go";
    }
}

} // namespace
