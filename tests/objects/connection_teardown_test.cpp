#include "slot_test_support.h"

#include "core/objects/slot_factory.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

/// An output S (owner "emitter") connected to three inputs P0 to P2 (owners "r0" to "r2"); every callback is
/// recorded, and S's callbacks also note the size S reports while they run.
struct Star
{
    EventLog log;
    NamedNode node { QStringLiteral("Star") };
    Emitter emitter { "emitter" };
    std::array<Receiver, 3> receivers { Receiver { "r0" }, Receiver { "r1" }, Receiver { "r2" } };
    std::vector<std::unique_ptr<LinkInput>> peers;
    std::unique_ptr<LinkOutput> s = std::make_unique<LinkOutput>(QStringLiteral("Link"), &node, &emitter);
    std::vector<Observer> peerObservers;
    Observer sObserver;

    Star()
    {
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            peers.push_back(std::make_unique<LinkInput>(QStringLiteral("Link"), &node, &receivers[i]));
            recordCallbacks(*peers.back(), log, "P" + std::to_string(i));
            ConnectionSlotInterface::connect(s.get(), peers.back().get());
        }
        recordCallbacks(*s, log, "S");
        s->registerCleanupCallback(
            [this, slot = s.get()](Receiver*, bool, bool) { log.add("S lists " + std::to_string(slot->size())); });
        log.events.clear();
        for (auto& peer : peers)
            peerObservers.push_back(observe(peer->dirtyFlag()));
        sObserver = observe(s->dirtyFlag());
    }

    ~Star()
    {
        // The slot goes before its peers, whatever a test left connected.
        s.reset();
    }

    static std::vector<std::string> expectedWalk(bool flag, std::size_t count = 3)
    {
        std::vector<std::string> events;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string peer = "P" + std::to_string(i);
            events.push_back(peer + " cleanup emitter " + flags(false, flag));
            events.push_back(peer + " remove emitter");
            events.push_back("S cleanup r" + std::to_string(i) + " " + flags(flag, false));
            events.push_back("S lists 3");
        }
        return events;
    }
};

TEST(Teardown, AnUnconnectedSlotCallsAndMarksNothing)
{
    for (bool flag : { false, true }) {
        Star star;
        for (auto& peer : star.peers)
            ConnectionSlotInterface::disconnect(star.s.get(), peer.get());
        star.log.events.clear();
        for (const Observer& observer : star.peerObservers)
            observer->m_Dirty = false;
        star.sObserver->m_Dirty = false;
        MessageCapture capture;
        star.s->deleteAllConnections(flag);
        EXPECT_TRUE(star.log.events.empty());
        EXPECT_FALSE(star.sObserver->m_Dirty);
        for (const Observer& observer : star.peerObservers)
            EXPECT_FALSE(observer->m_Dirty);
        EXPECT_TRUE(capture.messages().empty());
    }
}

TEST(Teardown, EachPeerIsServedCompletelyInOrderWhileTheSlotStillListsAll)
{
    for (bool flag : { false, true }) {
        SCOPED_TRACE(flag ? "flag true" : "flag false");
        Star star;
        star.s->deleteAllConnections(flag);
        EXPECT_EQ(star.log.events, Star::expectedWalk(flag));
        EXPECT_EQ(star.s->size(), 0u);
        for (std::size_t i = 0; i < star.peers.size(); ++i) {
            EXPECT_EQ(star.peers[i]->size(), 0u);
            EXPECT_TRUE(star.peerObservers[i]->m_Dirty);
        }
        // The emptied side runs only its cleanup callbacks: no remove callbacks, no mark.
        EXPECT_FALSE(star.sObserver->m_Dirty);
    }
}

TEST(Teardown, APeerKeepsItsOtherPeersInOrder)
{
    Star star;
    Emitter others[2] { { "e0" }, { "e1" } };
    LinkOutput before(QStringLiteral("Link"), &star.node, &others[0]);
    LinkOutput after(QStringLiteral("Link"), &star.node, &others[1]);
    // P1 lists before, S, after.
    star.peers[1]->deleteAllConnections(false);
    ConnectionSlotInterface::connect(&before, star.peers[1].get());
    ConnectionSlotInterface::connect(star.s.get(), star.peers[1].get());
    ConnectionSlotInterface::connect(&after, star.peers[1].get());
    star.s->deleteAllConnections(false);
    ASSERT_EQ(star.peers[1]->size(), 2u);
    EXPECT_EQ(star.peers[1]->getConnection(0), &before);
    EXPECT_EQ(star.peers[1]->getConnection(1), &after);
}

