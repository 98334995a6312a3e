// The save-as of storage items built from path parts: copy, move, drop, thin out and re-compress their files.
#include "core/persistence/compress_buffer.h"
#include "core/persistence/save_as_request_data.h"
#include "core/solvers/particle_solver.h"
#include "core/storage/reference_files.h"
#include "core/storage/staged_change.h"
#include "core/storage/storage_helpers.h"
#include "core/storage/storage_item.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/tuple_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <algorithm>
#include <map>
#include <optional>

namespace Merix::Core::Storage {

namespace {

/// What becomes of one old frame: its new number (-1: the file is not kept) and the frame its reference must
/// name afterwards (-1: nothing to rewrite).
struct NewFrameAndRefMapping
{
    int32_t newFrame = -1;
    int32_t newReference = -1;
};

/// Notes a file of the old data directory that the saved scene does not keep, to go at the change's commit point; a
/// folder that would keep it (a read-only file system) fails the save-as.
void removeOldFile(const QString& path, SaveAsRequestData& request, StagedChange& staging)
{
    // Object names become path components: never remove outside the old data directory.
    if (!Helpers::liesInside(path, request.m_oldDirectory))
        return;
    if (const QString refusal = staging.removeLater(path); !refusal.isEmpty())
        request.noteFailure(path + QStringLiteral(": ") + refusal);
}

/// The staging of one item's share of a Move or InPlace save-as: the save-as's own, or, for an item called outside
/// a save-as, one of the item's that finish() puts into effect, or drops when the item noted a failure.
class ItemStaging
{
public:
    explicit ItemStaging(SaveAsRequestData& request)
        : m_request(request)
        , m_failuresBefore(request.m_failures.size())
        , m_own(request.m_oldDirectory, StagedChange::Kind::SaveAs, QStringLiteral("save-as"))
    { }

