#include "slot_test_support.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

/// Two "Link" slots a (output, node "Source") and b (input, node "Sink") with recorded callbacks and
/// compatibility tests, spare slots to fill limits, and observers on a's and b's change flags.
struct Rig
{
    EventLog log;
    Emitter emitter { "emitter" };
    Emitter spareEmitter { "spare emitter" };
    Receiver receiver { "receiver" };
    Receiver spareReceiver { "spare receiver" };
    NamedNode source { QStringLiteral("Source") };
    NamedNode sink { QStringLiteral("Sink") };
    LinkOutput a { QStringLiteral("Link"), &source, &emitter };
    LinkInput b { QStringLiteral("Link"), &sink, &receiver };
    LinkOutput spareOutput { QStringLiteral("Link"), &source, &spareEmitter };
    LinkInput spareInput { QStringLiteral("Link"), &sink, &spareReceiver };
    LinkOutput otherKind { QStringLiteral("Lunk"), &source, &spareEmitter };
    std::vector<std::string> tests;
    bool aAccepts = true;
    bool bAccepts = true;
    Observer aObserver;
    Observer bObserver;

    Rig()
    {
        a.registerCompatibilityTest([this](const ConnectionSlotInterface&) {
            tests.push_back("a test");
            return aAccepts;
        });
        b.registerCompatibilityTest([this](const ConnectionSlotInterface&) {
            tests.push_back("b test");
            return bAccepts;
        });
        recordCallbacks(a, log, "a");
        recordCallbacks(b, log, "b");
    }

    /// Forgets what the set-up did, so that the checks see only the call under test.
    void settle()
    {
        log.events.clear();
        tests.clear();
        aObserver = observe(a.dirtyFlag());
        bObserver = observe(b.dirtyFlag());
    }

    std::vector<std::size_t> sizes() const { return { a.size(), b.size(), spareOutput.size(), spareInput.size() }; }
};

const std::string kRefusal = "Failed to create connection between Source (Link) and Sink (Link).";

/// Each case stops at one test of connect_throw; `tests` is what the compatibility tests saw before.
struct RefusalCase
{
    const char* name;
    /// Prepares the rig and returns the first argument (b is always the second).
    std::function<ConnectionSlotInterface*(Rig&)> setUp;
    std::vector<std::string> tests;
    std::string text;
};

std::vector<RefusalCase> refusalCases()
{
    return {
        { "same direction", [](Rig& rig) -> ConnectionSlotInterface* { return &rig.spareInput; }, {},
            "Failed to create connection between Sink (Link) and Sink (Link)." },
        { "b's limit reached",
            [](Rig& rig) -> ConnectionSlotInterface* {
                rig.b.setNumAllowedConnections(1);
                ConnectionSlotInterface::connect(&rig.spareOutput, &rig.b);
                return &rig.a;
            },
            {}, kRefusal },
        { "b's compatibility test rejects",
            [](Rig& rig) -> ConnectionSlotInterface* {
                rig.bAccepts = false;
                return &rig.a;
            },
            { "b test" }, kRefusal },
        { "a's limit reached",
            [](Rig& rig) -> ConnectionSlotInterface* {
                rig.a.setNumAllowedConnections(0);
                return &rig.a;
            },
            { "b test" }, kRefusal },
        { "a's compatibility test rejects",
            [](Rig& rig) -> ConnectionSlotInterface* {
                rig.aAccepts = false;
                return &rig.a;
            },
            { "b test", "a test" }, kRefusal },
        { "already connected",
            [](Rig& rig) -> ConnectionSlotInterface* {
                ConnectionSlotInterface::connect(&rig.a, &rig.b);
                return &rig.a;
            },
            { "b test", "a test" }, kRefusal },
        { "type names differ", [](Rig& rig) -> ConnectionSlotInterface* { return &rig.otherKind; }, { "b test" },
            "Failed to create connection between Source (Lunk) and Sink (Link)." },
    };
}

