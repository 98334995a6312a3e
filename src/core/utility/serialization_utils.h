#pragma once

#include "core/utility/host_build_check.h"

#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

namespace Merix::Core {
class AABB;
}

namespace Merix::Core::SerializationUtils {

/// Text forms of values for log lines; specialised per type.
template <class T>
std::string toString(const T& value);

/// "aabb(MinPos: (x, y, z), MaxPos: (x, y, z))".
template <>
std::string toString<AABB>(const AABB& box);

/// A read-only stream buffer over bytes that are already in memory, so that the ordinary stream
/// readers read them without a copy. The range belongs to the caller and must outlive the buffer.
class MemoryStream : public std::streambuf
{
public:
    MemoryStream(const char* begin, const char* end);
    ~MemoryStream() override;

protected:
    /// Positions count from the start of the range. A seek that would leave the range fails with
    /// the invalid position (-1) and keeps the read position.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

private:
    pos_type moveTo(const char* target);

    char* rangeBegin;
    char* rangeEnd;
};

/// A seekable write-only stream buffer that gathers its bytes in `storage` (from its start, growing it as needed), for
/// writers that patch what they wrote before the bytes go on (the buffer stream writer before it adds the digest).
/// The storage belongs to the caller; its size is the room written into, only ever grown, so that the next writer over
/// the same storage neither allocates nor clears it.
class MemoryWriteStream : public std::streambuf
{
public:
    explicit MemoryWriteStream(std::vector<char>& storage);
    ~MemoryWriteStream() override;

    /// The written bytes: from the storage's start to the furthest byte written.
    const char* data() const { return m_storage.data(); }
    std::size_t size() const;

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    /// Positions count from the start; a move beyond the furthest byte written fails with -1.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

private:
    /// Room for `extra` more bytes after the write position.
    void reserveAfterPosition(std::size_t extra);

    std::vector<char>& m_storage;
    /// The furthest byte written before the last move of the position.
    std::size_t m_written = 0;
};

} // namespace Merix::Core::SerializationUtils