    StagedChange& files() { return m_request.m_change ? *m_request.m_change : m_own; }
    void finish()
    {
        if (m_request.m_change)
            return;
        if (m_request.m_failures.size() != m_failuresBefore)
            return;
        if (m_own.commit() != StagedChange::Outcome::Done || m_own.finish() != StagedChange::Outcome::Done)
            m_request.noteFailure(m_own.failure());
    }

private:
    SaveAsRequestData& m_request;
    std::size_t m_failuresBefore;
    StagedChange m_own;
};

/// A reference file at `reference` whose data, the file `data` of `frame`, cannot be read (`cause`).
QString unreadableReferencedData(const QString& reference, int32_t frame, const QString& data, const QString& cause)
{
    return QStringLiteral("%1: the data of frame %2 it refers to, %3, cannot be read: %4")
        .arg(reference)
        .arg(frame)
        .arg(data, cause);
}

enum class Staging { Staged, Failed, Refused };

/// Move and InPlace mode: compressBuffer from `source` into the staged name of `target` (in the same folder), the
/// source left as it is. A file that cannot be written there is noted in the request (Failed); a source that
/// compressBuffer refuses (an old format, a reference file, damage) is Refused and noted nowhere.
Staging stageCompressed(const QFileInfo& source, const QString& target, float allowedError, SaveAsRequestData& request,
    StagedChange& staging)
{
    const QFileInfo staged(staging.stagedPath(target));
    QString failure = staging.prepare(target);
    if (!failure.isEmpty()) {
        request.noteFailure(target + QStringLiteral(": ") + failure);
        return Staging::Failed;
    }
    if (compressBuffer(source.dir(), source.fileName(), staged.dir(), staged.fileName(), allowedError, &failure,
            &staging.batch())) {
        staging.add(target);
        return Staging::Staged;
    }
    if (failure.isEmpty())
        return Staging::Refused;
    request.noteFailure(target + QStringLiteral(": ") + failure);
    return Staging::Failed;
}

/// Copies `source` to `target` for Copy mode, through a temporary file renamed into place once whole; a file that
/// cannot be copied there is noted in the request with the system's reason ("No space left on device"), which fails
/// the save-as (a source that is gone is only logged, as before). True when the copy is in place.
bool copyInto(const QFileInfo& source, const QFileInfo& target, SaveAsRequestData& request)
{
    const auto failed = [&](const QString& reason, bool note = true) {
        qCritical() << source.filePath() << " could not be copied to: " << target.filePath();
        if (note)
            request.noteFailure(target.filePath() + QStringLiteral(": ") + reason);
        return false;
    };
    if (!FileSystemHelper::ensureDirForFile(target.filePath()))
        return failed(QStringLiteral("its folder cannot be made"));
    QFile input;
    FileReadRefusal refusal;
    if (!openDataFile(input, source.filePath(), QIODevice::ReadOnly, &refusal)) {
        // A FIFO, a device or a folder in a data file's place holds no data to carry over: the save-as goes on
        // without it (a reader of the saved scene would refuse it all the same), where copying would wait for a
        // writer of the FIFO or read the device without end.
        if (refusal.notRegular) {
            qWarning().noquote()
                << QStringLiteral("The data file \"%1\" is not copied: %2").arg(source.filePath(), refusal.cause);
            return false;
        }
        return failed(refusal.cause, !refusal.missing);
    }
    SaveFile output(target.filePath());
    if (request.m_placements)
        output.placeWith(*request.m_placements);
    if (const QString failure = copyWhole(input, output); !failure.isEmpty())
        return failed(failure);
    return true;
}

/// compressBuffer into the new data directory for Copy mode; a file that cannot be written there is noted in the
/// request (a refused source is not carried over, as the save-as always did).
void compressInto(const QFileInfo& source, const QFileInfo& target, float allowedError, SaveAsRequestData& request)
{
    if (!FileSystemHelper::ensureDirForFile(target.filePath())) {
        request.noteFailure(target.filePath() + QStringLiteral(": its folder cannot be made"));
        return;
    }
    QString failure;
    if (!compressBuffer(source.dir(), source.fileName(), target.dir(), target.fileName(), allowedError, &failure,
            request.m_placements)
        && !failure.isEmpty())
        request.noteFailure(target.filePath() + QStringLiteral(": ") + failure);
}

} // namespace

template <class PathValues>
float StorageItem<PathValues>::allowedError(const SaveAsRequestData& request) const
{
    const double spacing = m_compressionSolver ? m_compressionSolver->spacing() : 0.0;
    return static_cast<float>(static_cast<double>(request.m_compressionError) * spacing);
}

template <class PathValues>
bool StorageItem<PathValues>::dataReadable(const PathValues& values, SaveAsRequestData& request) const
{
    if constexpr (TupleHelper::hasType<ModelFramePathValue, typename PathValues::Tuple>) {
        if (!m_dataCheck || !m_hasReferenceData)
            return true;
        const QString path = absolutePath(values);
        bool opened = false;
        QString damage;
        const int32_t referenced = referencedFrame(path, values.frame, &opened, &damage);
        QString failure = damage.isEmpty() ? QString() : path + QStringLiteral(": ") + damage;
        if (failure.isEmpty() && opened && referenced < 0) {
            if (const QString cause = dataDamage(path); !cause.isEmpty())
                failure = path + QStringLiteral(": ") + cause;
        } else if (failure.isEmpty() && referenced >= 0) {
            // The data it names are checked where they are copied themselves; here only that they are there.
            PathValues data = values;
            data.frame = referenced;
            if (const std::optional<FileReadRefusal> refusal = fileReadRefusal(absolutePath(data)))
                failure = unreadableReferencedData(path, referenced, absolutePath(data), refusal->cause);
        }
        if (!failure.isEmpty()) {
            request.noteFailure(failure);
            return false;
        }
    }
    return true;
}

template <class PathValues>
void StorageItem<PathValues>::saveAsRequest(SaveAsRequestData& request)
{
    if constexpr (TupleHelper::hasType<ModelFramePathValue, typename PathValues::Tuple>) {
        if (request.m_subsample >= 2) {
            saveAsThinned(request);
            return;
        }
    }
    saveAsPerFile(request);
}

template <class PathValues>
void StorageItem<PathValues>::saveAsPerFile(SaveAsRequestData& request)
{
    const bool blacklisted = request.itemBlacklisted(this);
    const bool copy = request.m_mode == SaveAsMode::Copy;
    const bool compress = m_compressionSolver && request.m_compressData;
    if (!copy && !compress && !blacklisted)
        return;
    const QDir oldDirectory(request.m_oldDirectory);
    const QDir newDirectory(request.m_newDirectory);
    std::vector<PathValues> files;
    forAllExistingFiles([&files](const PathValues& values) { files.push_back(values); }, nullptr);
    ItemStaging staging(request);
    for (const PathValues& values : files) {
        if (request.stopRequested())
            return;
        const QString relative = relativePath(values);
        const QFileInfo source(oldDirectory.absoluteFilePath(relative));
        const QFileInfo target(newDirectory.absoluteFilePath(relative));
        if (blacklisted) {
            if (!copy)
                removeOldFile(source.filePath(), request, staging.files());
        } else if (!compress) {
            if (copy && dataReadable(values, request))
                copyInto(source, target, request);
        } else if (copy) {
            compressInto(source, target, allowedError(request), request);
        } else {
            // Re-compressed beside itself; a file that cannot be re-compressed stays as it is.
            stageCompressed(source, source.filePath(), allowedError(request), request, staging.files());
        }
    }
    if (!copy)
        staging.finish();
}

template <class PathValues>
void StorageItem<PathValues>::saveAsThinned(SaveAsRequestData& request)
{
    if constexpr (TupleHelper::hasType<ModelFramePathValue, typename PathValues::Tuple>) {
        const int32_t step = request.m_subsample;
        std::vector<PathValues> files;
        forAllExistingFiles([&files](const PathValues& values) { files.push_back(values); }, nullptr);
        std::stable_sort(
            files.begin(), files.end(), [](const PathValues& a, const PathValues& b) { return a.frame < b.frame; });

        std::map<int32_t, NewFrameAndRefMapping> mapping;
        if (m_hasReferenceData) {
            for (const PathValues& values : files) {
                const int32_t frame = values.frame;
                if (frame % step != 0) {
                    mapping[frame] = {};
                    continue;
                }
                const int32_t kept = frame / step;
                bool opened = false;
                QString damage;
                const int32_t referenced = referencedFrame(absolutePath(values), frame, &opened, &damage);
                // A damaged reference would carry another frame's data, or none, under the new number.
                if (!damage.isEmpty())
                    request.noteFailure(absolutePath(values) + QStringLiteral(": ") + damage);
                if (!opened)
                    continue;
                if (referenced < 0) {
                    // Data kept, under their number or a new one, are checked before they are taken.
                    if (const QString cause = damage.isEmpty() ? dataDamage(absolutePath(values)) : QString();
                        !cause.isEmpty())
                        request.noteFailure(absolutePath(values) + QStringLiteral(": ") + cause);
                    mapping[frame] = { kept, -1 };
                    continue;
                }
                NewFrameAndRefMapping& target = mapping[referenced];
                if (target.newFrame == -1) {
                    // The referenced file takes over this frame's new number and this reference is dropped: data
                    // that cannot be read (gone, cut) would leave the frame nothing, or damage, under that number.
                    PathValues data = values;
                    data.frame = referenced;
                    if (const QString cause = dataDamage(absolutePath(data)); !cause.isEmpty())
                        request.noteFailure(
                            unreadableReferencedData(absolutePath(values), referenced, absolutePath(data), cause));
                    target.newFrame = kept;
                    mapping[frame] = {};
                } else {
                    mapping[frame] = { kept, target.newFrame };
                }
            }
        }

        const bool blacklisted = request.itemBlacklisted(this);
        const bool copy = request.m_mode == SaveAsMode::Copy;
        const bool compress = m_compressionSolver && request.m_compressData;
        const QDir oldDirectory(request.m_oldDirectory);
        const QDir newDirectory(request.m_newDirectory);
        // In Move and InPlace mode a new number may be the name of a file still to be read (a referenced file takes
        // the number of a later frame): every kept file is staged beside its place first, and the names change
        // together at the save-as's commit point (StagedChange), so that the order of the frames does not matter.
        ItemStaging staging(request);
        for (const PathValues& values : files) {
            if (request.stopRequested())
                return;
            const int32_t frame = values.frame;
            const QFileInfo source(oldDirectory.absoluteFilePath(relativePath(values)));
            const auto found = mapping.find(frame);
            int32_t newFrame = -1;
            if (found != mapping.end())
                newFrame = found->second.newFrame;
            else if (frame % step == 0 && frame / step >= 0)
                newFrame = frame / step;
            if (newFrame < 0 || blacklisted) {
                if (!copy)
                    removeOldFile(source.filePath(), request, staging.files());
                continue;
            }
            PathValues renumbered = values;
            renumbered.frame = newFrame;
            const QFileInfo target(newDirectory.absoluteFilePath(relativePath(renumbered)));
            const int32_t newReference = m_hasReferenceData && found != mapping.end() ? found->second.newReference : -1;
            // A reference file holds no particles to re-compress: it is rewritten to name the new number.
            const bool recompressed = compress && newReference == -1;
            if (copy) {
                if (recompressed) {
                    compressInto(source, target, allowedError(request), request);
                } else if (newReference != -1) {
                    // A reference that names another frame now is written into the copy as it must read.
                    bool written = false;
                    const QString failure = FileSystemHelper::ensureDirForFile(target.filePath())
                        ? rewriteReference(
                            source.filePath(), target.filePath(), newReference, request.m_placements, &written)
                        : QStringLiteral("its folder cannot be made");
                    if (!failure.isEmpty())
                        request.noteFailure(target.filePath() + QStringLiteral(": ") + failure);
                } else {
                    copyInto(source, target, request);
                }
                continue;
            }
            StagedChange& staged = staging.files();
            const QString placed = source.dir().absoluteFilePath(target.fileName());
            const bool renamed = placed != source.filePath();
            if (const QString refusal = StagedChange::targetRefusal(placed); !refusal.isEmpty()) {
                request.noteFailure(placed + QStringLiteral(": ") + refusal);
                continue;
            }
            if (recompressed) {
                const Staging outcome = stageCompressed(source, placed, allowedError(request), request, staged);
                if (outcome == Staging::Staged && renamed)
                    removeOldFile(source.filePath(), request, staged);
                // A file that cannot be re-compressed is carried to its new number as it is.
                if (outcome != Staging::Refused)
                    continue;
            }
            if (newReference != -1) {
                bool written = false;
                QString failure = staged.prepare(placed);
                if (failure.isEmpty())
                    failure = rewriteReference(
                        source.filePath(), staged.stagedPath(placed), newReference, &staged.batch(), &written);
                if (!failure.isEmpty()) {
                    request.noteFailure(placed + QStringLiteral(": ") + failure);
                } else if (written) {
                    staged.add(placed);
                    if (renamed)
                        removeOldFile(source.filePath(), request, staged);
                }
                continue;
            }
            if (!renamed)
                continue;
            if (const QString failure = staged.link(source.filePath(), placed); !failure.isEmpty()) {
                qCritical() << source.filePath() << " could not be moved to: " << placed;
                request.noteFailure(placed + QStringLiteral(": ") + failure);
                continue;
            }
            removeOldFile(source.filePath(), request, staged);
        }
        if (!copy)
            staging.finish();
    }
}

// The class templates are instantiated in storage_item.cpp, which does not see these members: each is instantiated
// here, where it is defined, so that no other source has to be compiled with this one.
#define MERIX_INSTANTIATE_SAVE_AS(PathValues)                                                                          \
    template float StorageItem<PathValues>::allowedError(const SaveAsRequestData&) const;                              \
    template bool StorageItem<PathValues>::dataReadable(const PathValues&, SaveAsRequestData&) const;                  \
    template void StorageItem<PathValues>::saveAsRequest(SaveAsRequestData&);                                          \
    template void StorageItem<PathValues>::saveAsPerFile(SaveAsRequestData&);                                          \
    template void StorageItem<PathValues>::saveAsThinned(SaveAsRequestData&);
MERIX_INSTANTIATE_SAVE_AS(NonePathValues)
MERIX_INSTANTIATE_SAVE_AS(ModelFramePathValues)
MERIX_INSTANTIATE_SAVE_AS(ViewFramePathValues)
MERIX_INSTANTIATE_SAVE_AS(FrameRigidValues)
MERIX_INSTANTIATE_SAVE_AS(RenderingPathValues)
#undef MERIX_INSTANTIATE_SAVE_AS

} // namespace Merix::Core::Storage

