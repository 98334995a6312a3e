#include "core/io/file_replacement.h"

namespace Merix::Core {

FileReplacement::FileReplacement(const QString& path, FileWriteChannel& channel)
    : m_file(path)
    , m_channel(channel)
{
    // Writing in place when the folder refuses a temporary file would give up the very guarantee.
    m_file.setDirectWriteFallback(false);
}

FileReplacement::~FileReplacement()
{
    discard();
}

bool FileReplacement::open()
{
    if (!m_file.open(QIODevice::WriteOnly))
        return false;
    m_buffer = std::make_unique<ChannelStreamBuffer>(m_file, m_channel);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
    return true;
}

bool FileReplacement::commit()
{
    if (!m_stream || m_finished)
        return false;
    m_stream->flush();
    if (!m_stream->good() || m_buffer->failed()) {
        discard();
        return false;
    }
    m_finished = true;
    return m_file.commit();
}

void FileReplacement::discard()
{
    if (!m_file.isOpen() || m_finished)
        return;
    m_finished = true;
    // A cancelled save file removes its temporary file when it is committed, and never renames it.
    m_file.cancelWriting();
    m_file.commit();
}

} // namespace Merix::Core
