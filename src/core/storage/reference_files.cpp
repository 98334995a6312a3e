// The reference files of frame data: a frame file that names the frame whose file holds its data. Save-as reads and
// rewrites them when it renumbers frames, a crop when it deletes the frame they name.
#include "core/storage/reference_files.h"

#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace Merix::Core::Storage {

namespace {

std::uint32_t readUnsigned(const QByteArray& bytes, int offset)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData()) + offset;
    return std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16
        | std::uint32_t(data[3]) << 24;
}

} // namespace

std::int32_t referencedFrame(const QString& path, int32_t frame, bool* opened, QString* damage)
{
    damage->clear();
    QFile file;
    FileReadRefusal refusal;
    *opened = openDataFile(file, path, QIODevice::ReadOnly, &refusal);
    if (!*opened)
        return -1;
    const QByteArray head = file.read(8);
    if (head.size() < 4 || readUnsigned(head, 0) != kParticleReferenceTag)
        return -1;
    if (head.size() < 8) {
        *damage = QStringLiteral("the reference file ends before the frame it refers to");
        return -1;
    }
    const auto referenced = static_cast<int32_t>(readUnsigned(head, 4));
    if (referenced < 0 || referenced >= frame) {
        *damage = QStringLiteral("the reference file refers to the frame %1, not to an earlier one").arg(referenced);
        return -1;
    }
    return referenced;
}

QString rewriteReference(
    const QString& source, const QString& target, std::int32_t newReference, SaveBatch* placements, bool* written)
{
    *written = false;
    const auto failed = [&](const QString& reason) {
        qCritical() << "Could not rewrite the reference file " << target;
        return reason.isEmpty() ? QStringLiteral("not writable") : reason;
    };
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, source, QIODevice::ReadOnly, &refusal))
        return refusal.missing || refusal.notRegular ? QString() : failed(refusal.cause);
    QByteArray content = file.readAll();
    const QFileDevice::Permissions permissions = file.permissions();
    file.close();
    if (content.size() < 8 || readUnsigned(content, 0) != kParticleReferenceTag)
        throwCritical<std::runtime_error>("Expected to open refercene data file!");
    const auto value = static_cast<std::uint32_t>(newReference);
    for (int byte = 0; byte < 4; ++byte)
        content[4 + byte] = static_cast<char>((value >> (8 * byte)) & 0xFFu);
    SaveFile output(target);
    if (placements)
        output.placeWith(*placements);
    if (!openReplacing(output))
        return failed(output.errorString());
    // The new file has its source's permissions before it has its name.
    output.setPermissions(permissions);
    if (output.write(content) != content.size() || !commitWhole(output))
        return failed(output.errorString());
    *written = true;
    return QString();
}

} // namespace Merix::Core::Storage
