#pragma once

#include "core/utility/host_build_check.h"

#include <streambuf>
#include <string>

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

} // namespace Merix::Core::SerializationUtils
