#include "core/utility/serialization_utils.h"

#include "core/utility/aabb.h"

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

} // namespace Merix::Core::SerializationUtils
