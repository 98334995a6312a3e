#pragma once

#include "core/storage/storage_item_interface.h"
#include "core/storage/storage_path_values.h"
#include "core/utility/file_path.h"

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <type_traits>
#include <vector>

namespace Merix::Core {
class Manager;
class Node;
class ParticleSolver;
} // namespace Merix::Core

namespace Merix::Core::Storage {

/// The stored files of one kind, described by path parts below the owner's cache directory: zero or more
/// directory parts and one file-name part. Built by a `StorageItemBuilder` and registered with its user.
template <class PathValues>
class StorageItem final : public StorageItemInterface
{
public:
    using Part = PathPart<PathValues>;
    using Parts = typename Part::Parts;
    using ValuesFunction = std::function<void(const PathValues&)>;

    /// A non-empty part list is directory parts and then one file-name part (critical message and
    /// std::invalid_argument "A storage item's path must be directories followed by one file name." otherwise).
    StorageItem(Parts parts, Category category);
    ~StorageItem() override;

    QString representativePath() const override;
    void forAllExistingFilePaths(PathFunction fn, ProgressInterface* progress) const override;
    void forAllExistingRelativeFilePaths(PathFunction fn, ProgressInterface* progress) const override;
    QString basePath() const override;
    /// Removes the files the request names: all of them, or the frames before or after its boundary.
    /// Resources are never removed, and no file outside the owner's cache directory is. A file that cannot be
    /// removed stays and the others are still handled; then std::runtime_error (and its critical message) names
    /// the first such file with the system's reason and how many more stayed.
    void deleteRequest(const Utility::DeleteRequest& request) override;
    /// Copies, moves, drops, renumbers (every n-th model frame) or re-compresses the item's files for a save-as.
    void saveAsRequest(SaveAsRequestData& request) override;
    Category category() const override { return m_category; }
    Location location() const override { return Location::Internal; }
    QDir absoluteCacheDir() const override;
    using StorageItemInterface::forAllExistingFilePaths;

    /// The parts' texts for `values`, concatenated.
    QString relativePath(const PathValues& values) const;
    /// The relative path below the owner's cache directory; empty for an item without parts and while the owner
    /// has no cache directory (no scene, no save directory).
    QString absolutePath(const PathValues& values = {}) const;
    /// Calls `fn` with the values of every existing file; reads each directory once, unsorted, before handling
    /// its entries, so `fn` may remove the file it is given.
    void forAllExistingFiles(ValuesFunction fn, ProgressInterface* progress) const;
    /// Takes over the other item's parts, category and save-as settings; keeps this item's place and owner.
    /// Files written under the former parts are no longer this item's.
    void replace(std::unique_ptr<StorageItem> other);

    /// Installed by the storage user on registration.
    void setAbsoluteCacheDirFunction(std::function<QString()> function)
    {
        m_absoluteCacheDirFunction = std::move(function);
    }
    /// The solver whose particles the frame files hold, for compression on save-as; not owned.
    ParticleSolver* particleSolver() const { return m_compressionSolver; }
    void setParticleSolver(ParticleSolver* solver) { m_compressionSolver = solver; }
    /// Whether frame files may be references to another frame's file.
    bool hasReferenceData() const { return m_hasReferenceData; }
    void setHasReferenceData(bool references) { m_hasReferenceData = references; }
    /// Why a data file of the item (one that is no reference) at `path` cannot be read, judged cheaply from what the
    /// file says of itself (a solid's static data: its length against its headers); empty when it can.
    using DataCheck = std::function<QString(const QString& path)>;
    /// A save-as checks every data file it keeps or copies, and a crop the data it hands on to a kept frame: a file
    /// refused fails the call, naming the file and the cause. Without a check the files are carried unread.
    void setDataCheck(DataCheck check) { m_dataCheck = std::move(check); }

private:
    /// The files a delete request could not remove: the first with its reason, and their number.
    struct RemovalFailures
    {
        QString first;
        int count = 0;
        /// Raises the failure when a file stayed.
        void report() const;
    };