enum class Call { ConnectThrow, Connect, TryConnect };

class ConnectRefusal : public testing::TestWithParam<Call>
{ };

TEST_P(ConnectRefusal, StopsAtItsTestWithTheTextLeavingEverythingAsItWas)
{
    for (const RefusalCase& refusal : refusalCases()) {
        SCOPED_TRACE(refusal.name);
        Rig rig;
        ConnectionSlotInterface* first = refusal.setUp(rig);
        rig.settle();
        const std::vector<std::size_t> sizesBefore = rig.sizes();

        MessageCapture capture;
        switch (GetParam()) {
        case Call::ConnectThrow:
            try {
                ConnectionSlotInterface::connect_throw(first, &rig.b);
                ADD_FAILURE() << "not refused";
            } catch (const std::logic_error& error) {
                EXPECT_EQ(error.what(), refusal.text);
            }
            EXPECT_TRUE(capture.messages().empty());
            break;
        case Call::Connect:
            try {
                ConnectionSlotInterface::connect(first, &rig.b);
                ADD_FAILURE() << "not refused";
            } catch (const std::logic_error& error) {
                EXPECT_EQ(error.what(), refusal.text);
            }
            EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QString::fromStdString(refusal.text) });
            break;
        case Call::TryConnect:
            EXPECT_FALSE(ConnectionSlotInterface::tryConnect(first, &rig.b));
            EXPECT_TRUE(capture.messages().empty());
            break;
        }
        EXPECT_EQ(rig.tests, refusal.tests);
        EXPECT_EQ(rig.sizes(), sizesBefore);
        EXPECT_TRUE(rig.log.events.empty());
        EXPECT_FALSE(rig.aObserver->m_Dirty);
        EXPECT_FALSE(rig.bObserver->m_Dirty);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ConnectRefusal, testing::Values(Call::ConnectThrow, Call::Connect, Call::TryConnect));

TEST(Connect, ListsBothSidesBeforeCallbacksAndServesTheSecondArgumentFirst)
{
    Rig rig;
    rig.settle();
    // Inside every add callback both sides already list each other and both change flags are marked.
    const auto state = [&rig] {
        return std::string(rig.a.isConnectedTo(rig.b) && rig.b.isConnectedTo(rig.a) ? " linked" : " unlinked")
            + (rig.aObserver->m_Dirty && rig.bObserver->m_Dirty ? " marked" : " unmarked");
    };
    rig.a.registerAddCallback([&](Receiver* peer) { rig.log.add("a sees " + peer->name + state()); });
    rig.b.registerAddCallback([&](Emitter* peer) { rig.log.add("b sees " + peer->name + state()); });

    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(&rig.a, &rig.b));
    EXPECT_EQ(rig.tests, (std::vector<std::string> { "b test", "a test" }));
    EXPECT_EQ(rig.log.events,
        (std::vector<std::string> {
            "b add emitter", "b sees emitter linked marked", "a add receiver", "a sees receiver linked marked" }));
    ASSERT_EQ(rig.a.size(), 1u);
    EXPECT_EQ(rig.a.getConnection(0), &rig.b);
    EXPECT_EQ(rig.b.getConnection(0), &rig.a);
}

TEST(Connect, ThreeCallsConnectAlike)
{
    for (Call call : { Call::ConnectThrow, Call::Connect, Call::TryConnect }) {
        Rig rig;
        rig.settle();
        MessageCapture capture;
        if (call == Call::ConnectThrow)
            ConnectionSlotInterface::connect_throw(&rig.a, &rig.b);
        else if (call == Call::Connect)
            ConnectionSlotInterface::connect(&rig.a, &rig.b);
        else
            EXPECT_TRUE(ConnectionSlotInterface::tryConnect(&rig.a, &rig.b));
        EXPECT_EQ(rig.log.events, (std::vector<std::string> { "b add emitter", "a add receiver" }));
        EXPECT_TRUE(capture.messages().empty());
    }
}

