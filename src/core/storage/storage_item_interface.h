#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QDir>
#include <QtCore/QString>

#include <functional>
#include <utility>

namespace Merix::Core {
class ProgressInterface;
namespace Utility {
struct DeleteRequest;
}
} // namespace Merix::Core

namespace Merix::Core::Storage {

/// What stored data is for; listed, measured and cleaned up by category.
enum class Category : int {
    Resources = 0,
    SimulationData = 1,
    Results = 2,
    Statistics = 3,
};

/// Where an item's files lie: below its user's cache directory, or anywhere else (a file the user chose).
enum class Location : int {
    Internal = 0,
    External = 1,
};

/// "Resources", "Simulation Data", "Results", "Statistics", "Other" for any other number; an external item's
/// text starts with "External ".
QString asString(const std::pair<Category, Location>& kind);

struct SaveAsRequestData;

/// One kind of file that a storage user keeps: fixed files, files per frame, a file the user chose. Describes the
/// data; the owner writes it. Owned by its storage user, which installs the item's cache-directory function.
class StorageItemInterface
{
public:
    using PathFunction = std::function<void(const QString&)>;

    virtual ~StorageItemInterface();
    StorageItemInterface() = default;
    StorageItemInterface(const StorageItemInterface&) = delete;
    StorageItemInterface& operator=(const StorageItemInterface&) = delete;

    /// One readable relative path for all files of the item, with placeholders; "-" for an item without a path.
    virtual QString representativePath() const = 0;
    /// Calls `fn` with the absolute path of every existing file of the item; stops when `progress` (may be null)
    /// asks for an abort.
    virtual void forAllExistingFilePaths(PathFunction fn, ProgressInterface* progress) const = 0;
    /// The same walk with paths relative to the cache directory.
    virtual void forAllExistingRelativeFilePaths(PathFunction fn, ProgressInterface* progress) const = 0;
    /// The absolute path of the item's leading fixed directories; empty when there are none.
    virtual QString basePath() const = 0;
    /// The item's share of a save-as; nothing is copied or moved yet.
    virtual void saveAsRequest(SaveAsRequestData& request);
    /// Called for every item before the first saveAsRequest; nothing in the base.
    virtual void prepareSaveAs(SaveAsRequestData& request);
    /// Deletes or crops the item's files.
    virtual void deleteRequest(const Utility::DeleteRequest& request) = 0;
    virtual Category category() const = 0;
    virtual Location location() const = 0;
    /// The owner's cache directory, asked anew at every call.
    virtual QDir absoluteCacheDir() const = 0;

    void forAllExistingFilePaths(PathFunction fn) const { forAllExistingFilePaths(std::move(fn), nullptr); }
};

} // namespace Merix::Core::Storage
