#include "core/persistence/compress_buffer.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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
    const QString& targetName, float allowedError, QString* writeFailure)
{
    const auto cannotWrite = [writeFailure](const QString& path, int error) {
        qWarning() << "Cannot write to " << path;
        if (writeFailure)
            *writeFailure = error != 0 ? QString::fromStdString(systemReason(error)) : QStringLiteral("not writable");
        return false;
    };
    const QString sourcePath = sourceDirectory.absoluteFilePath(sourceName);
    const QString targetPath = targetDirectory.absoluteFilePath(targetName);
    const QString temporaryPath = targetDirectory.absoluteFilePath(QStringLiteral("__tmp__") + targetName);

    // The rename replaces only a regular file, and the scratch file is never written through a device or a link
    // to one.
    if (!isReplaceablePath(targetPath) || !isReplaceablePath(temporaryPath))
        return cannotWrite(targetPath, 0);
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

    // Read first: a file that does not load leaves nothing behind.
    BufferSet set;
    try {
        set.loadFromStream(source, BufferSet::ADD, 2, 0, false);
    } catch (const std::exception&) {
        return false;
    }
    for (const auto& column : set.buffers()) {
        if (!column->isEnabled())
            continue;
        column->setFlags(column->flags() | 2u);
        column->setCompressionError(allowedError);
    }

    const std::string temporary = QFile::encodeName(temporaryPath).toStdString();
    bool written = false;
    {
        errno = 0;
        std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
        if (!output)
            return cannotWrite(temporaryPath, errno);
        try {
            output.write(reinterpret_cast<const char*>(tagBytes), sizeof(tagBytes));
            set.writeToStream(output, BufferSet::COMPRESS, 2);
            output.flush();
            written = bool(output);
        } catch (...) {
            output.close();
            std::remove(temporary.c_str());
            throw;
        }
        output.close();
        written = written && !output.fail();
    }
    const int error = errno;
    source.close();
    // One rename replaces the target, so it never goes missing.
    if (!written || std::rename(temporary.c_str(), QFile::encodeName(targetPath).constData()) != 0) {
        const int failure = written ? errno : error;
        std::remove(temporary.c_str());
        return cannotWrite(targetPath, failure);
    }
    return true;
}

} // namespace Merix::Core::Storage
