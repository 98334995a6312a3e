#include "core/utility/file_write_channel.h"

#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"

#include <QtCore/QFileDevice>
#include <QtCore/QIODevice>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Merix::Core {

namespace {

// Large enough that a history matrix or a CSV table goes out in few system calls.
constexpr std::size_t kBlockBytes = std::size_t(1) << 16;

/// Hands the file's buffered bytes to the system; false with the system's reason in `reason` when given. Qt calls a
/// write cut short by a full disk or a file size limit an "Unknown error": the errno of the write that failed after
/// it tells.
bool flushTelling(QFileDevice& file, QString* reason)
{
    errno = 0;
    if (file.flush())
        return true;
    if (reason)
        *reason = errno != 0 ? QString::fromStdString(systemReason(errno)) : file.errorString();
    return false;
}

} // namespace

FileWriteChannel::~FileWriteChannel() = default;

bool FileWriteChannel::write(QIODevice& device, const char* data, std::size_t size)
{
    while (size > 0) {
        const qint64 written = device.write(data, static_cast<qint64>(size));
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool FileWriteChannel::sync(QFileDevice& file, QString* reason)
{
    if (!flushTelling(file, reason))
        return false;
    if (::fdatasync(file.handle()) == 0)
        return true;
    if (reason)
        *reason = QString::fromStdString(systemReason(errno));
    return false;
}

FileWriteChannel& FileWriteChannel::direct()
{
    static FileWriteChannel channel;
    return channel;
}

FileWriteChannel& FileWriteChannel::ordered()
{
    class Ordered : public FileWriteChannel
    {
    public:
        bool sync(QFileDevice& file, QString* reason) override { return flushTelling(file, reason); }
    };
    static Ordered channel;
    return channel;
}

ChannelStreamBuffer::ChannelStreamBuffer(QIODevice& device, FileWriteChannel& channel)
    : m_device(device)
    , m_channel(channel)
    , m_block(kBlockBytes)
{
    setp(m_block.data(), m_block.data() + m_block.size());
}

ChannelStreamBuffer::int_type ChannelStreamBuffer::overflow(int_type character)
{
    if (!writeBlock())
        return traits_type::eof();
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
}

std::streamsize ChannelStreamBuffer::xsputn(const char* data, std::streamsize count)
{
    if (m_failed || count <= 0)
        return 0;
    const std::size_t size = static_cast<std::size_t>(count);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        traits_type::copy(pptr(), data, size);
        pbump(static_cast<int>(size));
        return count;
    }
    // A piece larger than the free space (the history matrix) goes out in one call after the buffered bytes.
    if (!writeBlock() || !writeThrough(data, size))
        return 0;
    return count;
}

int ChannelStreamBuffer::sync()
{
    return writeBlock() ? 0 : -1;
}

ChannelStreamBuffer::pos_type ChannelStreamBuffer::seekoff(
    off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
    const pos_type failed(off_type(-1));
    if (m_failed || !(which & std::ios_base::out))
        return failed;
    const off_type buffered = pptr() - pbase();
    if (direction == std::ios_base::cur && offset == 0)
        return pos_type(m_device.pos() + buffered);
    off_type target = offset;
    if (direction == std::ios_base::cur)
        target += m_device.pos() + buffered;
    else if (direction == std::ios_base::end)
        target += std::max<off_type>(m_device.size(), m_device.pos() + buffered);
    if (!writeBlock() || target < 0)
        return failed;
    // Moving flushes the device's own buffer: a full disk shows here first.
    if (!m_device.seek(target)) {
        m_error = m_device.errorString();
        return failed;
    }
    return pos_type(target);
}

ChannelStreamBuffer::pos_type ChannelStreamBuffer::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

QString ChannelStreamBuffer::reason() const
{
    if (m_error.isEmpty() && !m_failed)
        return {};
    const auto* file = qobject_cast<const QFileDevice*>(&m_device);
    return file ? fileSystemReason(file->fileName(), m_error) : m_error;
}

bool ChannelStreamBuffer::writeBlock()
{
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    setp(m_block.data(), m_block.data() + m_block.size());
    return size == 0 ? !m_failed : writeThrough(m_block.data(), size);
}

bool ChannelStreamBuffer::writeThrough(const char* data, std::size_t size)
{
    if (m_failed)
        return false;
    if (!m_channel.write(m_device, data, size)) {
        m_failed = true;
        m_error = m_device.errorString();
    } else
        m_extent = std::max<std::int64_t>(m_extent, m_device.pos());
    return !m_failed;
}

} // namespace Merix::Core
