#include "core/persistence/scene_folder_lock.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>

#include <map>
#include <mutex>
#include <utility>

namespace Merix::Core {

namespace {

/// The lock files this process holds, by folder, with the number of its scenes that hold each.
struct HeldLocks
{
    struct Entry
    {
        std::unique_ptr<QLockFile> file;
        int holders = 0;
    };
    std::mutex mutex;
    std::map<QString, Entry> entries;
};

HeldLocks& heldLocks()
{
    static HeldLocks held;
    return held;
}

} // namespace

SceneFolderLock::SceneFolderLock(QString folder)
    : m_folder(std::move(folder))
{ }

SceneFolderLock::~SceneFolderLock()
{
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    const auto entry = held.entries.find(m_folder);
    if (entry == held.entries.end() || --entry->second.holders > 0)
        return;
    entry->second.file->unlock();
    held.entries.erase(entry);
}

SceneFolderLock::Attempt SceneFolderLock::tryTake(const QString& folder)
{
    Attempt attempt;
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    // The scenes of one process are one writer: they share the lock.
    if (const auto entry = held.entries.find(clean); entry != held.entries.end()) {
        ++entry->second.holders;
        attempt.lock.reset(new SceneFolderLock(clean));
        return attempt;
    }
    if (!QFileInfo::exists(clean))
        attempt.madeFolder = QDir().mkpath(clean);
    auto file = std::make_unique<QLockFile>(clean + QLatin1Char('/') + QLatin1String(kFileName));
    // Stale only when its process is gone: a run holds its folder for hours, and an age says nothing of that.
    file->setStaleLockTime(0);
    if (file->tryLock(0)) {
        held.entries.emplace(clean, HeldLocks::Entry { std::move(file), 1 });
        attempt.lock.reset(new SceneFolderLock(clean));
        return attempt;
    }
    if (file->error() != QLockFile::LockFailedError)
        return attempt;
    qint64 pid = 0;
    QString host;
    QString program;
    if (file->getLockInfo(&pid, &host, &program))
        attempt.holder = QStringLiteral("process %1 (%2 on %3)")
                             .arg(pid)
                             .arg(QFileInfo(program).fileName(), host.isEmpty() ? QStringLiteral("this host") : host);
    else
        attempt.holder = QStringLiteral("another process");
    return attempt;
}

} // namespace Merix::Core
