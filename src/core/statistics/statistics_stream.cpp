#include "core/statistics/statistics_stream.h"

#include "core/utility/error_reporting.h"

#include <algorithm>
#include <array>
#include <bit>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace Merix::Core::StatisticsStream {

namespace {

template <class U>
void writeLittleEndian(std::ostream& stream, U value)
{
    std::array<char, sizeof(U)> bytes;
    for (std::size_t i = 0; i < sizeof(U); ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    stream.write(bytes.data(), bytes.size());
}

template <class U>
U readLittleEndian(std::istream& stream)
{
    std::array<unsigned char, sizeof(U)> bytes {};
    if (!stream.read(reinterpret_cast<char*>(bytes.data()), bytes.size()))
        return 0;
    U value = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
        value |= static_cast<U>(bytes[i]) << (8 * i);
    return value;
}

} // namespace

void writeUInt32(std::ostream& stream, std::uint32_t value)
{
    writeLittleEndian(stream, value);
}

void writeInt32(std::ostream& stream, std::int32_t value)
{
    writeLittleEndian(stream, static_cast<std::uint32_t>(value));
}

void writeFloat(std::ostream& stream, float value)
{
    writeLittleEndian(stream, std::bit_cast<std::uint32_t>(value));
}

void writeDouble(std::ostream& stream, double value)
{
    writeLittleEndian(stream, std::bit_cast<std::uint64_t>(value));
}

void writeString(std::ostream& stream, const std::string& text)
{
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        throwCritical<std::length_error>("A statistics text is too long to be written.");
    writeUInt32(stream, static_cast<std::uint32_t>(text.size()));
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::uint32_t readUInt32(std::istream& stream)
{
    return readLittleEndian<std::uint32_t>(stream);
}

std::int32_t readInt32(std::istream& stream)
{
    return static_cast<std::int32_t>(readLittleEndian<std::uint32_t>(stream));
}

float readFloat(std::istream& stream)
{
    return std::bit_cast<float>(readLittleEndian<std::uint32_t>(stream));
}

double readDouble(std::istream& stream)
{
    return std::bit_cast<double>(readLittleEndian<std::uint64_t>(stream));
}

std::string readString(std::istream& stream)
{
    const std::uint32_t length = readUInt32(stream);
    if (!stream || length == 0)
        return {};
    if (const std::optional<std::uint64_t> remaining = remainingBytes(stream); remaining && length > *remaining) {
        stream.setstate(std::ios::failbit);
        return {};
    }
    // A stream that cannot tell its length is read in pieces, so a damaged length allocates no more than
    // the bytes that actually arrive.
    constexpr std::size_t kPiece = 1 << 16;
    std::string text;
    while (text.size() < length) {
        const std::size_t offset = text.size();
        const std::size_t piece = std::min<std::size_t>(kPiece, length - offset);
        text.resize(offset + piece);
        if (!stream.read(text.data() + offset, static_cast<std::streamsize>(piece)))
            return {};
    }
    return text;
}

std::optional<std::uint64_t> remainingBytes(std::istream& stream)
{
    if (!stream)
        return std::nullopt;
    const std::istream::pos_type position = stream.tellg();
    if (position == std::istream::pos_type(-1))
        return std::nullopt;
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(position);
    if (!stream || end == std::istream::pos_type(-1) || end < position) {
        stream.clear();
        stream.seekg(position);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(end - position);
}

} // namespace Merix::Core::StatisticsStream
