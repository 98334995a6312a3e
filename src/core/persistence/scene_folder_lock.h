#pragma once

#include <QtCore/QString>

#include <memory>

namespace Merix::Core {

/// One writer per scene data folder: the lock file "scene.lock" in the folder names the process that writes there
/// (its process id, program and host). The lock is held until the last object of this process that holds it is
/// destroyed (the scenes of one process share it); a lock file whose process is gone is taken over.
class SceneFolderLock
{
public:
    static constexpr const char* kFileName = "scene.lock";

    /// What tryTake found.
    struct Attempt
    {
        /// The held lock; null when another live process holds the folder or no lock file can be made there.
        std::unique_ptr<SceneFolderLock> lock;
        /// Who holds the folder ("process 1234 (python3.11 on host)"); empty when the lock was taken or when the
        /// folder takes no lock file (not writable).
        QString holder;
        /// The folder did not exist and was made for the lock file.
        bool madeFolder = false;
    };

    /// Takes the lock of `folder`, making the folder when it is missing.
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
