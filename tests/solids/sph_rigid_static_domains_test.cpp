// Clipping of a solid's sampling by the deletion domains fixed on it: which domains clip, the removal of the
// clipped particles with all their columns, and the tracking that tells when a recorded clipping is out of date.

#include "core/buffers/buffer_set.h"
#include "core/domains/box_domain.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/transform_group.h"
#include "core/parallel/sort.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/utility/inline_singleton.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace StaticDomainTests {

using Merix::Core::BoxDomain;
using Merix::Core::BufferSet;
using Merix::Core::ConnectionSlotInterface;
using Merix::Core::InlineSingleton;
using Merix::Core::KeyframeManager;
using Merix::Core::Node;
using Merix::Core::SimulationDomainBoundary;
using Merix::Core::Sort;
using Merix::Core::Spatial;
using Merix::Core::SphRigid;
using Merix::Core::TransformGroup;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::SolidScene;

/// Deletes what lies below (or above) a plane x = limit in world space.
class HalfSpaceDomain : public BoxDomain
{
public:
    explicit HalfSpaceDomain(float limit, bool below = true)
        : BoxDomain(nullptr)
        , m_limit(limit)
        , m_below(below)
    { }
    bool toBeHandled(const vec3f& position, vec3f&) const override
    {
        return m_below ? position[0] < m_limit : position[0] > m_limit;
    }

private:
    float m_limit;
    bool m_below;
};

struct StaticDomains : testing::Test
{
    StaticDomains()
    {
        solid = scene.add(QStringLiteral("Wall"));
        solid->setAllowLazySampling(false);
    }
    ~StaticDomains() override
    {
        // Domains leave the scene before it goes.
        for (const std::unique_ptr<HalfSpaceDomain>& domain : domains)
            if (domain)
                scene.scene.removeNodeFromMap(domain->uniqueID());
    }

    HalfSpaceDomain& addDomain(float limit, bool connected = true, bool below = true)
    {
        domains.push_back(std::make_unique<HalfSpaceDomain>(limit, below));
        HalfSpaceDomain& domain = *domains.back();
        scene.scene.addNodeToMap(&domain, 0);
        if (connected)
            connect(domain);
        return domain;
    }
    void connect(HalfSpaceDomain& domain)
    {
        ConnectionSlotInterface::connect(&domain.deletionDomainOutputSlot(), &solid->deletionDomainInputSlot());
    }
    void destroy(HalfSpaceDomain& domain)
    {
        for (std::unique_ptr<HalfSpaceDomain>& owned : domains)
            if (owned.get() == &domain) {
                scene.scene.removeNodeFromMap(domain.uniqueID());
                owned.reset();
            }
    }

    /// Particles at x = 0, 0.1, ... 0.9 (object space) with a second column holding each one's creation index.
    void fillParticles(std::size_t count = 10)
    {
        BufferSet& set = solid->singularSubsampling(false)->particleSet();
        set.addUniqueBuffer<float>("creation", false);
        set.resize(count);
        vec3f* positions = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        float* creation = set.getTypedBuffer<float>("creation")->typedData();
        for (std::size_t i = 0; i < count; ++i) {
            positions[i] = vec3f(0.1f * static_cast<float>(i), 0.5f, -0.5f);
            creation[i] = static_cast<float>(i);
        }
    }
    std::vector<float> column(const char* name) const
    {
        BufferSet& set = solid->singularSubsampling(false)->particleSet();
        const float* data = set.getTypedBuffer<float>(name)->typedData();
        return std::vector<float>(data, data + set.numItems());
    }
    std::vector<float> xPositions() const
    {
        BufferSet& set = solid->singularSubsampling(false)->particleSet();
        const vec3f* p = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        std::vector<float> out;
        for (std::size_t i = 0; i < set.numItems(); ++i)
            out.push_back(p[i][0]);
        return out;
    }

    SolidScene scene;
    SphRigid* solid = nullptr;
    std::vector<std::unique_ptr<HalfSpaceDomain>> domains;
};