    void cropFiles(const Utility::DeleteRequest& request, RemovalFailures& failures);
    /// Before a crop deletes the frames below `boundary`: the first kept frame that refers to a deleted one takes
    /// over its data, and the later ones are rewritten to name that frame. Returns the deleted frames whose files
    /// must stay, as a kept frame still names them (the change was refused; noted in `failures`).
    std::set<int32_t> keepReferencedData(
        int32_t boundary, const Utility::DeleteRequest& request, RemovalFailures& failures);
    /// Every file keeps its name.
    void saveAsPerFile(SaveAsRequestData& request);
    /// Keeps every n-th model frame, renumbered, and rewrites the references of the kept ones.
    void saveAsThinned(SaveAsRequestData& request);
    /// Whether a save-as that copies the file of `values` as it is may carry it: a reference that names an earlier
    /// frame whose file is there, or data the check passes (a file that cannot be opened is the copy's to report);
    /// otherwise the damage is noted in `request`, and false. Always true for an item without a data check.
    bool dataReadable(const PathValues& values, SaveAsRequestData& request) const;
    /// The compression error of the request in the units of the item's solver.
    float allowedError(const SaveAsRequestData& request) const;
    /// Why the data file at `path` cannot be read: it cannot be opened (gone, not a regular file), or the data
    /// check refuses it; empty otherwise.
    QString dataDamage(const QString& path) const;
    /// Removes the file of `values` when it lies inside the cache directory `cacheDirectory`, at once or at the
    /// commit point of the request's change; a file that stays (the system refused) is noted in `failures`.
    void removeFile(const PathValues& values, const QString& cacheDirectory, const Utility::DeleteRequest& request,
        RemovalFailures& failures) const;

    Parts m_parts;
    ParticleSolver* m_compressionSolver = nullptr;
    bool m_hasReferenceData = false;
    DataCheck m_dataCheck;
    Category m_category;
    std::function<QString()> m_absoluteCacheDirFunction;
};

extern template class StorageItem<NonePathValues>;
extern template class StorageItem<ModelFramePathValues>;
extern template class StorageItem<ViewFramePathValues>;
extern template class StorageItem<FrameRigidValues>;
extern template class StorageItem<RenderingPathValues>;

/// Assembles an item in one chain: a factory, directory steps, an end step that returns the item, as in
/// `Storage::modelFrameBased(this, Category::SimulationData).objectDir().frameFile("mxstate")`.
template <class PathValues, class Owner>
class StorageItemBuilder
{
    static constexpr bool kNode = std::is_same_v<Owner, Node>;
    static constexpr bool kNone = std::is_same_v<PathValues, NonePathValues>;
    static constexpr bool kModelFrame = std::is_same_v<PathValues, ModelFramePathValues>;
    static constexpr bool kViewFrame = std::is_same_v<PathValues, ViewFramePathValues>;
    static constexpr bool kRigid = std::is_same_v<PathValues, FrameRigidValues>;
    static constexpr bool kRendering = std::is_same_v<PathValues, RenderingPathValues>;
    // Which steps a record and owner take.
    static constexpr bool kManagerDir = kNode ? (kNone || kModelFrame || kViewFrame) : kModelFrame;
    static constexpr bool kViewDirs = kNode && kViewFrame;
    static constexpr bool kRigidSteps = kNode && kRigid;
    static constexpr bool kCameraSteps = kNode && kRendering;
    static constexpr bool kObjectNameFile = kNode && kNone;
    static constexpr bool kFrameFile = kModelFrame || (kNode && (kViewFrame || kRendering));
    static constexpr bool kFrameObjectNameFile = kNode && kModelFrame;

public:
    using Item = StorageItem<PathValues>;

    StorageItemBuilder(const Owner* owner, Category category);
    StorageItemBuilder(StorageItemBuilder&&) noexcept;
    ~StorageItemBuilder();

    /// The manager's directory (of the node's manager for a node).
    StorageItemBuilder& managerDir() requires kManagerDir;
    /// "<manager directory><node name>/".
    StorageItemBuilder& objectDir() requires kNode;
    /// "<name>/".
    StorageItemBuilder& dir(const QString& name) requires kViewDirs;
    /// "<node name>/".
    StorageItemBuilder& objectNameDir() requires kViewDirs;
    /// The directory of each rigid, by name.
    StorageItemBuilder& rigidNameDir() requires kRigidSteps;
    /// The directory of each camera, by name.
    StorageItemBuilder& cameraNameDir() requires kCameraSteps;

    /// The file `name`.
    std::unique_ptr<Item> file(QString name) requires kNone;
    /// "<node name>.<extension>".
    std::unique_ptr<Item> objectNameFile(QString extension) requires kObjectNameFile;
    /// "<prefix><frame, six digits>.<extension>".
    std::unique_ptr<Item> frameFile(QString extension, QString prefix = {}) requires kFrameFile;
    /// "<node name>_<frame>.<extension>".
    std::unique_ptr<Item> frameObjectNameFile(QString extension) requires kFrameObjectNameFile;
    /// "<frame>_<rigid name>.<extension>".
    std::unique_ptr<Item> frameRigidNameFile(QString extension) requires kRigidSteps;

private:
    std::unique_ptr<Item> finish(std::unique_ptr<PathPart<PathValues>> filePart);

