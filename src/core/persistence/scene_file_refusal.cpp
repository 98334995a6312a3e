#include "core/persistence/scene_file_refusal.h"

#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Merix::Core {

std::optional<SceneFileRefusal> sceneFileRefusal(const QString& path)
{
    const auto refused = [&path](bool missing, const QString& cause) {
        return SceneFileRefusal { missing, QStringLiteral("Cannot open the scene file \"%1\": %2").arg(path, cause) };
    };
    // QFileInfo follows links: a link is judged by what it leads to.
    const QFileInfo file(path);
    if (path.isEmpty() || !file.exists())
        return refused(true, QStringLiteral("it does not exist."));
    if (file.isDir())
        return refused(false, QStringLiteral("it is a folder."));
    if (!file.isFile())
        return refused(
            false, QStringLiteral("it is %1, not a regular file.").arg(fileKindName(file.canonicalFilePath())));
    // Non-blocking: should a FIFO have taken the file's place since, the probe does not wait for a writer.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return refused(
            false, QStringLiteral("it cannot be read (%1).").arg(QString::fromStdString(systemReason(errno))));
    ::close(descriptor);
    return std::nullopt;
}

void refuseUnopenableSceneFile(const QString& path)
{
    const std::optional<SceneFileRefusal> refusal = sceneFileRefusal(path);
    if (!refusal)
        return;
    const std::string text = refusal->text.toStdString();
    if (refusal->missing)
        throwCritical<FileNotFoundError>(text);
    throwCritical<InvalidFileError>(text);
}

} // namespace Merix::Core