TEST_F(StaticDomains, OnlyFixedActiveDomainsThatDeleteRigidParticlesClip)
{
    using Action = SimulationDomainBoundary::ActionType;
    using State = Node::NodeState;
    const struct
    {
        const char* name;
        Action action;
        State state;
        bool keyedBehavior;
        bool moving;
        bool clips;
    } cases[] = {
        { "deletes all", Action::deleteAll, State::active, false, false, true },
        { "deletes rigid particles", Action::deleteRigidParticles, State::active, false, false, true },
        { "refines the second level", Action::refine_level2, State::active, false, false, true },
        { "deletes fluid particles only", Action::deleteFluidParticles, State::active, false, false, false },
        { "inactive", Action::deleteAll, State::inactive, false, false, false },
        { "cached", Action::deleteAll, State::cache, false, false, true },
        { "keyed behaviour", Action::deleteAll, State::active, true, false, false },
        { "moving", Action::deleteAll, State::active, false, true, false },
    };
    for (const auto& c : cases) {
        HalfSpaceDomain& domain = addDomain(0.0f);
        domain.setActionToPerform(c.action);
        domain.setBehavior(c.state);
        if (c.keyedBehavior)
            KeyframeManager::getOrCreateKeyframes(&domain)
                ->getOrCreateKeySequence(&domain, QStringLiteral("behavior"))
                ->createKeyframe(0.0, QVariant(int(State::active)));
        if (c.moving)
            domain.setPositionControlMode(Spatial::PositionControl::velocity);
        EXPECT_EQ(solid->isStaticActiveRigidDomain(&domain), c.clips) << c.name;
        solid->updateStaticBoundaryDomains();
        EXPECT_EQ(solid->m_staticBoundaryDomains.size(), c.clips ? 1u : 0u) << c.name;
        EXPECT_FALSE(solid->checkIfStaticBoundaryDomainsChanged()) << c.name << ": a fresh recording is current";
        destroy(domain);
    }
}

TEST_F(StaticDomains, RemovalKeepsTheUnclippedParticlesInOrderWithAllTheirColumns)
{
    // The solid stands at x = 10, turned by 180° about z: object x maps to world 10 - x, so the domain above
    // world x = 9.65 clips the object-space particles up to x = 0.3.
    solid->setPosition(vec3d(10.0, 0.0, 0.0));
    solid->setFullLocalOrientationQuat(quatd(0.0, 0.0, 0.0, 1.0));
    addDomain(9.65f, true, false);
    Sort& sorting = InlineSingleton<Sort>::Instance();
    const Sort::SortingMethod original = sorting.sortingMethod.load();
    for (Sort::SortingMethod method : { Sort::SortingMethod::FullyParallelSort, Sort::SortingMethod::STLSort,
             Sort::SortingMethod::TimSort, Sort::SortingMethod::ParallelStableSort }) {
        sorting.sortingMethod = method;
        fillParticles();
        solid->updateStaticBoundaryDomains();
        solid->removeDroppedObjectSpaceParticles(0);
        EXPECT_EQ(column("creation"), (std::vector<float> { 4, 5, 6, 7, 8, 9 })) << int(method);
        EXPECT_EQ(xPositions(), (std::vector<float> { 0.1f * 4, 0.1f * 5, 0.1f * 6, 0.1f * 7, 0.1f * 8, 0.1f * 9 }))
            << int(method) << ": the other columns follow the positions";
        solid->singularSubsampling(false)->particleSet().removeBuffer(
            solid->singularSubsampling(false)->particleSet().findBuffer("creation"));
    }
    sorting.sortingMethod = original;
}

TEST_F(StaticDomains, RemovalStartsAtTheFirstIndexAndLeavesASetWithoutDomainsAlone)
{
    fillParticles();
    solid->removeDroppedObjectSpaceParticles(0);
    EXPECT_EQ(column("creation").size(), 10u) << "no domain recorded";

    addDomain(0.45f);
    solid->updateStaticBoundaryDomains();
    solid->removeDroppedObjectSpaceParticles(10);
    EXPECT_EQ(column("creation").size(), 10u) << "a first index at the count removes nothing";
    solid->removeDroppedObjectSpaceParticles(3);
    EXPECT_EQ(column("creation"), (std::vector<float> { 0, 1, 2, 5, 6, 7, 8, 9 }));
}