TEST(Connect, AnAddCallbackErrorIsLoggedAndRaisedAndTheConnectionStays)
{
    Rig rig;
    rig.b.registerAddCallback([](Emitter*) { throw std::runtime_error("the receiver cannot take it"); });
    rig.settle();
    expectCriticalThrow<std::runtime_error>(
        [&] { ConnectionSlotInterface::connect(&rig.a, &rig.b); }, "the receiver cannot take it");
    EXPECT_TRUE(rig.a.isConnectedTo(rig.b));
    EXPECT_TRUE(rig.b.isConnectedTo(rig.a));
    // a's side was not served: the error ended step 8 after b's callbacks.
    EXPECT_EQ(rig.log.events, std::vector<std::string> { "b add emitter" });

    Rig silent;
    silent.b.registerAddCallback([](Emitter*) { throw std::runtime_error("no"); });
    MessageCapture capture;
    EXPECT_THROW(ConnectionSlotInterface::connect_throw(&silent.a, &silent.b), std::runtime_error);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Connect, NullSlotsAreRefused)
{
    Rig rig;
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(nullptr, &rig.b));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&rig.a, nullptr));
    EXPECT_THROW(ConnectionSlotInterface::connect_throw(&rig.a, nullptr), std::logic_error);
}

TEST(Disconnect, RemovesBothSidesFirstThenCleanupThenRemoveCallbacksSecondArgumentFirst)
{
    Rig rig;
    ConnectionSlotInterface::connect(&rig.a, &rig.b);
    rig.settle();
    const auto state = [&rig] {
        return std::string(rig.a.size() == 0 && rig.b.size() == 0 ? " unlinked" : " linked")
            + (rig.aObserver->m_Dirty && rig.bObserver->m_Dirty ? " marked" : " unmarked");
    };
    rig.a.registerRemoveCallback([&](Receiver*) { rig.log.add("a removed" + state()); });
    rig.b.registerCleanupCallback([&](Emitter*, bool, bool) { rig.log.add("b cleaned" + state()); });

    MessageCapture capture;
    ConnectionSlotInterface::disconnect(&rig.a, &rig.b);
    EXPECT_EQ(rig.log.events,
        (std::vector<std::string> { "b cleanup emitter (false, false)", "b cleaned unlinked marked",
            "a cleanup receiver (false, false)", "b remove emitter", "a remove receiver",
            "a removed unlinked marked" }));
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Disconnect, SlotsThatDoNotListEachOtherAreRefusedWithBothTypeNames)
{
    Rig rig;
    LinkInput other(QStringLiteral("Lunk"), &rig.sink, &rig.spareReceiver);
    rig.settle();
    expectCriticalThrow<std::logic_error>([&] { ConnectionSlotInterface::disconnect(&rig.a, &other); },
        "Failed to remove connection between Link and Lunk");

    // One side alone listing the other is no connection either.
    rig.a.addConnection(&rig.b);
    rig.settle();
    expectCriticalThrow<std::logic_error>([&] { ConnectionSlotInterface::disconnect(&rig.a, &rig.b); },
        "Failed to remove connection between Link and Link");
    EXPECT_TRUE(rig.a.isConnectedTo(rig.b));
    EXPECT_TRUE(rig.log.events.empty());
    EXPECT_FALSE(rig.aObserver->m_Dirty);
    EXPECT_FALSE(rig.bObserver->m_Dirty);
    rig.a.removeConnection(&rig.b);
}

TEST(Disconnect, ACallbackErrorIsLoggedAndRaisedAfterTheListsChanged)
{
    Rig rig;
    ConnectionSlotInterface::connect(&rig.a, &rig.b);
    rig.b.registerCleanupCallback([](Emitter*, bool, bool) { throw std::runtime_error("cleanup failed"); });
    rig.settle();
    expectCriticalThrow<std::runtime_error>(
        [&] { ConnectionSlotInterface::disconnect(&rig.a, &rig.b); }, "cleanup failed");
    EXPECT_EQ(rig.a.size(), 0u);
    EXPECT_EQ(rig.b.size(), 0u);
    EXPECT_EQ(rig.log.events, std::vector<std::string> { "b cleanup emitter (false, false)" });
}

