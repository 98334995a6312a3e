#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>
#include <vector>

class QFileDevice;
class QIODevice;

namespace Merix::Core {

/// How the writers of saved files hand their bytes to a file. The direct channel writes them straight
/// through; tests put in one that stops after a number of bytes, to show that a cut at any byte leaves the
/// old content or the new one.
class FileWriteChannel
{
public:
    virtual ~FileWriteChannel();

    /// Writes all `size` bytes at the device's position; false when not all of them were written.
    virtual bool write(QIODevice& device, const char* data, std::size_t size);
    /// Puts what was written to `file` so far onto the storage, so that no later write reaches it first. False when
    /// that failed, with why as the system gave it in `reason` when one is given ("Input/output error", "File too
    /// large"): a failed fdatasync leaves no error of the file's behind, so file.errorString() does not tell it.
    virtual bool sync(QFileDevice& file, QString* reason);

    /// The channel that writes straight through; shared, it holds no state.
    static FileWriteChannel& direct();
    /// Writes straight through, and its sync only hands the written bytes to the system without waiting for
    /// the storage: the order of the writes then holds for every reader as long as the system runs (a killed
    /// process leaves a prefix of them), not across a system crash. For small updates made often, such as the
    /// history rows of every saved frame, where waiting for the storage would cost more than the update.
    static FileWriteChannel& ordered();
};

/// A stream buffer that hands its bytes to a device through a channel, a block at a time. After a failed
/// write it refuses every further byte, so the stream that uses it goes bad and stays bad.
class ChannelStreamBuffer : public std::streambuf
{
public:
    ChannelStreamBuffer(QIODevice& device, FileWriteChannel& channel);
    ChannelStreamBuffer(const ChannelStreamBuffer&) = delete;
    ChannelStreamBuffer& operator=(const ChannelStreamBuffer&) = delete;

    /// A write through the channel failed.
    bool failed() const { return m_failed; }
    /// The device's text for a failed write or move; empty before one.
    const QString& errorString() const { return m_error; }
    /// As the system gives it when the device is a file (fileSystemReason: "No space left on device"); empty
    /// before a failure.
    QString reason() const;
    /// The end of the furthest byte handed to the device: the size the file has once every write reached it.
    std::int64_t extent() const { return m_extent; }

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;
    /// The output position, and moves of it: writers that patch a length field after the data (the buffer
    /// streams) seek back and forth. A move hands the buffered bytes to the channel first; asking for the position
    /// does not.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    /// Hands the buffered bytes to the channel.
    bool writeBlock();
    bool writeThrough(const char* data, std::size_t size);

    QIODevice& m_device;
    FileWriteChannel& m_channel;
    std::vector<char> m_block;
    bool m_failed = false;
    QString m_error;
    std::int64_t m_extent = 0;
};

} // namespace Merix::Core
