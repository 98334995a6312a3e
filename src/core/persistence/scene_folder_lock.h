#pragma once

#include <QtCore/QString>

#include <memory>

namespace Merix::Core {

/// One writer per scene data folder: the lock file "scene.lock" in the folder names the process that writes there
/// (its process id, program and host). The lock is held until the last object of this process that holds it is
/// destroyed (the scenes of one process share it). A lock file is taken over as stale when it names no live
/// process: its process on this host is gone, or it names none (garbage, larger than any lock file, or empty and
/// unlocked for longer than kEmptyGraceSeconds: a writer killed between making and writing it). A writer holds
/// its file locked (flock) from just after making it, so only a file nobody has locked is ever removed.
class SceneFolderLock
{
public:
    static constexpr const char* kFileName = "scene.lock";
    /// How long an empty, unlocked lock file may be a writer's that has not written it yet.
    static constexpr int kEmptyGraceSeconds = 2;

    /// What tryTake found.
    struct Attempt
    {
        /// The held lock; null when another live process holds the folder or the lock cannot be taken.
        std::unique_ptr<SceneFolderLock> lock;
        /// Who holds the folder ("process 1234 (python3.11 on host)"); empty when the lock was taken or could not
        /// be taken for another reason (`problem`).
        QString holder;
        /// The holder runs on another host, where this process cannot tell whether it still lives.
        bool otherHost = false;
        /// Why the lock cannot be taken when no live process holds it, as a whole message naming the lock file
        /// and what to do: something other than a regular file in its place, a lock file that cannot be made
        /// (the system's reason: a read-only file system, no space left) or a stale one that cannot be removed.
        QString problem;
        /// The folder did not exist and was made for the lock file.
        bool madeFolder = false;
    };

    /// Takes the lock of `folder`, making the folder when it is missing. Never opens anything but a regular file
    /// at the lock's place, and reads at most a few kilobytes of it.
    static Attempt tryTake(const QString& folder);

    ~SceneFolderLock();
    SceneFolderLock(const SceneFolderLock&) = delete;
    SceneFolderLock& operator=(const SceneFolderLock&) = delete;

    /// The folder as given to tryTake, cleaned.
    const QString& folder() const { return m_folder; }

private:
    explicit SceneFolderLock(QString folder);

    QString m_folder;
};

} // namespace Merix::Core