TEST(TestConnectionsAllowed, TestsLimitsOverTheWholeBatch)
{
    struct Case
    {
        const char* name;
        std::function<ConnectionSlotInterface::PlannedConnections(Rig&)> plan;
        bool allowed;
    };
    const std::vector<Case> cases {
        { "empty", [](Rig&) { return ConnectionSlotInterface::PlannedConnections {}; }, true },
        { "one pair",
            [](Rig& rig) {
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, &rig.b } };
            },
            true },
        { "either order",
            [](Rig& rig) {
                return ConnectionSlotInterface::PlannedConnections { { &rig.b, &rig.a } };
            },
            true },
        { "two peers for a limit-1 input",
            [](Rig& rig) {
                rig.b.setNumAllowedConnections(1);
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, &rig.b }, { &rig.spareOutput, &rig.b } };
            },
            false },
        { "one more peer for a limit-1 input that has one",
            [](Rig& rig) {
                rig.b.setNumAllowedConnections(1);
                ConnectionSlotInterface::connect(&rig.spareOutput, &rig.b);
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, &rig.b } };
            },
            false },
        { "two peers for a limit-2 input",
            [](Rig& rig) {
                rig.b.setNumAllowedConnections(2);
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, &rig.b }, { &rig.spareOutput, &rig.b } };
            },
            true },
        { "a pair already connected",
            [](Rig& rig) {
                ConnectionSlotInterface::connect(&rig.a, &rig.b);
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, &rig.spareInput }, { &rig.a, &rig.b } };
            },
            false },
        { "same direction",
            [](Rig& rig) {
                return ConnectionSlotInterface::PlannedConnections { { &rig.b, &rig.spareInput } };
            },
            false },
        { "rejected by a compatibility test",
            [](Rig& rig) {
                rig.aAccepts = false;
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, &rig.b } };
            },
            false },
        { "a null slot",
            [](Rig& rig) {
                return ConnectionSlotInterface::PlannedConnections { { &rig.a, nullptr } };
            },
            false },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Rig rig;
        const ConnectionSlotInterface::PlannedConnections plan = test.plan(rig);
        rig.settle();
        const std::vector<std::size_t> sizesBefore = rig.sizes();
        MessageCapture capture;
        EXPECT_EQ(ConnectionSlotInterface::testConnectionsAllowed(plan), test.allowed);
        EXPECT_EQ(rig.sizes(), sizesBefore);
        EXPECT_TRUE(rig.log.events.empty());
        EXPECT_TRUE(capture.messages().empty());
    }
}

TEST(SlotSettings, VisibilityRefusesAdvancedAndInternal)
{
    Rig rig;
    rig.a.setVisibility(Visibility::Level1);
    EXPECT_EQ(rig.a.visibility(), Visibility::Level1);
    for (Visibility refused : { Visibility::Advanced, Visibility::Level3 }) {
        expectCriticalThrow<std::runtime_error>(
            [&] { rig.a.setVisibility(refused); }, "Advanced and Internal slots are not implemented yet.");
        EXPECT_EQ(rig.a.visibility(), Visibility::Level1);
    }
    rig.a.setVisibility(Visibility::Standard);
    EXPECT_EQ(rig.a.visibility(), Visibility::Standard);
}

