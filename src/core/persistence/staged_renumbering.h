#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <vector>

namespace Merix::Core::Storage {

/// The file changes of a save-as that keeps the data where they are (Move and InPlace mode). Every file whose name or
/// content changes (a renumbered frame, a rewritten reference, a re-compressed buffer file) is first put beside its new
/// place under a staged name while the old files stay as they are, and the files that go are only noted. commit()
/// then gives every staged file its name and removes the noted files that no staged one took the place of; drop()
/// removes the staged files instead, and every file is where it was. So a new name never takes the place of a file
/// that is still to be read, whatever the order of the frames, and a save-as that fails part way (a full disk, a file
/// size limit) has changed nothing.
class StagedRenumbering
{
public:
    StagedRenumbering() = default;
    StagedRenumbering(const StagedRenumbering&) = delete;
    StagedRenumbering& operator=(const StagedRenumbering&) = delete;
    /// Drops what was not committed.
    ~StagedRenumbering();

    /// Where the file that is to become `target` is staged: "__saveas__" and its name, in its folder.
    static QString stagedPath(const QString& target);
    /// Why `target` cannot be given a staged file's name ("a folder is in its place"), or an empty text when
    /// nothing, a regular file or a symbolic link (replaced, never written through) is there.
    static QString targetRefusal(const QString& target);

    /// Notes the file written whole at stagedPath(target), which becomes `target` on commit.
    void add(const QString& target);
    /// Stages the file `source` as `target` and leaves `source` as it is: a second link to the same file, or, on a
    /// file system that makes none, the file itself renamed to the staged name (drop() renames it back). Empty when
    /// staged, otherwise the system's reason. The caller has asked targetRefusal(target) first.
    QString link(const QString& source, const QString& target);
    /// Notes a file that goes on commit, unless a staged file takes its name.
    void removeLater(const QString& path);

    /// Gives every staged file its name, then removes the noted files. A staged file that cannot be renamed stays
    /// under its staged name, and the log names it with the system's reason.
    void commit();
    /// Removes the staged files (or renames them back) and forgets the noted ones: every file is as it was.
    void drop();

private:
    struct Staged
    {
        QString staged;
        QString target;
        /// The source's path when the file itself was renamed to the staged name; empty for a file of its own.
        QString movedFrom;
    };

    std::vector<Staged> m_staged;
    std::vector<QString> m_removals;
};

} // namespace Merix::Core::Storage
