#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_set>
#include <vector>

namespace Merix::Core {
class SaveBatch;
}

namespace Merix::Core::Storage {

class StagedChange;
class StorageItemInterface;
class StorageUser;

/// How a save-as carries the data to the new data directory.
enum class SaveAsMode : std::int32_t {
    /// Every change happens in the old directory, which is renamed to the new one afterwards.
    Move = 0,
    /// Files are copied (or compressed) into the new directory; the old one stays.
    Copy = 1,
    /// Old and new directory are the same: every change happens in place.
    InPlace = 2,
};

/// One save-as: the old and new data directory, the options, and what the items did so far, so that items of
/// different owners do not collide. Refers to items without owning them.
struct SaveAsRequestData
{
    /// The current data directory, whether the scene is untitled, the new scene name without its extension and
    /// the new scene directory. The new data directory is "<new directory>/<base name of the new scene file>".
    SaveAsRequestData(
        const QString& oldDirectory, bool untitled, const QString& newSceneName, const QString& newSceneDirectory);

    void setSubsample(int subsample) { m_subsample = subsample; }
    void setCompressData(bool compress) { m_compressData = compress; }
    void setCompressionError(float error) { m_compressionError = error; }
    void setBlacklisted(std::unordered_set<StorageItemInterface*> items) { m_blacklisted = std::move(items); }
    void setMakePortable(std::unordered_set<StorageItemInterface*> items) { m_makePortable = std::move(items); }

    bool itemBlacklisted(StorageItemInterface* item) const { return m_blacklisted.count(item) != 0; }
    bool itemMakePortable(StorageItemInterface* item) const { return m_makePortable.count(item) != 0; }
    bool somethingBlacklisted() const { return !m_blacklisted.empty(); }
    /// Whether any item of the user is blacklisted.
    bool storageUserBlacklisted(StorageUser* user) const;

    /// The relative path recorded for an external file, or an empty text.
    QString alreadyCopied(const QString& source) const;
    void markAsCopied(const QString& source, const QString& relative) { m_copiedFiles[source] = relative; }
    void reserveRelativePath(const QString& relative) { m_reservedRelativePaths.push_back(relative); }
    /// A free relative path in `subdirectory` for a copy of `source` ("mesh_2.lod.obj" after "mesh.lod.obj"),
    /// reserved before it is returned; `current` (the item's own path) counts as free.
    QString proposeName(const QString& source, const QString& subdirectory, const QString& current);
    /// A file of the scene's data that Copy mode could not copy into the new data directory ("<path>: <reason>");
    /// the save-as then fails and leaves no partial copy.
    void noteFailure(const QString& file) { m_failures.push_back(file); }
    /// Whether the host asked the save-as to stop (a Ctrl-C): Copy mode asks before every file it copies and then
    /// leaves the others, and the save-as gives the copy up. Another mode changes the data where they are and is not
    /// stopped half way.
    bool stopRequested() const { return m_mode == SaveAsMode::Copy && m_stopRequested && m_stopRequested(); }

    QString m_oldDirectory;
    QString m_newDirectory;
    std::int32_t m_subsample = 1;
    bool m_compressData = false;
    float m_compressionError = 0.02f;
    SaveAsMode m_mode = SaveAsMode::Copy;
    std::map<QString, QString> m_copiedFiles;
    std::vector<QString> m_reservedRelativePaths;
    std::unordered_set<StorageItemInterface*> m_blacklisted;
    std::unordered_set<StorageItemInterface*> m_makePortable;
    std::vector<QString> m_failures;
    /// The host's stop request, set by the save-as from its progress interface; none: never stopped.
    std::function<bool()> m_stopRequested;
    /// Where Copy mode's files are put in place together once all are written, set by the save-as for the time it
    /// carries the data; none: each file is put in place as it is written.
    SaveBatch* m_placements = nullptr;
    /// Where Move and InPlace mode stage their renamed, rewritten and re-compressed files and note the files that go,
    /// put into effect with the frame record and the scene file at one commit point (set by the save-as for the time
    /// it carries the data); none: each item puts its own into effect when it is done.
    StagedChange* m_change = nullptr;
};

/// Whether the folders holding the two entries lie on one file system (POSIX device ids), so that a rename can
/// move one onto the other; false when either cannot be queried.
bool isRenamingSafe(const QFileInfo& a, const QFileInfo& b);

/// The two paths name the same directory: canonical paths when both exist, cleaned absolute paths otherwise.
bool sameDirectory(const QString& a, const QString& b);

} // namespace Merix::Core::Storage