// The user's own file.

namespace Merix::Core::Storage {

void VariableStorageItem::prepareSaveAs(SaveAsRequestData& request)
{
    if (!unspecified() && internalPath())
        request.reserveRelativePath(m_path);
}

void VariableStorageItem::saveAsRequest(SaveAsRequestData& request)
{
    if (unspecified() || !m_active)
        return;
    const QDir oldDirectory(request.m_oldDirectory);
    const QDir newDirectory(request.m_newDirectory);
    if (request.itemBlacklisted(this)) {
        // A file outside the data directory is the user's, never the scene's to remove.
        if (request.m_mode != SaveAsMode::Copy && internalPath()) {
            ItemStaging staging(request);
            removeOldFile(oldDirectory.absoluteFilePath(m_path), request, staging.files());
            staging.finish();
        }
        return;
    }
    if (request.itemMakePortable(this)) {
        // In Move mode the old directory becomes the new one.
        const QDir target = request.m_mode == SaveAsMode::Move ? oldDirectory : newDirectory;
        const QString source = QDir::cleanPath(oldDirectory.absoluteFilePath(m_path));
        if (Helpers::liesInside(source, target.path())) {
            m_path = FileSystemHelper::tryMakeRelativeTo(source, target);
            return;
        }
        const QString copied = request.alreadyCopied(source);
        if (!copied.isEmpty()) {
            m_path = copied;
            return;
        }
        const QString name = request.proposeName(source, m_subdirectory, m_path);
        const QString destination = target.filePath(name);
        FileSystemHelper::ensureDirForFile(destination);
        if (const QString failure = copyDataFile(source, destination); !failure.isEmpty()) {
            qCritical() << source << " could not be copied to: " << destination;
            // A file the scene cannot read itself (gone, a FIFO or a folder in its place) is left out, as the scene
            // opens without it; one that is there and could not be copied fails the save-as, which would lose it.
            if (const std::optional<FileReadRefusal> unreadable = fileReadRefusal(source))
                qWarning().noquote()
                    << QStringLiteral("The file \"%1\" is not copied: %2").arg(source, unreadable->cause);
            else
                request.noteFailure(destination + QStringLiteral(": ") + failure);
            return;
        }
        request.markAsCopied(source, name);
        m_path = name;
        return;
    }
    if (request.m_mode != SaveAsMode::Copy || !QFileInfo(m_path).isRelative())
        return;
    if (m_path.startsWith(QLatin1String(".."))) {
        m_path = QDir::cleanPath(newDirectory.relativeFilePath(oldDirectory.absoluteFilePath(m_path)));
        return;
    }
    const QFileInfo target(newDirectory.absoluteFilePath(m_path));
    const QFileInfo source(oldDirectory.absoluteFilePath(m_path));
    copyInto(source, target, request);
}

} // namespace Merix::Core::Storage
