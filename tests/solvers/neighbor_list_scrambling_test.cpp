// Scrambling of a liquid's stored neighbour lists: a permutation of each list that depends only on the seed, the
// particle index and the list's content; liquids' groups and solid groups are scrambled, other fluids' are not.

#include "common/max_threads_guard.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/solver_graph.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;

namespace {

/// A particle solver of the given object mask whose particles the test places.
template <class Base>
class ScrambleSolver : public Base
{
public:
    ScrambleSolver(std::uint32_t mask, double spacing)
    {
        this->m_objectMask = mask;
        this->setSpacing(spacing);
    }
    void place(const std::vector<vec3f>& positions)
    {
        this->resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            this->m_positions[i] = positions[i];
            this->m_ids[i] = static_cast<unsigned int>(i);
            this->m_flags[i] = 0;
        }
        this->setSortingConsistentWithCollider(false, false);
    }
};

using ScrambleLiquid = ScrambleSolver<SphLiquidSolver>;
using ScrambleOtherFluid = ScrambleSolver<Merix::Test::TestSphSolver>;

/// Every stored list of one particle in stream order: the own list first, then each external group with its
/// provider.
struct ParticleLists
{
    std::vector<std::uint32_t> own;
    std::vector<std::pair<const ParticleColliderInterface*, std::vector<std::uint32_t>>> groups;

    bool operator==(const ParticleLists&) const = default;
};

std::vector<ParticleLists> readLists(const ParticleColliderInterface& solver)
{
    std::vector<ParticleLists> all(solver.m_ownNeighbors.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const NeighborIndices own = solver.m_ownNeighbors[i];
        all[i].own.assign(own.m_indices, own.m_indices + own.m_size);
        const ExternalNeighborInfo external = solver.m_externalNeighbors[i];
        external.forEachGroup(0, external.m_size,
            [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                std::vector<std::uint32_t> indices(count);
                for (std::size_t k = 0; k < count; ++k)
                    indices[k] = external.groupEntry(offset, k);
                all[i].groups.emplace_back(object, std::move(indices));
            });
    }
    return all;
}

/// Writes `lists` (of the same shape) back into the stored lists.
void writeLists(ParticleColliderInterface& solver, const std::vector<ParticleLists>& lists)
{
    for (std::size_t i = 0; i < lists.size(); ++i) {
        std::copy(lists[i].own.begin(), lists[i].own.end(), solver.m_ownNeighbors[i].m_indices);
        const ExternalNeighborInfo external = solver.m_externalNeighbors[i];
        std::size_t g = 0;
        external.forEachGroup(
            0, external.m_size, [&](const ParticleColliderInterface*, std::uint16_t offset, std::uint16_t count) {
                std::memcpy(external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes,
                    lists[i].groups[g++].second.data(), 4u * count);
            });
    }
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<vec3f> scrambleLattice(int n, float h, const vec3f& offset)
{
    std::vector<vec3f> points;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.push_back(
                    vec3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)) * h + offset);
    return points;
}

/// Two liquids and another fluid interleaved over a plate of boundary particles, lists stored.
struct ScrambleScene
{
    static constexpr float h = 0.01f;

    ScrambleScene()
    {
        liquid.place(scrambleLattice(5, h, vec3f(0, 0, h)));
        partner.place(scrambleLattice(4, h, vec3f(0.5f * h, 0.5f * h, 1.5f * h)));
        other.place(scrambleLattice(4, h, vec3f(0.25f * h, 0.75f * h, 1.25f * h)));
        for (ParticleSolver* fluid : std::initializer_list<ParticleSolver*> { &liquid, &partner, &other }) {
            collider.addFluidToCollider(fluid);
            fluid->m_collider = &collider;
        }
        liquid.updateStoredNeighborMask();
        partner.updateStoredNeighborMask();
        other.updateStoredNeighborMask();

        solid.setSpacing(0.5 * h);
        solid.setUniqueID(78);
        solid.setAllowLazySampling(false);
        RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        std::vector<vec3f> samples;
        for (int y = -2; y <= 10; ++y)
            for (int x = -2; x <= 10; ++x)
                samples.emplace_back(static_cast<float>(x) * 0.5f * h, static_cast<float>(y) * 0.5f * h, 0.0f);
        cell->particles()->resize(samples.size());
        vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        vec3f* local = cell->particles()->getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        unsigned int* ids = cell->particles()->getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            world[i] = local[i] = samples[i];
            ids[i] = static_cast<unsigned int>(i);
        }
        cell->setSortingConsistentWithCollider(false, false);
        solid.setDirtyParticleSampling(false);
        collider.subscribeObject(Constants::ObjectType::ObjectParticleRigid, &solid);
        collider.step();
    }
    ~ScrambleScene()
    {
        for (ParticleSolver* fluid : std::initializer_list<ParticleSolver*> { &liquid, &partner, &other }) {
            collider.removeFluidFromCollider(fluid);
            fluid->m_collider = nullptr;
        }
    }

    std::vector<ParticleLists> scramble(std::uint64_t seed, int threads)
    {
        const MaxThreadsGuard guard(threads);
        liquid.setScrambleSeed(seed);
        auto list = liquid.scrambleNeighborLists();
        EXPECT_NE(list, nullptr);
        if (list)
            list->execute();
        return readLists(liquid);
    }

    ScrambleLiquid liquid { 0x0B, h };
    ScrambleLiquid partner { 0x0B, h };
    ScrambleOtherFluid other { 0x23, h };
    SphRigid solid;
    Merix::Test::SteppedCollider collider;
};

} // namespace

