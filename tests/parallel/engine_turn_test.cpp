#include "core/parallel/engine_turn.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using ParallelUtils::EngineTurn;
using namespace std::chrono_literals;

// Owners are plain objects; the name of one is the text it points to.
const char kSceneA[] = "Scene \"a\"";
const char kSceneB[] = "Scene \"b\"";

QString nameOf(const void* owner)
{
    return QString::fromLatin1(static_cast<const char*>(owner));
}

EngineTurn turnOf(const char* owner, const EngineTurn::Poll& poll = {})
{
    return EngineTurn(owner, &nameOf, poll);
}

/// Takes `owner`'s turn on a thread of its own and keeps it until the returned promise is set.
class HeldElsewhere
{
public:
    explicit HeldElsewhere(const char* owner)
    {
        std::promise<void> taken;
        std::future<void> isTaken = taken.get_future();
        m_thread = std::thread([owner, &taken, release = m_release.get_future()]() mutable {
            EngineTurn turn = turnOf(owner);
            taken.set_value();
            release.wait();
        });
        isTaken.wait();
    }
    ~HeldElsewhere() { release(); }
    void release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

TEST(EngineTurn, AnOwnersWorkJoinsItsTurnFromAnyThreadAndAnotherOwnerWaitsUntilItsLastHoldEnds)
{
    Merix::Test::MessageCapture capture;
    auto first = std::make_unique<EngineTurn>(turnOf(kSceneA));
    ASSERT_TRUE(first->held());
    EXPECT_EQ(EngineTurn::holderName(), nameOf(kSceneA));
    // The owner's own work on another thread (a job thread's steps) joins at once.
    auto second = std::make_unique<HeldElsewhere>(kSceneA);

    std::atomic<bool> taken { false };
    std::thread other([&taken] {
        const EngineTurn turn = turnOf(kSceneB);
        taken = turn.held() && EngineTurn::holderName() == nameOf(kSceneB);
    });
    std::this_thread::sleep_for(50ms);
    first.reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken) << "one hold of the owner is left";
    second.reset();
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(EngineTurn::holderName().isEmpty());
    EXPECT_TRUE(capture.contains(QtInfoMsg,
        QStringLiteral("Scene \"b\" waits for Scene \"a\" to finish: a process runs the work of one scene at a time "
                       "(scenes run side by side in processes of their own).")));
    EXPECT_EQ(capture.texts(QtInfoMsg).size(), 1u) << "the wait is told once";
}

TEST(EngineTurn, NewWorkOfTheOwnerFromAThreadThatTakesNoPartWaitsForTheRunningWork)
{
    const Merix::Test::MessageCapture capture;
    const auto giveUp = [] { return true; };
    HeldElsewhere running(kSceneA);
    // A second script thread using the same scene: it would run beside the work, so it waits (and gives up here).
    EXPECT_FALSE(EngineTurn(kSceneA, &nameOf, giveUp, EngineTurn::Join::FromTakingThreads).held());
    // The owner's own work joins from any thread; a thread that takes part then joins with new work too.
    const EngineTurn own = turnOf(kSceneA);
    EXPECT_TRUE(own.held());
    EXPECT_TRUE(EngineTurn(kSceneA, &nameOf, giveUp, EngineTurn::Join::FromTakingThreads).held());
}

TEST(EngineTurn, AWaitEndsWithoutTheTurnWhenItsPollStopsOrFails)
{
    struct Case
    {
        const char* what;
        EngineTurn::Poll poll;
        bool throws;
    };
    const Case cases[] = {
        { "a poll that answers true (a cancelled run)", [] { return true; }, false },
        { "a poll that throws (Ctrl-C)", []() -> bool { throw std::runtime_error("interrupted"); }, true },
    };
    Merix::Test::MessageCapture capture;
    HeldElsewhere holder(kSceneA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.throws) {
            EXPECT_THROW(turnOf(kSceneB, c.poll), std::runtime_error);
        } else {
            const EngineTurn turn = turnOf(kSceneB, c.poll);
            EXPECT_FALSE(turn.held());
        }
        EXPECT_EQ(EngineTurn::holderName(), nameOf(kSceneA)) << "the holder keeps its turn";
    }
    holder.release();
    EXPECT_TRUE(EngineTurn::holderName().isEmpty());
    EXPECT_TRUE(turnOf(kSceneB).held()) << "nothing of the abandoned waits stays behind";
}

TEST(EngineTurn, AThreadThatTakesPartInTheRunningWorkIsRefusedInsteadOfWaitingForItself)
{
    const EngineTurn outer = turnOf(kSceneA);
    Merix::Test::expectCriticalThrow<std::runtime_error>([] { turnOf(kSceneB); },
        "Scene \"b\" cannot run on a thread that takes part in the work of Scene \"a\" (in a callback of its run, "
        "say): it would wait for itself. Start it when that work has ended, or run the scenes in processes of their "
        "own.");
    EXPECT_EQ(EngineTurn::holderName(), nameOf(kSceneA));
}

TEST(EngineTurn, AMovedTurnKeepsTheHoldAndTheMovedFromOneReleasesNothing)
{
    EngineTurn target;
    EXPECT_FALSE(target.held());
    {
        EngineTurn source = turnOf(kSceneA);
        target = std::move(source);
        EXPECT_FALSE(source.held());
    }
    EXPECT_TRUE(target.held());
    EXPECT_EQ(EngineTurn::holderName(), nameOf(kSceneA));
    target.release();
    EXPECT_TRUE(EngineTurn::holderName().isEmpty());
}

/// A host whose waits are counted and whose poll can stop them.
struct CountingHost final : EngineTurn::HostWait
{
    static inline std::atomic<int> made { 0 };
    static inline std::atomic<int> ended { 0 };
    static inline std::atomic<bool> stop { false };
    CountingHost() { ++made; }
    ~CountingHost() override { ++ended; }
    bool poll() override { return stop.load(); }
    static std::unique_ptr<EngineTurn::HostWait> make() { return std::make_unique<CountingHost>(); }
};

TEST(EngineTurn, TheHostIsAskedAroundEveryWaitAndOnlyThen)
{
    const Merix::Test::MessageCapture capture;
    EngineTurn::setHostWait(&CountingHost::make);
    {
        const EngineTurn free = turnOf(kSceneB);
        EXPECT_EQ(CountingHost::made, 0) << "a free turn is taken without waiting";
    }
    {
        HeldElsewhere holder(kSceneA);
        CountingHost::stop = true;
        EXPECT_FALSE(turnOf(kSceneB).held()) << "the host's poll ends the wait like the caller's";
        EXPECT_EQ(CountingHost::made, 1);
        EXPECT_EQ(CountingHost::ended, 1) << "the host takes its lock back after the wait";
    }
    EngineTurn::setHostWait(nullptr);
    CountingHost::stop = false;
}

} // namespace