    const Owner* m_owner;
    Category m_category;
    typename PathPart<PathValues>::Parts m_parts;
};

extern template class StorageItemBuilder<NonePathValues, Node>;
extern template class StorageItemBuilder<ModelFramePathValues, Node>;
extern template class StorageItemBuilder<ModelFramePathValues, Manager>;
extern template class StorageItemBuilder<ViewFramePathValues, Node>;
extern template class StorageItemBuilder<FrameRigidValues, Node>;
extern template class StorageItemBuilder<RenderingPathValues, Node>;

StorageItemBuilder<NonePathValues, Node> single(const Node* owner, Category category);
StorageItemBuilder<NonePathValues, Manager> single(const Manager* owner, Category category);
StorageItemBuilder<ModelFramePathValues, Node> modelFrameBased(const Node* owner, Category category);
StorageItemBuilder<ModelFramePathValues, Manager> modelFrameBased(const Manager* owner, Category category);
StorageItemBuilder<ViewFramePathValues, Node> viewFrameBased(const Node* owner, Category category);
StorageItemBuilder<ViewFramePathValues, Manager> viewFrameBased(const Manager* owner, Category category);
StorageItemBuilder<FrameRigidValues, Node> frameAndRigidBased(const Node* owner, Category category);
StorageItemBuilder<FrameRigidValues, Manager> frameAndRigidBased(const Manager* owner, Category category);
StorageItemBuilder<RenderingPathValues, Node> frameAndCameraBased(const Node* owner, Category category);
StorageItemBuilder<RenderingPathValues, Manager> frameAndCameraBased(const Manager* owner, Category category);

/// One file that the user chose for a node (a mesh file of a mesh resource): a file-dialog filter for the host,
/// the folder that receives a portable copy, and the path, kept relative to the user's cache directory where it
/// lies inside it.
class VariableStorageItem final : public StorageItemInterface
{
public:
    /// The filter first, then the folder: `VariableStorageItem("*.vda", "Geometries", Category::Resources)`.
    VariableStorageItem(const QString& filter, const QString& subdirectory, Category category);
    ~VariableStorageItem() override;

    /// The folder, relative to the data directory, that receives a portable copy ("Geometries", "Images").
    const QString& subdirectory() const { return m_subdirectory; }
    /// An inactive item lists no file and takes no part in a save-as.
    bool active() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    const QString& filter() const { return m_filter; }
    /// For a node whose file is of another kind than its base class's (an Alembic archive).
    void setFilter(const QString& filter) { m_filter = filter; }
    /// True while no file is set.
    bool unspecified() const { return m_path.isEmpty(); }
    /// Stores `path`, relative to the cache directory when it lies inside it; an empty path clears the item.
    void setPath(const QString& path);
    /// The stored path, joined to the cache directory when relative; empty when no file is set.
    QString absolutePath() const;
    /// The stored path with the item's filter.
    FilePath filePathObj() const;

    /// The stored path.
    QString representativePath() const override;
    void forAllExistingFilePaths(PathFunction fn, ProgressInterface* progress) const override;
    void forAllExistingRelativeFilePaths(PathFunction fn, ProgressInterface* progress) const override;
    /// Always empty: the file is not the item's directory.
    QString basePath() const override;
    /// Nothing: the user's file is never deleted or cropped.
    void deleteRequest(const Utility::DeleteRequest& request) override;
    /// Reserves the path of a file inside the data directory, so no portable copy takes its place.
    void prepareSaveAs(SaveAsRequestData& request) override;
    /// Carries a file inside the data directory along, rebases a "../" path in Copy mode, and copies an outside
    /// file into the item's folder (`subdirectory()`) when the request makes the item portable.
    void saveAsRequest(SaveAsRequestData& request) override;
    Category category() const override { return m_category; }
    /// Internal for a relative path that does not begin with "..", External otherwise.
    Location location() const override;
    QDir absoluteCacheDir() const override;
    using StorageItemInterface::forAllExistingFilePaths;

    void setAbsoluteCacheDirFunction(std::function<QString()> function)
    {
        m_absoluteCacheDirFunction = std::move(function);
    }

private:
    bool existsForWalk(ProgressInterface* progress) const;
    /// A relative path that does not lead out of the cache directory.
    bool internalPath() const;

    QString m_filter;
    QString m_subdirectory;
    QString m_path;
    Category m_category;
    bool m_active = true;
    std::function<QString()> m_absoluteCacheDirFunction;
};

/// A file the user chooses: its file-dialog filter, the folder of its portable copy and its category.
std::unique_ptr<VariableStorageItem> variableFile(
    const QString& filter, const QString& subdirectory, Category category);

} // namespace Merix::Core::Storage