TEST(NeighborListScrambling, KeepsEveryListsContentAndGivesOnePermutationAtAnyThreadCount)
{
    ScrambleScene scene;
    const std::vector<ParticleLists> collider = readLists(scene.liquid);
    const std::vector<ParticleLists> one = scene.scramble(17, 1);
    writeLists(scene.liquid, collider);
    const std::vector<ParticleLists> eight = scene.scramble(17, 8);
    EXPECT_EQ(one, eight);

    ASSERT_EQ(one.size(), collider.size());
    bool ownChanged = false, partnerChanged = false, rigidChanged = false, sawOther = false, sawRigid = false;
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(sorted(one[i].own), sorted(collider[i].own)) << i;
        ownChanged = ownChanged || one[i].own != collider[i].own;
        ASSERT_EQ(one[i].groups.size(), collider[i].groups.size()) << i;
        for (std::size_t g = 0; g < one[i].groups.size(); ++g) {
            const auto& [object, indices] = one[i].groups[g];
            const std::vector<std::uint32_t>& before = collider[i].groups[g].second;
            EXPECT_EQ(object, collider[i].groups[g].first);
            EXPECT_EQ(sorted(indices), sorted(before)) << i;
            if (object == &scene.other) {
                sawOther = true;
                // Fluids that are neither liquids nor snow keep the collider's order.
                EXPECT_EQ(indices, before) << i;
            } else if (object == &scene.partner) {
                partnerChanged = partnerChanged || indices != before;
            } else {
                sawRigid = true;
                rigidChanged = rigidChanged || indices != before;
            }
        }
    }
    EXPECT_TRUE(sawOther);
    EXPECT_TRUE(sawRigid);
    EXPECT_TRUE(ownChanged);
    EXPECT_TRUE(partnerChanged);
    EXPECT_TRUE(rigidChanged);
}

TEST(NeighborListScrambling, ThePermutationFollowsTheMinimalStandardGeneratorOfIndexPlusSeed)
{
    ScrambleScene scene;
    const std::vector<ParticleLists> collider = readLists(scene.liquid);
    const std::uint64_t seed = 0x500000005ull; // only the low 32 bits (5) count
    const std::vector<ParticleLists> scrambled = scene.scramble(seed, 4);
    int checked = 0;
    for (std::size_t i = 0; i < collider.size(); ++i) {
        // Without solid neighbours the own list draws the first keys.
        if ((scene.liquid.m_ownNeighbors[i].m_flags & NeighborIndices::ExternalRigid) != 0)
            continue;
        std::minstd_rand0 generator(static_cast<std::uint32_t>(i + 5));
        std::uniform_int_distribution<std::uint32_t> keys(0, std::numeric_limits<std::uint32_t>::max());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
        for (std::uint32_t j : collider[i].own)
            keyed.emplace_back(keys(generator), j);
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::uint32_t> expected;
        for (const auto& entry : keyed)
            expected.push_back(entry.second);
        EXPECT_EQ(scrambled[i].own, expected) << i;
        ++checked;
    }
    EXPECT_GT(checked, 10);

    // Seeds that differ by the generator's modulus give the same order; another seed another one.
    writeLists(scene.liquid, collider);
    EXPECT_EQ(scene.scramble(5ull + 2147483647ull, 2), scrambled);
    writeLists(scene.liquid, collider);
    EXPECT_NE(scene.scramble(6, 2), scrambled);
}

TEST(NeighborListScrambling, NothingIsScrambledWithoutSeedOnTheRemoteCopyOrWithoutLists)
{
    ScrambleScene scene;
    const std::vector<ParticleLists> collider = readLists(scene.liquid);
    EXPECT_EQ(scene.liquid.scrambleNeighborLists(), nullptr);
    SolverGraph graph;
    scene.liquid.createScrambleNeighborListStep(graph);
    EXPECT_TRUE(graph.steps().empty());

    scene.liquid.setScrambleSeed(3);
    scene.liquid.m_isMpiRemoteObject = true;
    EXPECT_EQ(scene.liquid.scrambleNeighborLists(), nullptr);
    scene.liquid.m_isMpiRemoteObject = false;
    EXPECT_EQ(readLists(scene.liquid), collider);

    // The step marks "Acceleration" as reordered with the particles.
    scene.liquid.addSimulationBuffers();
    const BufferSet::AbstractBuffer* acceleration = scene.liquid.particleColumns().findBuffer("Acceleration");
    ASSERT_NE(acceleration, nullptr);
    EXPECT_EQ(acceleration->flags() & BufferSet::kFlagReordered, 0u);
    scene.liquid.scrambleNeighborLists()->execute();
    EXPECT_NE(acceleration->flags() & BufferSet::kFlagReordered, 0u);

    // A liquid whose lists were never stored gets an empty list.
    ScrambleLiquid unlisted { 0x0B, 0.01 };
    unlisted.place(scrambleLattice(2, 0.01f, vec3f(0, 0, 0)));
    unlisted.setScrambleSeed(3);
    auto list = unlisted.scrambleNeighborLists();
    ASSERT_NE(list, nullptr);
    EXPECT_NO_THROW(list->execute());
}