TEST(SlotSettings, ANewSlotStartsWithItsTypeNameAndDefaults)
{
    Rig rig;
    EXPECT_EQ(rig.b.size(), 0u);
    EXPECT_EQ(rig.b.getTypeName(), QStringLiteral("Link"));
    EXPECT_EQ(rig.b.getLabel(), QStringLiteral("Link"));
    EXPECT_EQ(rig.b.getId(), QStringLiteral("Link"));
    EXPECT_TRUE(rig.b.id().isEmpty());
    EXPECT_EQ(rig.b.numAllowedConnections(), -1);
    EXPECT_EQ(rig.b.direction(), ConnectionSlotInterface::Direction::Input);
    EXPECT_EQ(rig.a.direction(), ConnectionSlotInterface::Direction::Output);
    EXPECT_TRUE(rig.b.isUserAccessible());
    EXPECT_EQ(rig.b.index(), -1);
    EXPECT_EQ(rig.b.visibility(), Visibility::Standard);
    EXPECT_EQ(rig.b.getNode(), &rig.sink);
    EXPECT_EQ(rig.b.getSlotObject(), &rig.receiver);

    rig.b.setLabel(QStringLiteral("Inlet"));
    EXPECT_EQ(rig.b.getLabel(), QStringLiteral("Inlet"));
    EXPECT_EQ(rig.b.getTypeName(), QStringLiteral("Link"));
    EXPECT_EQ(rig.b.getId(), QStringLiteral("Link"));
    rig.b.setId(QStringLiteral("Front"));
    EXPECT_EQ(rig.b.getId(), QStringLiteral("Front"));
}