TEST(Teardown, APeerWithoutCleanupCallbacksStillGetsItsRemoveCallbacks)
{
    EventLog log;
    Emitter emitter { "emitter" };
    Receiver receiver { "receiver" };
    NamedNode node(QStringLiteral("Node"));
    LinkInput peer(QStringLiteral("Link"), &node, &receiver);
    LinkOutput s(QStringLiteral("Link"), &node, &emitter);
    peer.registerRemoveCallback([&](Emitter* owner) { log.add("peer remove " + owner->name); });
    ConnectionSlotInterface::connect(&s, &peer);
    s.deleteAllConnections(true);
    EXPECT_EQ(log.events, std::vector<std::string> { "peer remove emitter" });
}

TEST(Teardown, DestroyingASlotTearsItDownWithTheFlagAndMarksItsObserversLast)
{
    Star star;
    bool markedDuringCallbacks = false;
    star.peers[0]->registerRemoveCallback([&](Emitter*) { markedDuringCallbacks |= star.sObserver->m_Dirty; });
    MessageCapture capture;
    star.s.reset();
    EXPECT_EQ(star.log.events, Star::expectedWalk(true));
    EXPECT_FALSE(markedDuringCallbacks);
    EXPECT_TRUE(star.sObserver->m_Dirty);
    for (auto& peer : star.peers)
        EXPECT_EQ(peer->size(), 0u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Teardown, ASlotEmptiedBeforeIsDestroyedWithoutCallbacksAndCanBeConnectedAgain)
{
    Star star;
    star.s->deleteAllConnections(false);
    star.log.events.clear();
    star.s->deleteAllConnections(false);
    EXPECT_TRUE(star.log.events.empty());

    ConnectionSlotInterface::connect(star.s.get(), star.peers[2].get());
    EXPECT_EQ(star.log.events, (std::vector<std::string> { "P2 add emitter", "S add r2" }));
    star.s->deleteAllConnections(false);
    star.log.events.clear();
    star.s.reset();
    EXPECT_TRUE(star.log.events.empty());
    EXPECT_TRUE(star.sObserver->m_Dirty);
}

TEST(Teardown, APeerThatDoesNotListTheSlotIsStillServed)
{
    EventLog log;
    Emitter emitter { "emitter" };
    Receiver receiver { "receiver" };
    NamedNode node(QStringLiteral("Node"));
    LinkInput peer(QStringLiteral("Link"), &node, &receiver);
    LinkOutput s(QStringLiteral("Link"), &node, &emitter);
    recordCallbacks(peer, log, "P");
    s.addConnection(&peer);
    const Observer observer = observe(peer.dirtyFlag());
    s.deleteAllConnections(false);
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_EQ(log.events, (std::vector<std::string> { "P cleanup emitter (false, false)", "P remove emitter" }));
    EXPECT_EQ(s.size(), 0u);
}

// A callback failing part-way leaves no one-sided link behind: a peer that forgot S leaves S's list too.
TEST(Teardown, AFailingStepRaisesAfterDroppingTheHandledPeers)
{
    struct Case
    {
        const char* name;
        std::function<void(Star&)> arm;
        std::size_t stillListed;
    };
    const std::vector<Case> cases {
        { "P1's remove callback",
            [](Star& star) {
                star.peers[1]->registerRemoveCallback([](Emitter*) { throw std::runtime_error("boom"); });
            },
            1 },
        { "P1's cleanup callback",
            [](Star& star) {
                star.peers[1]->registerCleanupCallback([](Emitter*, bool, bool) { throw std::runtime_error("boom"); });
            },
            1 },
        { "S's cleanup callback for P1",
            [](Star& star) {
                star.s->registerCleanupCallback([](Receiver* owner, bool, bool) {
                    if (owner->name == "r1")
                        throw std::runtime_error("boom");
                });
            },
            1 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Star star;
        test.arm(star);
        EXPECT_THROW(star.s->deleteAllConnections(false), std::runtime_error);
        // P0 and P1 no longer list S, and S lists neither; P2 is untouched.
        EXPECT_EQ(star.peers[0]->size(), 0u);
        EXPECT_EQ(star.peers[1]->size(), 0u);
        ASSERT_EQ(star.s->size(), test.stillListed);
        EXPECT_EQ(star.s->getConnection(0), star.peers[2].get());
        EXPECT_TRUE(star.peers[2]->isConnectedTo(*star.s));
        EXPECT_FALSE(star.peerObservers[2]->m_Dirty);
        // A second teardown finishes the job.
        star.s->deleteAllConnections(false);
        EXPECT_EQ(star.peers[2]->size(), 0u);
        EXPECT_EQ(star.s->size(), 0u);
    }
}

TEST(Teardown, AFailingStepInADestructorIsLoggedAndTheRestStillRuns)
{
    Star star;
    star.s->setLabel(QStringLiteral("Outlet"));
    star.peers[1]->registerCleanupCallback([](Emitter*, bool, bool) { throw std::runtime_error("boom"); });
    star.peers[2]->registerRemoveCallback([](Emitter*) { throw 7; });
    MessageCapture capture;
    star.s.reset();
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        (std::vector<QString> { QStringLiteral("Failed to remove all connections of slot Outlet: boom"),
            QStringLiteral("Failed to remove all connections of slot Outlet: unknown exception") }));
    // Every step of every peer ran, the failing ones' later steps included.
    std::vector<std::string> expected = Star::expectedWalk(true);
    EXPECT_EQ(star.log.events, expected);
    for (auto& peer : star.peers)
        EXPECT_EQ(peer->size(), 0u);
}

TEST(Teardown, APeerDisconnectedOrDestroyedByACallbackIsSkipped)
{
    Star star;
    star.peers[0]->registerRemoveCallback([&](Emitter*) {
        ConnectionSlotInterface::disconnect(star.s.get(), star.peers[1].get());
        star.peers[2].reset();
    });
    star.s->deleteAllConnections(false);
    EXPECT_EQ(star.log.events,
        (std::vector<std::string> { "P0 cleanup emitter (false, false)", "P0 remove emitter",
            // The callback's disconnect of P1, then the destruction of P2.
            "P1 cleanup emitter (false, false)", "S cleanup r1 (false, false)", "S lists 2", "P1 remove emitter",
            "S remove r1", "S cleanup r2 (false, true)", "S lists 1", "S remove r2", "P2 cleanup emitter (true, false)",
            // The walk goes on with S's cleanup for P0 and skips P1 and P2.
            "S cleanup r0 (false, false)", "S lists 1" }));
    EXPECT_EQ(star.s->size(), 0u);
    EXPECT_EQ(star.peers[1]->size(), 0u);
}

TEST(Teardown, APeerConnectedDuringADestructorsTeardownDoesNotKeepTheSlot)
{
    Star star;
    Receiver late { "late" };
    LinkInput latecomer(QStringLiteral("Link"), &star.node, &late);
    bool connected = false;
    star.peers[0]->registerRemoveCallback([&, s = star.s.get()](Emitter*) {
        ConnectionSlotInterface::connect(s, &latecomer);
        connected = latecomer.isConnectedTo(*s);
    });
    MessageCapture capture;
    star.s.reset();
    EXPECT_TRUE(connected);
    EXPECT_EQ(latecomer.size(), 0u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Teardown, ANodeDropsItsDynamicSlotsThenItsHierarchyInputThenItsOutput)
{
    EventLog log;
    NamedNode group(QStringLiteral("Group"));
    NamedNode child(QStringLiteral("Child"));
    NamedNode meshOwner(QStringLiteral("Mesh"));
    TriangleMeshSlot::Output meshOutput(&meshOwner, nullptr);
    // The callbacks use the dying node only as a key.
    group.hierarchyOutput().registerRemoveCallback([&](Node*) { log.add("group lost a member"); });
    child.hierarchyInput().registerRemoveCallback([&](Node*) { log.add("child lost its group"); });
    meshOutput.registerRemoveCallback([&](Node*) { log.add("mesh lost a user"); });
    child.hierarchyInput().registerCleanupCallback(
        [&](Node*, bool own, bool other) { log.add("child cleanup " + flags(own, other)); });
    {
        NamedNode node(QStringLiteral("Node"));
        ConnectionSlotInterface::connect(&group.hierarchyOutput(), &node.hierarchyInput());
        ConnectionSlotInterface::connect(&node.hierarchyOutput(), &child.hierarchyInput());
        ConnectionSlotInterface* dynamic
            = node.addDynamicSlot(SlotFactory::createSlot(QStringLiteral("TriangleMesh"), false, &node));
        ConnectionSlotInterface::connect(&meshOutput, dynamic);
    }
    EXPECT_EQ(log.events,
        (std::vector<std::string> {
            "mesh lost a user", "group lost a member", "child cleanup (false, true)", "child lost its group" }));
    EXPECT_EQ(group.hierarchyOutput().size(), 0u);
    EXPECT_EQ(child.hierarchyInput().size(), 0u);
    EXPECT_EQ(meshOutput.size(), 0u);
}

/// A node that links its "Chain" input to a given output and then fails to construct.
class FailingNode : public ChainNode
{
public:
    explicit FailingNode(ChainNode& feeder)
        : ChainNode(QStringLiteral("failing"))
    {
        ConnectionSlotInterface::connect(&feeder.m_output, &m_input);
        throw std::runtime_error("construction failed");
    }
};

TEST(Teardown, AFailingConstructorUnlinksTheSlotsItBuilt)
{
    ChainNode feeder(QStringLiteral("feeder"));
    EXPECT_THROW(FailingNode failing(feeder), std::runtime_error);
    EXPECT_EQ(feeder.m_output.size(), 0u);
    EXPECT_TRUE(feeder.m_state->peers.empty());
}

/// Five chain nodes linked as a tree (0 feeds 1 and 2, 1 feeds 3, 2 feeds 4), with 0 also the group of 3
/// and 4, destroyed in every order. After each destruction no survivor lists or remembers the dead.
TEST(Teardown, LinkedNodesCanBeDestroyedInAnyOrder)
{
    constexpr std::size_t kCount = 5;
    const std::vector<std::pair<std::size_t, std::size_t>> links { { 0, 1 }, { 0, 2 }, { 1, 3 }, { 2, 4 } };
    std::array<std::size_t, kCount> order {};
    std::iota(order.begin(), order.end(), std::size_t(0));
    int orders = 0;
    do {
        for (bool emptiedFirst : { false, true }) {
            std::vector<std::unique_ptr<ChainNode>> nodes;
            for (std::size_t i = 0; i < kCount; ++i)
                nodes.push_back(std::make_unique<ChainNode>(QStringLiteral("n%1").arg(i)));
            for (const auto& [from, to] : links)
                ConnectionSlotInterface::connect(&nodes[from]->m_output, &nodes[to]->m_input);
            ConnectionSlotInterface::connect(&nodes[0]->hierarchyOutput(), &nodes[3]->hierarchyInput());
            ConnectionSlotInterface::connect(&nodes[0]->hierarchyOutput(), &nodes[4]->hierarchyInput());

            for (std::size_t index : order) {
                // The scene's way: drop every link with the flag false, then destroy.
                if (emptiedFirst)
                    nodes[index]->removeAllConnections();
                const ChainNode* dead = nodes[index].get();
                nodes[index].reset();
                for (const auto& survivor : nodes) {
                    if (!survivor)
                        continue;
                    EXPECT_FALSE(survivor->m_state->peers.contains(dead));
                    for (const ConnectionSlotInterface* slot : survivor->connectionSlots())
                        for (std::size_t i = 0; i < slot->size(); ++i)
                            EXPECT_NE(slot->getConnection(i)->getNode(), dead);
                }
            }
        }
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

TEST(Teardown, LinkedNodesWithAFailingCallbackAreStillUnlinkedOnDestruction)
{
    auto first = std::make_unique<ChainNode>(QStringLiteral("first"));
    auto second = std::make_unique<ChainNode>(QStringLiteral("second"));
    auto third = std::make_unique<ChainNode>(QStringLiteral("third"));
    ConnectionSlotInterface::connect(&first->m_output, &second->m_input);
    ConnectionSlotInterface::connect(&first->m_output, &third->m_input);
    second->m_input.registerRemoveCallback([](ChainNode*) { throw std::runtime_error("second refuses"); });

    MessageCapture capture;
    first.reset();
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("Failed to remove all connections of slot Chain: second refuses") });
    EXPECT_EQ(second->m_input.size(), 0u);
    EXPECT_EQ(third->m_input.size(), 0u);
    EXPECT_TRUE(third->m_state->peers.empty());
    third.reset();
    second.reset();
}

} // namespace
