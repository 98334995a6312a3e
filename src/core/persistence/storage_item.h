#pragma once

#include "core/utility/file_path.h"

#include <QtCore/QString>

#include <memory>

namespace Merix::Core {
class Node;
class ParticleSolver;
namespace Utility {
struct DeleteRequest;
}
} // namespace Merix::Core

namespace Merix::Core::Storage {

class StorageUser;

/// What stored data is for; listed, measured and cleaned up by category.
enum class Category : int {
    Resources = 0,
    SimulationData = 1,
    Results = 2,
    Statistics = 3,
};
/// "Resources", "Simulation Data", "Results", "Statistics"; "Other" for any other number.
QString categoryName(Category category);

/// The path values of an item that is a single file (no frame number or other parts).
struct NonePathValues
{ };

/// A piece of stored data registered with its storage user, which owns it.
class StorageItemBase
{
public:
    explicit StorageItemBase(Category category);
    virtual ~StorageItemBase();
    StorageItemBase(const StorageItemBase&) = delete;
    StorageItemBase& operator=(const StorageItemBase&) = delete;

    Category category() const { return m_category; }
    /// The user whose cache directory is the item's base; set when the user registers the item.
    const StorageUser* user() const { return m_user; }
    void setUser(const StorageUser* user) { m_user = user; }
    /// The user's current cache directory; empty without a user.
    QString baseDirectory() const;

    /// Deletes what the request names of this item's data; data that is not per frame has nothing to crop.
    virtual void deleteData(const Utility::DeleteRequest& request);

protected:
    void setCategory(Category category) { m_category = category; }

private:
    Category m_category;
    const StorageUser* m_user = nullptr;
};

template <class PathValues>
class StorageItem;

/// One file of a node, named after the node's current object name.
template <>
class StorageItem<NonePathValues> : public StorageItemBase
{
public:
    StorageItem(const Node* node, Category category, bool inManagerDirectory, const QString& extension);
    /// The file `fileName`, whatever the node is called.
    static std::unique_ptr<StorageItem> namedFile(
        const Node* node, Category category, bool inManagerDirectory, const QString& fileName);

    /// "<directory>/<object name>.<extension>" ("<directory>/<file name>" for a named file), the directory
    /// being the cache directory of the node's manager or else the item's base. Object names become file names, so an
    /// invalid name is refused (critical message and std::runtime_error "Invalid object name "<name>"."), as is a node
    /// without a manager for an item in the manager's directory ("Manager not set!"). Empty while the directory is
    /// unknown (no scene, or no cache directory yet).
    QString absolutePath() const;
    /// Takes over the other item's path parts and category in place: holders of this item, and its
    /// registration with its user, see the new file. The other item is consumed.
    void replace(std::unique_ptr<StorageItem<NonePathValues>> other);

private:
    const Node* m_node;
    bool m_inManagerDirectory;
    QString m_extension;
    /// Set for a named file; the extension is then unused.
    QString m_fileName;
};

template <class PathValues, class Owner>
class StorageItemBuilder;

/// Builds a single-file item of a node: Storage::single(node, category).managerDir().objectNameFile("stats").
template <>
class StorageItemBuilder<NonePathValues, Node>
{
public:
    StorageItemBuilder(const Node* node, Category category);

    /// The file lies in the cache directory of the node's manager.
    StorageItemBuilder& managerDir();
    /// Ends the builder: the file is named after the object, "%1." followed by `extension`.
    std::unique_ptr<StorageItem<NonePathValues>> objectNameFile(const QString& extension) const;
    /// Ends the builder: the file is `name` ("scene.stats").
    std::unique_ptr<StorageItem<NonePathValues>> file(const QString& name) const;

private:
    const Node* m_node;
    Category m_category;
    bool m_inManagerDirectory = false;
};

/// Starts the builder of an item that is one file of `node`.
StorageItemBuilder<NonePathValues, Node> single(const Node* node, Category category);

/// One file that the user chose for a node (a mesh file of a mesh resource): a name and a file-dialog filter
/// for the host, and the path, kept relative to the user's cache directory where it lies inside it.
class VariableStorageItem : public StorageItemBase
{
public:
    VariableStorageItem(const QString& name, const QString& filter, Category category);

    const QString& name() const { return m_name; }
    const QString& filter() const { return m_filter; }
    /// True while no file is set.
    bool unspecified() const { return m_path.isEmpty(); }
    /// Stores `path`, relative to the base directory when it lies inside it; an empty path clears the item.
    void setPath(const QString& path);
    /// The stored path, joined to the base directory when relative; empty when no file is set.
    QString absolutePath() const;
    /// The stored path with the item's filter.
    FilePath filePathObj() const;

private:
    QString m_name;
    QString m_filter;
    QString m_path;
};

/// A file the user chooses, with a name, a file-dialog filter and a category.
std::unique_ptr<VariableStorageItem> variableFile(const QString& name, const QString& filter, Category category);
/// Path values of items with one file per model frame, and per view frame, of a node.
struct ModelFramePathValues
{ };
struct ViewFramePathValues
{ };

/// One file per frame in the item's base directory (the node's cache directory): prefix, the frame number with
/// six digits zero-filled, ".", extension.
template <class PathValues>
class StorageItem : public StorageItemBase
{
public:
    StorageItem(const Node* node, Category category, const QString& extension, const QString& prefix)
        : StorageItemBase(category)
        , m_node(node)
        , m_extension(extension)
        , m_prefix(prefix)
    { }

    /// Empty while the directory is unknown.
    QString absolutePath(int frame) const
    {
        const QString directory = baseDirectory();
        if (directory.isEmpty())
            return {};
        return directory + QLatin1Char('/') + m_prefix + QStringLiteral("%1.").arg(frame, 6, 10, QLatin1Char('0'))
            + m_extension;
    }
    /// The solver whose particles the files hold, where a solver registered the item; not owned.
    ParticleSolver* particleSolver() const { return m_solver; }
    void setParticleSolver(ParticleSolver* solver) { m_solver = solver; }

private:
    const Node* m_node;
    QString m_extension;
    QString m_prefix;
    ParticleSolver* m_solver = nullptr;
};

/// Builds a per-frame item: Storage::modelFrameBased(node, category).objectDir().frameFile("mxstate").
template <class PathValues>
class StorageItemBuilder<PathValues, Node>
{
public:
    StorageItemBuilder(const Node* node, Category category)
        : m_node(node)
        , m_category(category)
    { }

    /// The files lie in the object's cache directory (the only place per-frame files take so far).
    StorageItemBuilder& objectDir() { return *this; }
    std::unique_ptr<StorageItem<PathValues>> frameFile(const QString& extension, const QString& prefix = {}) const
    {
        return std::make_unique<StorageItem<PathValues>>(m_node, m_category, extension, prefix);
    }

private:
    const Node* m_node;
    Category m_category;
};

inline StorageItemBuilder<ModelFramePathValues, Node> modelFrameBased(const Node* node, Category category)
{
    return { node, category };
}
inline StorageItemBuilder<ViewFramePathValues, Node> viewFrameBased(const Node* node, Category category)
{
    return { node, category };
}

} // namespace Merix::Core::Storage
