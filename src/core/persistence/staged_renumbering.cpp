#include "core/persistence/staged_renumbering.h"

#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace Merix::Core::Storage {

namespace {

QString reasonOf(int error)
{
    return QString::fromStdString(systemReason(error));
}

} // namespace

StagedRenumbering::~StagedRenumbering()
{
    drop();
}

QString StagedRenumbering::stagedPath(const QString& target)
{
    const QFileInfo info(target);
    return info.dir().absoluteFilePath(QStringLiteral("__saveas__") + info.fileName());
}

QString StagedRenumbering::targetRefusal(const QString& target)
{
    struct stat status
    { };
    if (::lstat(QFile::encodeName(target).constData(), &status) != 0)
        return QString();
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))
        return QString();
    return fileKindName(target) + QStringLiteral(" is in its place");
}

void StagedRenumbering::add(const QString& target)
{
    m_staged.push_back({ stagedPath(target), target, QString() });
}

QString StagedRenumbering::link(const QString& source, const QString& target)
{
    const QString staged = stagedPath(target);
    // A file left under the staged name by an earlier save-as that did not end goes; anything else stays.
    if (QString refusal = targetRefusal(staged); !refusal.isEmpty())
        return staged + QStringLiteral(": ") + refusal;
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(staged);
    if (::unlink(to.constData()) != 0 && errno != ENOENT)
        return reasonOf(errno);
    if (::link(from.constData(), to.constData()) == 0) {
        m_staged.push_back({ staged, target, QString() });
        return QString();
    }
    const int linkError = errno;
    // A file system without a second link to a file: the file itself waits under the staged name.
    if (linkError == EPERM || linkError == EOPNOTSUPP || linkError == ENOTSUP || linkError == EMLINK
        || linkError == ENOSYS) {
        if (::rename(from.constData(), to.constData()) == 0) {
            m_staged.push_back({ staged, target, source });
            return QString();
        }
        return reasonOf(errno);
    }
    return reasonOf(linkError);
}

void StagedRenumbering::removeLater(const QString& path)
{
    m_removals.push_back(path);
}

void StagedRenumbering::commit()
{
    std::set<QString> targets;
    for (const Staged& file : m_staged) {
        targets.insert(QDir::cleanPath(file.target));
        if (::rename(QFile::encodeName(file.staged).constData(), QFile::encodeName(file.target).constData()) == 0)
            continue;
        qCritical().noquote() << QStringLiteral("Could not give %1 its name %2 (%3); it keeps its staged name.")
                                     .arg(file.staged, file.target, reasonOf(errno));
    }
    for (const QString& path : m_removals)
        if (targets.count(QDir::cleanPath(path)) == 0)
            QFile::remove(path);
    m_staged.clear();
    m_removals.clear();
}

void StagedRenumbering::drop()
{
    // Newest first: a file renamed to its staged name goes back before anything else changes there.
    for (auto file = m_staged.rbegin(); file != m_staged.rend(); ++file) {
        const QByteArray staged = QFile::encodeName(file->staged);
        if (file->movedFrom.isEmpty()) {
            ::unlink(staged.constData());
        } else if (::rename(staged.constData(), QFile::encodeName(file->movedFrom).constData()) != 0) {
            qCritical().noquote() << QStringLiteral("Could not rename %1 back to %2 (%3).")
                                         .arg(file->staged, file->movedFrom, reasonOf(errno));
        }
    }
    m_staged.clear();
    m_removals.clear();
}

} // namespace Merix::Core::Storage
