#include "core/utility/file_replacement.h"

#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"

namespace Merix::Core {

FileReplacement::FileReplacement(const QString& path, FileWriteChannel& channel)
    : m_file(std::make_unique<QSaveFile>(path))
    , m_channel(channel)
{
    // Writing in place when the folder refuses a temporary file would give up the very guarantee.
    m_file->setDirectWriteFallback(false);
}

FileReplacement::~FileReplacement()
{
    discard();
}

bool FileReplacement::open()
{
    if (!m_file)
        return false;
    if (!openReplacing(*m_file)) {
        m_error = isReplaceablePath(m_file->fileName())
            ? fileSystemReason(m_file->fileName(), m_file->errorString())
            : fileKindName(m_file->fileName()) + QStringLiteral(" is in its place");
        return false;
    }
    m_buffer = std::make_unique<ChannelStreamBuffer>(*m_file, m_channel);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
    return true;
}

bool FileReplacement::commit()
{
    if (!m_stream)
        return false;
    m_stream->flush();
    const bool written = m_stream->good() && !m_buffer->failed();
    const qint64 size = m_buffer->extent();
    if (!written)
        m_error = fileSystemReason(
            m_file->fileName(), m_buffer->errorString().isEmpty() ? m_file->errorString() : m_buffer->errorString());
    m_stream.reset();
    m_buffer.reset();
    if (!written) {
        discard();
        return false;
    }
    // The reason of a failed flush, before the cancelled writing overwrites it.
    QString failure;
    if (!m_file->flush())
        failure = m_file->errorString();
    const bool committed = commitWhole(*m_file, size);
    if (!committed)
        m_error = fileSystemReason(m_file->fileName(), failure.isEmpty() ? m_file->errorString() : failure);
    m_file.reset();
    return committed;
}

void FileReplacement::discard()
{
    m_stream.reset();
    m_buffer.reset();
    m_file.reset();
}

bool openReplacing(QSaveFile& file, QIODevice::OpenMode mode)
{
    file.setDirectWriteFallback(false);
    return isReplaceablePath(file.fileName()) && file.open(mode | QIODevice::WriteOnly);
}

bool commitWhole(QSaveFile& file, qint64 size)
{
    if (!file.isOpen())
        return false;
    if (!file.flush() || file.size() != size) {
        file.cancelWriting();
        // Reports the cancelled writing and removes the temporary file.
        file.commit();
        return false;
    }
    return file.commit();
}

bool commitWhole(QSaveFile& file)
{
    return commitWhole(file, file.pos());
}

void throwSolverDataWriteFailure(const QString& path, const QString& reason)
{
    const QString why = path.isEmpty() ? QStringLiteral("it has no place on disk")
        : reason.isEmpty()             ? QStringLiteral("the system gave no reason")
                                       : reason;
    throwCritical<IoFailure>(
        QStringLiteral("Writing solver data to disk failed for file location: %1 (%2)").arg(path, why).toStdString());
}

} // namespace Merix::Core
