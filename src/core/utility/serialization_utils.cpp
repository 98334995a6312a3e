#include "core/utility/serialization_utils.h"

#include "core/utility/aabb.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace Merix::Core::SerializationUtils {

template <>
std::string toString<AABB>(const AABB& box)
{
    std::ostringstream stream;
    stream << "aabb(MinPos: " << box.min() << ", MaxPos: " << box.max() << ")";
    return stream.str();
}

// std::streambuf's get area takes non-const pointers although nothing here ever writes through them.
MemoryStream::MemoryStream(const char* begin, const char* end)
    : rangeBegin(const_cast<char*>(begin))
    , rangeEnd(const_cast<char*>(end))
{
    setg(rangeBegin, rangeBegin, rangeEnd);
}

MemoryStream::~MemoryStream() = default;

MemoryStream::pos_type MemoryStream::moveTo(const char* target)
{
    setg(rangeBegin, const_cast<char*>(target), rangeEnd);
    return pos_type(off_type(target - rangeBegin));
}

MemoryStream::pos_type MemoryStream::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode)
{
    const char* origin = direction == std::ios_base::beg ? rangeBegin
        : direction == std::ios_base::cur                ? gptr()
                                                         : rangeEnd;
    // Compared before adding, so that no offset far outside the range overflows or forms a pointer.
    const off_type base = origin - rangeBegin;
    if (offset < -base || offset > (rangeEnd - rangeBegin) - base)
        return pos_type(off_type(-1));
    const off_type target = base + offset;
    return moveTo(rangeBegin + target);
}

MemoryStream::pos_type MemoryStream::seekpos(pos_type position, std::ios_base::openmode mode)
{
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

MemoryWriteStream::MemoryWriteStream(std::vector<char>& storage)
    : m_storage(storage)
{
    if (m_storage.empty())
        m_storage.resize(4096);
    setp(m_storage.data(), m_storage.data() + m_storage.size());
}

MemoryWriteStream::~MemoryWriteStream() = default;

std::size_t MemoryWriteStream::size() const
{
    return std::max(m_written, static_cast<std::size_t>(pptr() - pbase()));
}

void MemoryWriteStream::reserveAfterPosition(std::size_t extra)
{
    const auto position = static_cast<std::size_t>(pptr() - pbase());
    if (extra <= m_storage.size() - position)
        return;
    m_written = size();
    m_storage.resize(std::max(m_storage.size() * 2, position + extra));
    setp(m_storage.data(), m_storage.data() + m_storage.size());
    pbump(static_cast<int>(position));
}

MemoryWriteStream::int_type MemoryWriteStream::overflow(int_type character)
{
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    reserveAfterPosition(1);
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
}

std::streamsize MemoryWriteStream::xsputn(const char* data, std::streamsize count)
{
    if (count <= 0)
        return 0;
    const auto bytes = static_cast<std::size_t>(count);
    reserveAfterPosition(bytes);
    std::memcpy(pptr(), data, bytes);
    // pbump takes an int: long writes move the position in pieces.
    for (std::size_t moved = 0; moved < bytes;) {
        const std::size_t step = std::min<std::size_t>(bytes - moved, 1u << 30);
        pbump(static_cast<int>(step));
        moved += step;
    }
    return count;
}

MemoryWriteStream::pos_type MemoryWriteStream::seekoff(
    off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode)
{
    if (!(mode & std::ios_base::out))
        return pos_type(off_type(-1));
    const auto end = static_cast<off_type>(size());
    const auto current = static_cast<off_type>(pptr() - pbase());
    const off_type origin = direction == std::ios_base::beg ? 0 : direction == std::ios_base::cur ? current : end;
    if (offset < -origin || offset > end - origin)
        return pos_type(off_type(-1));
    const off_type target = origin + offset;
    if (target == current)
        return pos_type(target);
    m_written = static_cast<std::size_t>(end);
    setp(m_storage.data(), m_storage.data() + m_storage.size());
    for (off_type moved = 0; moved < target;) {
        const off_type step = std::min<off_type>(target - moved, off_type(1) << 30);
        pbump(static_cast<int>(step));
        moved += step;
    }
    return pos_type(target);
}

MemoryWriteStream::pos_type MemoryWriteStream::seekpos(pos_type position, std::ios_base::openmode mode)
{
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

} // namespace Merix::Core::SerializationUtils
