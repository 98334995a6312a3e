#include "core/io/tensor_sample_file.h"

#include "core/utility/error_reporting.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QDir>

#include <limits>
#include <ostream>
#include <string>

namespace Merix::Core {

namespace {

void writeTensorSampleTriple(std::ostream& out, const Math::vec3f& value)
{
    const float xyz[3] = { value[0], value[1], value[2] };
    out.write(reinterpret_cast<const char*>(xyz), sizeof(xyz));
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

    FileReplacement file(path, channel);
    if (!file.open())
        return false;
    std::ostream& out = file.stream();
    const std::int32_t header[2] = { kMagic, static_cast<std::int32_t>(total) };
    out.write(reinterpret_cast<const char*>(header), sizeof(header));
    writeTensorSampleTriple(out, boxMin);
    writeTensorSampleTriple(out, boxMax);
    for (const Block& block : blocks)
        if (block.count > 0)
            out.write(reinterpret_cast<const char*>(block.positions),
                static_cast<std::streamsize>(block.count * sizeof(Math::vec3f)));
    for (const Block& block : blocks)
        if (block.count > 0)
            out.write(reinterpret_cast<const char*>(block.vectors),
                static_cast<std::streamsize>(block.count * sizeof(Math::vec3f)));
    if (!file.commit()) {
        logCritical("Could not write the tensor field file " + QDir::toNativeSeparators(path).toStdString() + ".");
        return false;
    }
    return true;
}

} // namespace Merix::Core
