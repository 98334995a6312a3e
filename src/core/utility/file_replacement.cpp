#include "core/utility/file_replacement.h"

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
    if (!m_file || !openReplacing(*m_file))
        return false;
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
    m_stream.reset();
    m_buffer.reset();
    if (!written) {
        discard();
        return false;
    }
    const bool committed = commitWhole(*m_file, size);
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

} // namespace Merix::Core