TEST_F(StaticDomains, ADomainPropertyChangeStaysReportedUntilTheNextRecording)
{
    HalfSpaceDomain& domain = addDomain(0.0f);
    solid->updateStaticBoundaryDomains();
    ASSERT_FALSE(solid->checkIfStaticBoundaryDomainsChanged());

    // Written through the property system and set back: still a change.
    ASSERT_TRUE(
        domain.setProperty("actionToPerform", QVariant::fromValue(SimulationDomainBoundary::deleteRigidParticles)));
    domain.setActionToPerform(SimulationDomainBoundary::deleteAll);
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged());
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged());
    solid->updateStaticBoundaryDomains();
    EXPECT_FALSE(solid->checkIfStaticBoundaryDomainsChanged());

    domain.setBehavior(Node::NodeState::cache);
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged()) << "a behaviour change";

    // The preparation of a run marks the sampling for regeneration.
    solid->setDirtyParticleSampling(false);
    solid->prepareForSimulation();
    EXPECT_TRUE(solid->isParticleSamplingDirty());
}

TEST_F(StaticDomains, DeletedAddedAndNoLongerClippingDomainsAreChanges)
{
    HalfSpaceDomain& first = addDomain(0.0f);
    solid->updateStaticBoundaryDomains();
    HalfSpaceDomain& second = addDomain(0.0f, false);
    EXPECT_FALSE(solid->checkIfStaticBoundaryDomainsChanged()) << "a domain not connected does not count";
    connect(second);
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged()) << "a new static domain";
    solid->updateStaticBoundaryDomains();
    ASSERT_EQ(solid->m_staticBoundaryDomains.size(), 2u);

    destroy(first);
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged()) << "a deleted domain";
    solid->updateStaticBoundaryDomains();
    EXPECT_FALSE(solid->checkIfStaticBoundaryDomainsChanged());

    // Keyed behaviour makes the domain stop clipping without a property write.
    KeyframeManager::getOrCreateKeyframes(&second)
        ->getOrCreateKeySequence(&second, QStringLiteral("behavior"))
        ->createKeyframe(1.0, QVariant(int(Node::NodeState::inactive)));
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged());
}

TEST_F(StaticDomains, OnlyMovesOfOneSideBelowTheCommonParentAreChanges)
{
    TransformGroup both;
    TransformGroup onlyDomain;
    scene.scene.addNodeToMap(&both, 0);
    scene.scene.addNodeToMap(&onlyDomain, 0);
    HalfSpaceDomain& domain = addDomain(0.0f);
    ConnectionSlotInterface::connect(&solid->transformInputSlot(), &both.transformOutputSlot());
    ConnectionSlotInterface::connect(&onlyDomain.transformInputSlot(), &both.transformOutputSlot());
    ConnectionSlotInterface::connect(&domain.transformInputSlot(), &onlyDomain.transformOutputSlot());
    solid->updateStaticBoundaryDomains();
    ASSERT_EQ(solid->m_staticBoundaryDomains.size(), 1u);

    both.setPosition(vec3d(3.0, 0.0, 0.0));
    both.setFullLocalOrientationQuat(quatd(0.0, 1.0, 0.0, 0.0));
    EXPECT_FALSE(solid->checkIfStaticBoundaryDomainsChanged()) << "both moved together";

    onlyDomain.setPosition(vec3d(0.0, 1.0, 0.0));
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged()) << "the group of the domain alone moved";
    EXPECT_FALSE(solid->checkIfStaticBoundaryDomainsChanged()) << "the new placement is the snapshot now";

    solid->setPosition(vec3d(0.0, 0.0, 2.0));
    EXPECT_TRUE(solid->checkIfStaticBoundaryDomainsChanged()) << "the solid alone moved";

    ConnectionSlotInterface::disconnect(&solid->transformInputSlot(), &both.transformOutputSlot());
    ConnectionSlotInterface::disconnect(&onlyDomain.transformInputSlot(), &both.transformOutputSlot());
    ConnectionSlotInterface::disconnect(&domain.transformInputSlot(), &onlyDomain.transformOutputSlot());
    scene.scene.removeNodeFromMap(both.uniqueID());
    scene.scene.removeNodeFromMap(onlyDomain.uniqueID());
}

} // namespace StaticDomainTests
