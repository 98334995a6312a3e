#include "core/fields/tensor_sample_file.h"

#include "core/utility/content_digest.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <bit>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

namespace Merix::Core {

namespace {

// The file is little-endian whatever the host: words are converted explicitly, through a byte array.
void encodeTensorSampleWord(std::uint32_t word, char* bytes)
{
    for (int b = 0; b < 4; ++b)
        bytes[b] = static_cast<char>((word >> (8 * b)) & 0xffu);
}

std::uint32_t decodeTensorSampleWord(const char* bytes)
{
    std::uint32_t word = 0;
    for (int b = 0; b < 4; ++b)
        word |= std::uint32_t(static_cast<unsigned char>(bytes[b])) << (8 * b);
    return word;
}

void writeTensorSampleInt(std::ostream& out, std::int32_t value)
{
    char bytes[4];
    encodeTensorSampleWord(static_cast<std::uint32_t>(value), bytes);
    out.write(bytes, 4);
}

/// Writes the triples little-endian to `out` (when given) and adds the bytes to `digest`.
void writeTensorSampleTriples(std::ostream* out, ContentDigest& digest, const Math::vec3f* values, std::size_t count)
{
    static_assert(sizeof(Math::vec3f) == 3 * sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        const auto* bytes = reinterpret_cast<const char*>(values);
        digest.add(bytes, count * sizeof(Math::vec3f));
        if (out)
            out->write(bytes, static_cast<std::streamsize>(count * sizeof(Math::vec3f)));
    } else {
        char bytes[12];
        for (std::size_t i = 0; i < count; ++i) {
            for (int axis = 0; axis < 3; ++axis)
                encodeTensorSampleWord(std::bit_cast<std::uint32_t>(values[i][axis]), bytes + 4 * axis);
            digest.add(bytes, 12);
            if (out)
                out->write(bytes, 12);
        }
    }
}

void decodeTensorSampleTriples(const char* bytes, std::size_t count, Math::vec3f* values)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(static_cast<void*>(values), bytes, count * sizeof(Math::vec3f));
    } else {
        for (std::size_t i = 0; i < count; ++i)
            for (int axis = 0; axis < 3; ++axis)
                values[i][axis] = std::bit_cast<float>(decodeTensorSampleWord(bytes + 12 * i + 4 * axis));
    }
}

/// Reads exactly `size` bytes; false when the file ends early or fails.
bool readTensorSampleBytes(QFile& file, char* data, qint64 size)
{
    return file.read(data, size) == size;
}

} // namespace

bool TensorSampleFile::write(const QString& path, const std::vector<Block>& blocks, const Math::vec3f& boxMin,
    const Math::vec3f& boxMax, FileWriteChannel& channel)
{
    static_assert(sizeof(Math::vec3f) == 3 * sizeof(float));
    std::size_t total = 0;
    for (const Block& block : blocks)
        total += block.count;
    if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        logCritical("Too many samples for a tensor field file: " + std::to_string(total) + ".");
        return false;
    }

    // The digest of the count, the box and the samples goes before the samples: one pass over them to know it.
    ContentDigest digest;
    char countBytes[4];
    encodeTensorSampleWord(static_cast<std::uint32_t>(total), countBytes);
    digest.add(countBytes, sizeof(countBytes));
    writeTensorSampleTriples(nullptr, digest, &boxMin, 1);
    writeTensorSampleTriples(nullptr, digest, &boxMax, 1);
    for (const Block& block : blocks)
        if (block.count > 0)
            writeTensorSampleTriples(nullptr, digest, block.positions, block.count);
    for (const Block& block : blocks)
        if (block.count > 0)
            writeTensorSampleTriples(nullptr, digest, block.vectors, block.count);

    FileReplacement file(path, channel);
    if (!file.open())
        return false;
    std::ostream& out = file.stream();
    ContentDigest unused;
    writeTensorSampleInt(out, kCheckedMagic);
    writeTensorSampleInt(out, static_cast<std::int32_t>(total));
    writeTensorSampleTriples(&out, unused, &boxMin, 1);
    writeTensorSampleTriples(&out, unused, &boxMax, 1);
    const std::uint64_t value = digest.value();
    writeTensorSampleInt(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
    writeTensorSampleInt(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(value >> 32)));
    for (const Block& block : blocks)
        if (block.count > 0)
            writeTensorSampleTriples(&out, unused, block.positions, block.count);
    for (const Block& block : blocks)
        if (block.count > 0)
            writeTensorSampleTriples(&out, unused, block.vectors, block.count);
    if (!file.commit()) {
        logCritical("Could not write the tensor field file " + QDir::toNativeSeparators(path).toStdString() + ".");
        return false;
    }
    return true;
}

TensorSampleFile::ReadStatus TensorSampleFile::read(const QString& path, Contents& out)
{
    out = Contents();
    QFile file;
    // Opening a pipe would wait for a writer; a device has no size to check the count against.
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal))
        return ReadStatus::CannotOpen;
    const qint64 size = file.size();

    char word[4];
    if (!readTensorSampleBytes(file, word, 4))
        return ReadStatus::WrongMagic;
    out.magic = static_cast<std::int32_t>(decodeTensorSampleWord(word));
    if (out.magic != kMagic && out.magic != kCheckedMagic)
        return ReadStatus::WrongMagic;
    const bool checked = out.magic == kCheckedMagic;

    char header[36];
    const qint64 headerBytes = checked ? 36 : 28;
    if (!readTensorSampleBytes(file, header, headerBytes))
        return ReadStatus::Malformed;
    out.count = static_cast<std::int32_t>(decodeTensorSampleWord(header));
    decodeTensorSampleTriples(header + 4, 1, &out.boxMin);
    decodeTensorSampleTriples(header + 16, 1, &out.boxMax);
    // The count decides the allocation, so it must match the file before anything is reserved.
    const qint64 expected = qint64(checked ? kCheckedHeaderBytes : kHeaderBytes) + qint64(24) * qint64(out.count);
    if (out.count < 0 || size != expected)
        return ReadStatus::Malformed;
    ContentDigest digest;
    digest.add(header, 28);

    const std::size_t n = static_cast<std::size_t>(out.count);
    std::vector<char> bytes(n * sizeof(Math::vec3f));
    std::vector<Math::vec3f> positions(n);
    std::vector<Math::vec3f> vectors(n);
    const auto blockBytes = static_cast<qint64>(bytes.size());
    if (n > 0) {
        if (!readTensorSampleBytes(file, bytes.data(), blockBytes))
            return ReadStatus::ReadError;
        digest.add(bytes.data(), bytes.size());
        decodeTensorSampleTriples(bytes.data(), n, positions.data());
        if (!readTensorSampleBytes(file, bytes.data(), blockBytes))
            return ReadStatus::ReadError;
        digest.add(bytes.data(), bytes.size());
        decodeTensorSampleTriples(bytes.data(), n, vectors.data());
    }
    if (checked
        && digest.value()
            != (std::uint64_t(decodeTensorSampleWord(header + 28))
                | (std::uint64_t(decodeTensorSampleWord(header + 32)) << 32)))
        return ReadStatus::Damaged;
    out.positions = std::move(positions);
    out.vectors = std::move(vectors);
    return ReadStatus::Success;
}

} // namespace Merix::Core
