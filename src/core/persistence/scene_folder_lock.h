#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <memory>

namespace Merix::Core {

/// One writer per scene data folder: the lock file "scene.lock" in the folder names the process that writes there
/// (its process id, program and host). Within the process one holder (a scene's serializer) writes there at a time:
/// the process keeps a record of the holder of every folder it locked (by canonical path), and another holder of
/// the process is refused as another process is, until the lock objects of the first are gone. A lock file is taken
/// over as stale when it names no live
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
        /// The held lock; null when another live process, or another holder of this process, holds the folder or
        /// the lock cannot be taken.
        std::unique_ptr<SceneFolderLock> lock;
        /// Who holds the folder ("process 1234 (python3.11 on host)", this process too when another of its holders
        /// has it); empty when the lock was taken or could not be taken for another reason (`problem`).
        QString holder;
        /// The holder runs on another host, where this process cannot tell whether it still lives.
        bool otherHost = false;
        /// The holder is another holder of this process (another scene of it): the folder is free once that one's
        /// lock objects are gone, not when a process ends.
        bool thisProcess = false;
        /// Why the lock cannot be taken when no live process holds it, as a whole message naming the lock file
        /// and what to do: something other than a regular file in its place, a lock file that cannot be made
        /// (the system's reason: a read-only file system, no space left) or a stale one that cannot be removed.
        QString problem;
        /// The folder did not exist and was made for the lock file.
        bool madeFolder = false;
    };

    /// Takes the lock of `folder` for `holder` (an identity, never dereferenced), making the folder when it is
    /// missing; a folder this process holds already is shared with the same holder only. Never opens anything but
    /// a regular file at the lock's place, and reads at most a few kilobytes of it. Thread-safe.
    static Attempt tryTake(const QString& folder, const void* holder);
    /// How this process is named as a folder's holder, as another process reads it from the lock file: "process
    /// <id> (<program> on <host>)".
    static QString thisProcess();

    ~SceneFolderLock();
    SceneFolderLock(const SceneFolderLock&) = delete;
    SceneFolderLock& operator=(const SceneFolderLock&) = delete;

    /// The folder as given to tryTake, cleaned.
    const QString& folder() const { return m_folder; }
    /// Hands the folder to another holder (a lock taken before its scene existed); every lock object of the folder
    /// then belongs to it.
    void passTo(const void* holder);

    /// Renames the folder `lock` holds to `to` without leaving it unlocked on the way, and releases the lock: its
    /// lock file travels with the folder, goes back into a folder made again under the old name and is released
    /// there as this lock's own file (the folder made for it removed again when nothing else came into it), so that
    /// the moved folder is left without a lock file for its scene to lock anew. Should another process make a folder
    /// of the old name in the moment between (a new scene's), that folder and what it holds are left alone. False
    /// with errno set when the rename fails: the lock is kept then. A lock that other lock objects of the process
    /// share is released before the rename, as it cannot travel.
    static bool moveLockedFolder(std::unique_ptr<SceneFolderLock>& lock, const QString& to);

private:
    SceneFolderLock(QString folder, QString key);
    /// Whether this is the folder's only lock object in the process (its release releases the lock file).
    bool soleLock() const;
    /// Forgets the lock without touching the file at its place, which is no longer its own.
    void setAside();

    QString m_folder;
    /// The folder's entry in the process's record: its canonical path.
    QString m_key;
};

} // namespace Merix::Core
