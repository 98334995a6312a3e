#pragma once

#include "core/utility/host_build_check.h"

// The byte layout that the sampling cache and the extension data files share: little-endian values without
// padding, written and read as the host holds them. Included by the two sources that write and read the files.

#include <bit>
#include <cstdint>
#include <istream>
#include <ostream>
#include <type_traits>

namespace Merix::Core {

static_assert(std::endian::native == std::endian::little,
    "The sampling cache files are little-endian images of the host's values; a big-endian host must swap them.");

/// The first word of a sampling cache: the whole sampling in one buffer stream.
inline constexpr std::int32_t SAMPLING_FILE_VERSION = 1;
/// The first word of a sampling cache of a dynamic sampling: a table of cell records, then their data blocks.
inline constexpr std::int32_t LAZYSAMPLING_FILE_VERSION = 2;
/// The first word of an extension data file.
inline constexpr std::int32_t TRANSIENTSAMPLING_FILE_VERSION = 5252;
/// The first word of the older extension data file: one buffer stream of the single cell; only read.
inline constexpr std::uint32_t kLegacyExtensionFileMagic = 0xF001F003u;

/// Bytes of the version, the timestamp and the count in front of a cache table or the extension entries.
inline constexpr std::uint64_t kCacheHeaderBytes = 20;
/// Bytes of one cell record.
inline constexpr std::uint64_t kCellRecordBytes = 80;
/// Bytes of an extension entry's cell index and length.
inline constexpr std::uint64_t kExtensionEntryHeaderBytes = 16;

template <class T>
void writeRaw(std::ostream& stream, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    stream.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

/// False, with `value` unspecified, when the stream could not supply all its bytes.
template <class T>
bool readRaw(std::istream& stream, T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    stream.read(reinterpret_cast<char*>(&value), sizeof(T));
    return static_cast<bool>(stream);
}

/// The bytes of the stream from its start to its end; the read position is kept. 0 for a failed stream.
inline std::uint64_t streamByteSize(std::istream& stream)
{
    const std::istream::pos_type here = stream.tellg();
    if (here == std::istream::pos_type(-1) || !stream.seekg(0, std::ios_base::end))
        return 0;
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(here);
    return end == std::istream::pos_type(-1) ? 0 : static_cast<std::uint64_t>(end);
}

/// Whether a cell's data block of `size` bytes at `offset` lies behind the table (`tableEnd`) and inside a file
/// of `fileSize` bytes; an empty block is no block.
inline bool blockLiesInFile(std::int64_t offset, std::uint64_t size, std::uint64_t tableEnd, std::uint64_t fileSize)
{
    if (offset < 0 || size == 0)
        return false;
    const auto begin = static_cast<std::uint64_t>(offset);
    return begin >= tableEnd && begin < fileSize && size <= fileSize - begin;
}

} // namespace Merix::Core
