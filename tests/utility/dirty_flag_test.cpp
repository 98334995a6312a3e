#include "core/utility/dirty_flag.h"
#include "core/utility/lazy_update.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
using Observer = DirtyFlag::Observer;

TEST(DirtyFlag, SetDirtyRaisesEveryLiveObserver)
{
    DirtyFlag flag;
    flag.setDirty(); // no observers: nothing happens
    auto a = std::make_shared<Observer>();
    auto b = std::make_shared<Observer>();
    flag.addObserver(a);
    flag.addObserver(b);
    a->m_Dirty = false;
    b->m_Dirty = false;
    flag.setDirty();
    EXPECT_TRUE(a->m_Dirty);
    EXPECT_TRUE(b->m_Dirty);
}

TEST(DirtyFlag, RegistrationRaisesOnceAndIgnoresRepeats)
{
    DirtyFlag flag;
    auto observer = std::make_shared<Observer>();
    observer->m_Dirty = false; // lowered before registering: registration raises it anyway
    flag.addObserver(observer);
    EXPECT_TRUE(observer->m_Dirty);

    observer->m_Dirty = false;
    flag.addObserver(observer); // already registered: the lowered flag stays lowered
    EXPECT_FALSE(observer->m_Dirty);
    EXPECT_EQ(observer.use_count(), 1); // held weakly
}

TEST(DirtyFlag, ObserversAreHeldWeakly)
{
    DirtyFlag flag;
    auto first = std::make_shared<Observer>();
    auto last = std::make_shared<Observer>();
    std::weak_ptr<Observer> gone;
    {
        auto temporary = std::make_shared<Observer>();
        gone = temporary;
        flag.addObserver(first);
        flag.addObserver(temporary);
        flag.addObserver(last);
    }
    EXPECT_TRUE(gone.expired());

    // The expired entry matches no new observer, so registering before the pruning still works.
    auto fresh = std::make_shared<Observer>();
    fresh->m_Dirty = false;
    flag.addObserver(fresh);
    EXPECT_TRUE(fresh->m_Dirty);

    for (auto* o : { &first, &last, &fresh })
        (*o)->m_Dirty = false;
    flag.setDirty();
    EXPECT_TRUE(first->m_Dirty);
    EXPECT_TRUE(last->m_Dirty);
    EXPECT_TRUE(fresh->m_Dirty);
}

TEST(DirtyFlag, ObserverMayDieOnAnotherThread)
{
    DirtyFlag flag;
    auto kept = std::make_shared<Observer>();
    auto dying = std::make_shared<Observer>();
    flag.addObserver(kept);
    flag.addObserver(dying);
    std::thread([owned = std::move(dying)]() mutable { owned.reset(); }).join();
    kept->m_Dirty = false;
    flag.setDirty();
    EXPECT_TRUE(kept->m_Dirty);
}

TEST(DirtyFlag, DestroyingTheFlagRaisesLiveObservers)
{
    auto observer = std::make_shared<Observer>();
    {
        DirtyFlag flag;
        flag.addObserver(observer);
        observer->m_Dirty = false;
    }
    EXPECT_TRUE(observer->m_Dirty);
}

TEST(DirtyFlag, NullObserverIsASoftAssertion)
{
    DirtyFlag flag;
    MessageCapture capture;
    flag.addObserver(nullptr);
    const std::vector<QString> infos = capture.texts(QtInfoMsg);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].startsWith("assertion failed:  observer  in  src/core/utility/dirty_flag , line "))
        << infos[0].toStdString();
    auto observer = std::make_shared<Observer>();
    flag.addObserver(observer);
    observer->m_Dirty = false;
    flag.setDirty();
    EXPECT_TRUE(observer->m_Dirty);
}

namespace {

// An owner in the style the engine uses: setters invalidate, getters prepare access.
class CachedSquare
{
public:
    void setValue(int value)
    {
        m_Value = value;
        m_Updater.setDirty();
    }
    int square()
    {
        m_Updater.prepareAccess();
        return m_Square;
    }
    int updates = 0;
    bool failNext = false;

private:
    void update()
    {
        ++updates;
        if (failNext) {
            failNext = false;
            throw std::runtime_error("update failed");
        }
        m_Square = m_Value * m_Value;
    }

    int m_Value = 0;
    int m_Square = -1;
    LazyUpdate m_Updater { [this] { update(); } };
};

} // namespace

TEST(LazyUpdate, RecomputesOnceOnAccessAfterAChange)
{
    CachedSquare owner;
    EXPECT_EQ(owner.square(), -1); // clean after construction: no update
    EXPECT_EQ(owner.updates, 0);
    owner.setValue(3);
    owner.setValue(4);
    EXPECT_EQ(owner.updates, 0);
    EXPECT_EQ(owner.square(), 16);
    EXPECT_EQ(owner.square(), 16);
    EXPECT_EQ(owner.updates, 1);
}

TEST(LazyUpdate, FailedUpdateLowersTheDirtyBit)
{
    CachedSquare owner;
    owner.setValue(5);
    owner.failNext = true;
    EXPECT_THROW(owner.square(), std::runtime_error);
    EXPECT_EQ(owner.square(), -1); // not retried
    EXPECT_EQ(owner.updates, 1);
    owner.setValue(6);
    EXPECT_EQ(owner.square(), 36);
}

TEST(LazyUpdate, BitIsStillRaisedWhileTheUpdateRuns)
{
    LazyUpdate* self = nullptr;
    bool seenDirty = false;
    LazyUpdate updater([&] { seenDirty = self->isDirty(); });
    self = &updater;
    updater.setDirty();
    updater.prepareAccess();
    EXPECT_TRUE(seenDirty);
    EXPECT_FALSE(updater.isDirty());
}

TEST(LazyUpdate, EmptyFunctionThrowsAndLowersTheBit)
{
    LazyUpdate updater { std::function<void()>() };
    updater.prepareAccess(); // clean: the empty function is not called
    updater.setDirty();
    EXPECT_THROW(updater.prepareAccess(), std::bad_function_call);
    EXPECT_FALSE(updater.isDirty());
}
