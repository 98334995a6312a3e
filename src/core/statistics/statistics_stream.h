#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

// The binary form of statistics streams (history file, MPI exchange): little-endian 4-byte integers,
// single-precision values, double-precision weights, strings as a 4-byte length and the bytes.
namespace Merix::Core::StatisticsStream {

void writeUInt32(std::ostream& stream, std::uint32_t value);
void writeInt32(std::ostream& stream, std::int32_t value);
void writeFloat(std::ostream& stream, float value);
void writeDouble(std::ostream& stream, double value);
/// Logs and throws std::length_error for a text beyond the 4-byte length.
void writeString(std::ostream& stream, const std::string& text);

// The readers return 0 (the empty text) once the stream has failed; callers test the stream afterwards.
std::uint32_t readUInt32(std::istream& stream);
std::int32_t readInt32(std::istream& stream);
float readFloat(std::istream& stream);
double readDouble(std::istream& stream);
/// A length beyond the bytes that remain fails the stream without reading or allocating for it.
std::string readString(std::istream& stream);

/// Bytes between the read position and the end; empty when the stream cannot tell (not seekable) or has
/// failed. The read position is kept.
std::optional<std::uint64_t> remainingBytes(std::istream& stream);

} // namespace Merix::Core::StatisticsStream
