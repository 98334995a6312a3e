#include "core/storage/storage_item.h"

#include "core/storage/delete_request.h"
#include "core/storage/reference_files.h"
#include "core/storage/staged_change.h"
#include "core/storage/storage_helpers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/progress_interface.h"
#include "core/utility/tuple_helper.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>

#include <unistd.h>

namespace Merix::Core::Storage {

// Items built from path parts.

template <class PathValues>
StorageItem<PathValues>::StorageItem(Parts parts, Category category)
    : m_parts(std::move(parts))
    , m_category(category)
{
    bool valid = m_parts.empty() || !m_parts.back()->isDir();
    for (std::size_t index = 0; valid && index + 1 < m_parts.size(); ++index)
        valid = m_parts[index]->isDir();
    if (!valid)
        throwCritical<std::invalid_argument>("A storage item's path must be directories followed by one file name.");
}

template <class PathValues>
StorageItem<PathValues>::~StorageItem() = default;

template <class PathValues>
QString StorageItem<PathValues>::representativePath() const
{
    if (m_parts.empty())
        return QStringLiteral("-");
    QString path;
    for (const auto& part : m_parts)
        path += part->previewPart();
    return path;
}

template <class PathValues>
void StorageItem<PathValues>::forAllExistingFilePaths(PathFunction fn, ProgressInterface* progress) const
{
    forAllExistingFiles([this, &fn](const PathValues& values) { fn(absolutePath(values)); }, progress);
}

template <class PathValues>
void StorageItem<PathValues>::forAllExistingRelativeFilePaths(PathFunction fn, ProgressInterface* progress) const
{
    forAllExistingFiles([this, &fn](const PathValues& values) { fn(relativePath(values)); }, progress);
}

template <class PathValues>
QString StorageItem<PathValues>::basePath() const
{
    QString text;
    const PathValues unset {};
    for (const auto& part : m_parts) {
        if (!part->isFixedPart() || !part->isDir())
            break;
        text += part->getPart(unset);
    }
    if (text.isEmpty())
        return {};
    const QString cacheDirectory = m_absoluteCacheDirFunction();
    return cacheDirectory.isEmpty() ? QString() : QDir(cacheDirectory).absoluteFilePath(text);
}

template <class PathValues>
QDir StorageItem<PathValues>::absoluteCacheDir() const
{
    return QDir(m_absoluteCacheDirFunction());
}

template <class PathValues>
QString StorageItem<PathValues>::relativePath(const PathValues& values) const
{
    QString path;
    for (const auto& part : m_parts)
        path += part->getPart(values);
    return path;
}

// An owner without a cache directory (a node outside a scene, a scene not saved yet) has no place on disk: its
// paths would otherwise resolve against the process's working directory, and a reset would remove files there.

template <class PathValues>
QString StorageItem<PathValues>::absolutePath(const PathValues& values) const
{
    if (m_parts.empty())
        return {};
    const QString relative = relativePath(values);
    const QString cacheDirectory = m_absoluteCacheDirFunction();
    return cacheDirectory.isEmpty() ? QString() : QDir(cacheDirectory).absoluteFilePath(relative);
}

template <class PathValues>
void StorageItem<PathValues>::forAllExistingFiles(ValuesFunction fn, ProgressInterface* progress) const
{
    if (m_parts.empty())
        return;
    const QString cacheDirectory = m_absoluteCacheDirFunction();
    if (cacheDirectory.isEmpty())
        return;
    PathValues values {};
    typename Part::Flags fixed {};
    m_parts.front()->descend(QDir(cacheDirectory), m_parts.cbegin(), values, fixed, fn, progress);
}

template <class PathValues>
void StorageItem<PathValues>::replace(std::unique_ptr<StorageItem> other)
{
    if (!other || other.get() == this)
        return;
    m_parts = std::move(other->m_parts);
    m_compressionSolver = other->m_compressionSolver;
    m_hasReferenceData = other->m_hasReferenceData;
    m_dataCheck = other->m_dataCheck;
    m_category = other->m_category;
}

template <class PathValues>
QString StorageItem<PathValues>::dataDamage(const QString& path) const
{
    if (const std::optional<FileReadRefusal> refusal = fileReadRefusal(path))
        return refusal->cause;
    return m_dataCheck ? m_dataCheck(path) : QString();
}

// Deleting and cropping.

template <class PathValues>
void StorageItem<PathValues>::RemovalFailures::report() const
{
    if (count == 0)
        return;
    const QString more = count > 1 ? QStringLiteral(" (and %1 more files stayed)").arg(count - 1) : QString();
    throwCritical<std::runtime_error>(
        QStringLiteral("Could not delete the stored data %1%2.").arg(first, more).toStdString());
}

template <class PathValues>
void StorageItem<PathValues>::removeFile(const PathValues& values, const QString& cacheDirectory,
    const Utility::DeleteRequest& request, RemovalFailures& failures) const
{
    const QString path = absolutePath(values);
    // Object names become path components; a name that leads out of the cache directory must not make a reset
    // remove files elsewhere.
    if (!Helpers::liesInside(path, cacheDirectory)) {
        logCritical(QStringLiteral("Refusing to remove \"%1\": it lies outside the cache directory \"%2\".")
                        .arg(path, cacheDirectory)
                        .toStdString());
        return;
    }
    // A crop or reset that kept the file must not report success (a read-only file system); one with a commit point
    // is refused before it when the folder would keep the file.
    QString refusal;
    if (request.change)
        refusal = request.change->removeLater(path);
    else if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        refusal = QString::fromStdString(systemReason(errno));
    if (!refusal.isEmpty() && failures.count++ == 0)
        failures.first = QStringLiteral("%1 (%2)").arg(path, refusal);
}

template <class PathValues>
void StorageItem<PathValues>::deleteRequest(const Utility::DeleteRequest& request)
{
    if (m_category == Category::Resources)
        return;
    RemovalFailures failures;
    if (request.operation == Utility::DeleteRequest::DeleteAll) {
        const QString cacheDirectory = m_absoluteCacheDirFunction();
        forAllExistingFiles(
            [&](const PathValues& values) { removeFile(values, cacheDirectory, request, failures); }, nullptr);
    } else if constexpr (!std::is_same_v<PathValues, NonePathValues>)
        cropFiles(request, failures);
    failures.report();
}

template <class PathValues>
void StorageItem<PathValues>::cropFiles(const Utility::DeleteRequest& request, RemovalFailures& failures)
{
    if constexpr (!std::is_same_v<PathValues, NonePathValues>) {
        // The kind of frame that the item's file names carry.
        constexpr bool kViewFrames = TupleHelper::hasType<ViewFramePathValue, typename PathValues::Tuple>;
        const int32_t boundary = kViewFrames ? request.viewFrame : request.modelFrame;
        const auto operation = request.operation;
        if (operation != Utility::DeleteRequest::CropLeft && operation != Utility::DeleteRequest::CropRight)
            return;
        const QString cacheDirectory = m_absoluteCacheDirFunction();
        // A reference names an earlier frame, so only a crop on the left can delete a file that a kept frame names.
        std::set<int32_t> named;
        if (m_hasReferenceData && operation == Utility::DeleteRequest::CropLeft)
            named = keepReferencedData(boundary, request, failures);
        forAllExistingFiles(
            [&](const PathValues& values) {
                if (operation == Utility::DeleteRequest::CropLeft ? values.frame < boundary : values.frame > boundary)
                    if (named.count(values.frame) == 0)
                        removeFile(values, cacheDirectory, request, failures);
            },
            nullptr);
    }
}

template <class PathValues>
std::set<int32_t> StorageItem<PathValues>::keepReferencedData(
    int32_t boundary, const Utility::DeleteRequest& request, RemovalFailures& failures)
{
    std::set<int32_t> named;
    if constexpr (!std::is_same_v<PathValues, NonePathValues>) {
        // A crop outside a change of its own (a host's call on one item) stages into one that commits at the end.
        std::optional<StagedChange> own;
        if (!request.change)
            own.emplace(m_absoluteCacheDirFunction(), StagedChange::Kind::Deletion, QStringLiteral("crop"));
        StagedChange& change = request.change ? *request.change : *own;
        std::vector<PathValues> kept;
        forAllExistingFiles(
            [&](const PathValues& values) {
                if (values.frame >= boundary)
                    kept.push_back(values);
            },
            nullptr);
        std::stable_sort(
            kept.begin(), kept.end(), [](const PathValues& a, const PathValues& b) { return a.frame < b.frame; });
        // The deleted frame whose data the first kept frame that names it takes over, and that frame; the later
        // ones are rewritten to name it. A deleted file that a kept frame still names (the system refused a
        // change) stays.
        std::map<int32_t, int32_t> takenOver;
        for (const PathValues& values : kept) {
            const QString path = absolutePath(values);
            bool opened = false;
            QString damage;
            const int32_t referenced = referencedFrame(path, values.frame, &opened, &damage);
            // A damaged reference cannot be handed its data: the crop is refused, naming it.
            if (!damage.isEmpty() && failures.count++ == 0)
                failures.first = QStringLiteral("%1 (%2)").arg(path, damage);
            if (referenced < 0 || referenced >= boundary || named.count(referenced) != 0)
                continue;
            PathValues source = values;
            source.frame = referenced;
            const QString sourcePath = absolutePath(source);
            // Data that are gone already (a scene cropped by an earlier version) cannot be handed on.
            if (!QFileInfo::exists(sourcePath))
                continue;
            const auto found = takenOver.find(referenced);
            QString failure;
            if (found == takenOver.end()) {
                // Data that cannot be read are not handed on as if they could.
                if (const QString cause = dataDamage(sourcePath); !cause.isEmpty())
                    failure = QStringLiteral("its data cannot be read: ") + cause;
                else
                    failure = change.link(sourcePath, path);
                if (failure.isEmpty())
                    takenOver.emplace(referenced, values.frame);
            } else {
                // Rewritten under the staged name, synced with the change's other files at its commit point.
                bool written = false;
                failure = change.prepare(path);
                if (failure.isEmpty())
                    failure = rewriteReference(path, change.stagedPath(path), found->second, &change.batch(), &written);
                if (written)
                    change.add(path);
            }
            if (failure.isEmpty())
                continue;
            named.insert(referenced);
            if (failures.count++ == 0)
                failures.first = QStringLiteral("%1 (%2 still names it: %3)").arg(sourcePath, path, failure);
        }
        if (own && failures.count == 0
            && (own->commit() != StagedChange::Outcome::Done || own->finish() != StagedChange::Outcome::Done)
            && failures.count++ == 0)
            failures.first = own->failure();
    }
    return named;
}

template class StorageItem<NonePathValues>;
template class StorageItem<ModelFramePathValues>;
template class StorageItem<ViewFramePathValues>;
template class StorageItem<FrameRigidValues>;
template class StorageItem<RenderingPathValues>;

// The user's own file.

VariableStorageItem::VariableStorageItem(const QString& filter, const QString& subdirectory, Category category)
    : m_filter(filter)
    , m_subdirectory(subdirectory)
    , m_category(category)
{ }

VariableStorageItem::~VariableStorageItem() = default;

void VariableStorageItem::setPath(const QString& path)
{
    const QString base = m_absoluteCacheDirFunction();
    if (!path.isEmpty() && !base.isEmpty() && QFileInfo(path).isAbsolute()) {
        const QString relative = QDir(base).relativeFilePath(path);
        if (!relative.startsWith(QLatin1String("..")) && !QFileInfo(relative).isAbsolute()) {
            m_path = relative;
            return;
        }
    }
    m_path = path;
}

QString VariableStorageItem::absolutePath() const
{
    if (m_path.isEmpty())
        return {};
    const QString base = m_absoluteCacheDirFunction();
    if (QFileInfo(m_path).isAbsolute() || base.isEmpty())
        return m_path;
    return FilePath(m_path).absolutePath(base);
}

FilePath VariableStorageItem::filePathObj() const
{
    FilePath path(m_path);
    path.m_filter = m_filter;
    return path;
}

QString VariableStorageItem::representativePath() const
{
    return m_path;
}

bool VariableStorageItem::existsForWalk(ProgressInterface* progress) const
{
    if (m_path.isEmpty() || !m_active || (progress && progress->getAbortRequested()))
        return false;
    // A relative path without a cache directory would name a file of the working directory.
    if (QFileInfo(m_path).isRelative() && m_absoluteCacheDirFunction().isEmpty())
        return false;
    return QFileInfo::exists(absolutePath());
}

void VariableStorageItem::forAllExistingFilePaths(PathFunction fn, ProgressInterface* progress) const
{
    if (existsForWalk(progress))
        fn(absolutePath());
}

void VariableStorageItem::forAllExistingRelativeFilePaths(PathFunction fn, ProgressInterface* progress) const
{
    if (existsForWalk(progress))
        fn(m_path);
}

QString VariableStorageItem::basePath() const
{
    return {};
}

void VariableStorageItem::deleteRequest(const Utility::DeleteRequest&) { }

bool VariableStorageItem::internalPath() const
{
    return QFileInfo(m_path).isRelative() && !m_path.startsWith(QLatin1String(".."));
}

Location VariableStorageItem::location() const
{
    return internalPath() ? Location::Internal : Location::External;
}

QDir VariableStorageItem::absoluteCacheDir() const
{
    return QDir(m_absoluteCacheDirFunction());
}

std::unique_ptr<VariableStorageItem> variableFile(const QString& filter, const QString& subdirectory, Category category)
{
    return std::make_unique<VariableStorageItem>(filter, subdirectory, category);
}

} // namespace Merix::Core::Storage
