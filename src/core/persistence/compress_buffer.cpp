#include "core/persistence/compress_buffer.h"

#include "core/buffers/buffer_set.h"
#include "core/storage/reference_files.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstdint>
#include <exception>
#include <fstream>

namespace Merix::Core::Storage {

namespace {

constexpr std::uint32_t kOldestCompressibleTag = 0xF001F003u;

std::uint32_t tagOfBytes(const unsigned char (&bytes)[4])
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
        | std::uint32_t(bytes[3]) << 24;
}

} // namespace

bool compressBuffer(const QDir& sourceDirectory, const QString& sourceName, const QDir& targetDirectory,
    const QString& targetName, float allowedError, QString* writeFailure, SaveBatch* batch)
{
    const auto cannotWrite = [writeFailure](const QString& path, const QString& reason) {
        qWarning() << "Cannot write to " << path;
        if (writeFailure)
            *writeFailure = reason.isEmpty() ? QStringLiteral("not writable") : reason;
        return false;
    };
    const QString sourcePath = sourceDirectory.absoluteFilePath(sourceName);
    const QString targetPath = targetDirectory.absoluteFilePath(targetName);

    // The output goes through a temporary file of the spelled name and replaces only a regular file (or a link
    // the writers' rule lets it replace), never a device, a folder or a pipe.
    FileReplacement output(targetPath);
    output.setTemporaryName(SaveFile::temporaryNameOf(targetName, QStringLiteral("compress")));
    if (batch)
        output.placeWith(*batch);
    if (!isReplaceablePath(targetPath) && !QFileInfo(targetPath).isSymLink())
        return cannotWrite(targetPath, QString());
    std::ifstream source;
    FileReadRefusal refusal;
    if (!openDataFile(source, sourcePath, &refusal)) {
        if (refusal.notRegular)
            qWarning().noquote() << QStringLiteral("Cannot load \"%1\": %2").arg(sourcePath, refusal.cause);
        else
            qWarning() << "Cannot load " << sourcePath;
        return false;
    }
    unsigned char tagBytes[4] {};
    source.read(reinterpret_cast<char*>(tagBytes), sizeof(tagBytes));
    const std::uint32_t tag = tagOfBytes(tagBytes);
    if (!source || tag < kOldestCompressibleTag || tag == kParticleReferenceTag) {
        qWarning() << "Cannot compress old particle data format or particle reference data format (" << sourcePath
                   << ")";
        return false;
    }

    // Read first: a file that does not load leaves nothing behind, and it is no data to carry over unread.
    BufferSet set;
    try {
        set.loadFromStream(source, BufferSet::ADD, 2, 0, false);
    } catch (const std::exception& error) {
        if (writeFailure)
            *writeFailure
                = QStringLiteral("its source %1 cannot be read (%2)").arg(sourcePath, QString::fromUtf8(error.what()));
        return false;
    }
    source.close();
    for (const auto& column : set.buffers()) {
        if (!column->isEnabled())
            continue;
        column->setFlags(column->flags() | 2u);
        column->setCompressionError(allowedError);
    }

    if (!output.open())
        return cannotWrite(targetPath, output.errorString());
    output.stream().write(reinterpret_cast<const char*>(tagBytes), sizeof(tagBytes));
    try {
        set.writeToStream(output.stream(), BufferSet::COMPRESS, 2);
    } catch (const std::exception& error) {
        // A write the file refused (a full disk, a file size limit) is this file's failure with the system's reason,
        // which the commit of the failed stream gives and which also removes the temporary file; any other refusal of
        // the writer leaves nothing behind either.
        if (!output.stream() && !output.commit() && !output.errorString().isEmpty())
            return cannotWrite(targetPath, output.errorString());
        output.discard();
        return cannotWrite(targetPath, QString::fromUtf8(error.what()));
    }
    // One rename replaces the target, so it never goes missing.
    if (!output.commit())
        return cannotWrite(targetPath, output.errorString());
    return true;
}

} // namespace Merix::Core::Storage
