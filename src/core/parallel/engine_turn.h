#pragma once

#include "core/utility/host_build_check.h"

// The engine keeps data for the whole process beside its one OpenMP thread team: the pools that neighbour lists are
// drawn from, the reorder list, the storage of merged executions, the thread settings. The work of two scenes must
// therefore never run at once. Each piece of a scene's work (a run, a post-processing pass, an export, a single step,
// a frame load) holds the engine's turn while it runs. Work of the same owner (a scene handler) joins the turn the
// owner holds, from any thread: a run that loads a frame, the steps its job thread makes. Work of another owner waits
// until the turn is free, or is refused at once when its thread takes part in the running work itself (a callback of
// a run that starts another scene would wait for itself).

#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ParallelUtils {

class EngineTurn
{
public:
    /// The name of an owner in the messages of the others ("Scene "/data/a.mxscene"").
    using NameOf = QString (*)(const void* owner);
    /// Asked every poll period while the turn is waited for, outside every lock: true gives up the wait, and an
    /// exception ends it and leaves the constructor; the turn is not taken in either case.
    using Poll = std::function<bool()>;
    static constexpr std::chrono::milliseconds kPollPeriod { 200 };
    /// Whether a request joins the turn its owner holds: the owner's own work joins from any thread (the steps a
    /// run hands to a job thread); new work of the owner that a host starts joins only on a thread that takes part
    /// already, and otherwise waits for the running work like another owner's (two script threads using one scene).
    enum class Join { FromAnyThread, FromTakingThreads };

    /// What a host whose threads call the engine while they hold a lock of their own (an interpreter's) does while
    /// one of them waits: made before the wait (it lets the host's lock go), asked every poll period beside the
    /// caller's poll (with the same meaning), destroyed after the wait (it takes the host's lock back).
    class HostWait
    {
    public:
        virtual ~HostWait() = default;
        virtual bool poll() = 0;
    };
    using HostWaitFactory = std::unique_ptr<HostWait> (*)();
    /// Process-wide; null removes it.
    static void setHostWait(HostWaitFactory factory);
    /// The factory set by setHostWait, or null: other waits of the engine that a host's thread may meet use it too.
    static HostWaitFactory hostWait();

    /// Holds nothing.
    EngineTurn() = default;
    /// Takes the turn for `owner` (not null), named by `name` when others wait for it. While another owner holds
    /// the turn (or the owner itself, where `join` does not join it), logs once "<name> waits for <holder> to
    /// finish: ..." and waits until the turn is free. A thread that takes part in another owner's turn is refused at
    /// once: critical message and std::runtime_error naming both.
    EngineTurn(const void* owner, NameOf name, const Poll& poll = {}, Join join = Join::FromAnyThread);
    /// Ends the turn of this holder; the turn is free when the owner's last holder ends.
    ~EngineTurn() { release(); }
    EngineTurn(EngineTurn&& other) noexcept;
    EngineTurn& operator=(EngineTurn&& other) noexcept;
    EngineTurn(const EngineTurn&) = delete;
    EngineTurn& operator=(const EngineTurn&) = delete;

    /// False when empty, released, moved from or given up by a poll.
    bool held() const { return m_owner != nullptr; }
    void release();

    /// The name of the owner that holds the turn; empty while it is free.
    static QString holderName();

private:
    const void* m_owner = nullptr;
    /// The thread that took this hold: while it lasts the thread takes part in the owner's work.
    std::thread::id m_thread;
};

} // namespace ParallelUtils