TEST(TypedSlot, PeersKeepTheirOrderAndAreListedOnce)
{
    Rig rig;
    std::vector<std::unique_ptr<LinkOutput>> outputs;
    for (int i = 0; i < 3; ++i)
        outputs.push_back(std::make_unique<LinkOutput>(QStringLiteral("Link"), &rig.source, &rig.emitter));
    for (auto& output : outputs)
        rig.b.addConnection(output.get());
    ASSERT_EQ(rig.b.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(rig.b.getConnection(i), outputs[i].get());

    rig.settle();
    expectCriticalThrow<std::runtime_error>(
        [&] { rig.b.addConnection(outputs[1].get()); }, "Slots are already connected!");
    EXPECT_EQ(rig.b.size(), 3u);
    EXPECT_FALSE(rig.bObserver->m_Dirty);

    rig.b.removeConnection(outputs[1].get());
    EXPECT_TRUE(rig.bObserver->m_Dirty);
    ASSERT_EQ(rig.b.size(), 2u);
    EXPECT_EQ(rig.b.getConnection(0), outputs[0].get());
    EXPECT_EQ(rig.b.getConnection(1), outputs[2].get());

    // Removing a peer that is not listed changes nothing but still marks the flag.
    rig.bObserver->m_Dirty = false;
    rig.b.removeConnection(outputs[1].get());
    EXPECT_TRUE(rig.bObserver->m_Dirty);
    EXPECT_EQ(rig.b.size(), 2u);
    EXPECT_TRUE(rig.log.events.empty());
    rig.b.removeConnection(outputs[0].get());
    rig.b.removeConnection(outputs[2].get());
}

TEST(TypedSlot, ForeignAndNullSlotsAreRefusedByEveryPeerOperation)
{
    Rig rig;
    Stranger stranger;
    StrangerInput foreignSlot(QStringLiteral("Link"), &rig.sink, &stranger);
    EXPECT_FALSE(rig.b.isConnectedTo(foreignSlot));

    const std::vector<std::pair<const char*, std::function<void(ConnectionSlotInterface*)>>> operations {
        { "addConnection", [&](ConnectionSlotInterface* other) { rig.a.addConnection(other); } },
        { "removeConnection", [&](ConnectionSlotInterface* other) { rig.a.removeConnection(other); } },
        { "invokeAddCallback", [&](ConnectionSlotInterface* other) { rig.a.invokeAddCallback(other); } },
        { "invokeRemoveCallback", [&](ConnectionSlotInterface* other) { rig.a.invokeRemoveCallback(other); } },
        { "invokeCleanupCallback",
            [&](ConnectionSlotInterface* other) { rig.a.invokeCleanupCallback(other, false, false); } },
    };
    for (const auto& [name, operation] : operations) {
        for (ConnectionSlotInterface* other :
            { static_cast<ConnectionSlotInterface*>(&foreignSlot), static_cast<ConnectionSlotInterface*>(nullptr) }) {
            SCOPED_TRACE(std::string(name) + (other ? " with a foreign slot" : " with null"));
            rig.settle();
            expectCriticalThrow<std::runtime_error>(
                [&, &operation = operation] { operation(other); }, "Invalid connection slot type!");
            EXPECT_EQ(rig.a.size(), 0u);
            EXPECT_FALSE(rig.aObserver->m_Dirty);
            EXPECT_TRUE(rig.log.events.empty());
        }
    }
    // A slot without callbacks checks as well.
    LinkOutput bare(QStringLiteral("Link"), &rig.source, &rig.emitter);
    expectCriticalThrow<std::runtime_error>([&] { bare.invokeAddCallback(nullptr); }, "Invalid connection slot type!");
}

TEST(TypedSlot, CallbacksRunInRegistrationOrderWithThePeersOwnerObject)
{
    Rig rig;
    Receiver* seen = nullptr;
    rig.a.registerAddCallback([&](Receiver* peer) {
        seen = peer;
        rig.log.add("a second add");
    });
    rig.settle();
    rig.a.invokeAddCallback(&rig.b);
    rig.a.invokeRemoveCallback(&rig.b);
    rig.a.invokeCleanupCallback(&rig.b, true, false);
    EXPECT_EQ(seen, &rig.receiver);
    EXPECT_EQ(rig.log.events,
        (std::vector<std::string> {
            "a add receiver", "a second add", "a remove receiver", "a cleanup receiver (true, false)" }));
    // Invoking callbacks neither links nor marks anything.
    EXPECT_EQ(rig.a.size(), 0u);
    EXPECT_FALSE(rig.aObserver->m_Dirty);
}

TEST(TypedSlot, AnEmptyCallbackRaisesBadFunctionCallAndEndsTheList)
{
    Rig rig;
    rig.b.registerAddCallback(LinkInput::AddCallback());
    rig.b.registerAddCallback([&](Emitter*) { rig.log.add("after the empty one"); });
    rig.settle();
    EXPECT_THROW(ConnectionSlotInterface::connect_throw(&rig.a, &rig.b), std::bad_function_call);
    EXPECT_EQ(rig.log.events, std::vector<std::string> { "b add emitter" });
    EXPECT_TRUE(rig.a.isConnectedTo(rig.b));
}

TEST(TypedSlot, TestTypeLamdaAcceptsPeersOnNodesOfItsClass)
{
    Emitter emitter { "emitter" };
    Receiver receiver { "receiver" };
    NamedNode plain(QStringLiteral("Plain"));
    ChainNode chain(QStringLiteral("Chain"));
    LinkInput input(QStringLiteral("Link"), &plain, &receiver);
    input.registerCompatibilityTest(LinkInput::TestTypeLamda<ChainNode>());
    LinkOutput onPlain(QStringLiteral("Link"), &plain, &emitter);
    LinkOutput onChain(QStringLiteral("Link"), &chain, &emitter);
    LinkOutput withoutNode(QStringLiteral("Link"), nullptr, &emitter);
    EXPECT_FALSE(input.testTypeCompatible(onPlain));
    EXPECT_FALSE(input.testTypeCompatible(withoutNode));
    EXPECT_TRUE(input.testTypeCompatible(onChain));
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(&onChain, &input));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&onPlain, &input));
}

TEST(TypedSlot, ForEachConnectedObjectVisitsThePeersOwners)
{
    Rig rig;
    ConnectionSlotInterface::connect(&rig.a, &rig.b);
    ConnectionSlotInterface::connect(&rig.spareOutput, &rig.b);
    std::vector<Emitter*> owners;
    rig.b.forEachConnectedObject([&](Emitter* owner) { owners.push_back(owner); });
    EXPECT_EQ(owners, (std::vector<Emitter*> { &rig.emitter, &rig.spareEmitter }));
}

} // namespace
