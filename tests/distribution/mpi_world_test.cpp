#include "core/distribution/mpi_world.h"

#include <gtest/gtest.h>

using namespace Merix::Core;

namespace {

class FakeBackend : public MPI::WorldInterface
{
public:
    explicit FakeBackend(bool* destroyed = nullptr)
        : m_destroyed(destroyed)
    { }
    ~FakeBackend() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }
    std::uint32_t numWorkers() const override { return 8; }
    std::uint32_t ownNodeRank() const override { return 6; }
    bool supportsDistributedComputation() const override { return true; }

private:
    bool* m_destroyed;
};

} // namespace

TEST(MpiWorld, SingleWorkerUntilABackendIsInstalled)
{
    const MPI::World& world = *MPI::World::Instance();
    EXPECT_EQ(&world, MPI::World::Instance());
    EXPECT_FALSE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.implementation().numWorkers(), 1u);
    EXPECT_EQ(world.implementation().ownNodeRank(), 0u);
    EXPECT_EQ(world.ownNodeRank(), 0u);
}

TEST(MpiWorld, InstallingABackendReadsItsRankAndReplacesThePreviousOne)
{
    MPI::World& world = *MPI::World::Instance();
    bool firstDestroyed = false;
    world.setMPIImplementation(std::make_unique<FakeBackend>(&firstDestroyed));
    EXPECT_TRUE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.ownNodeRank(), 6u);

    world.setMPIImplementation(std::make_unique<FakeBackend>());
    EXPECT_TRUE(firstDestroyed);

    // Without a backend the world falls back to a single worker.
    world.setMPIImplementation(nullptr);
    EXPECT_FALSE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.ownNodeRank(), 0u);
    world.unregisterAllSynchronizationDomains();
}
