#include "core/persistence/scene_file_refusal.h"

#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"

namespace Merix::Core {

std::optional<SceneFileRefusal> sceneFileRefusal(const QString& path)
{
    const std::optional<FileReadRefusal> refusal = fileReadRefusal(path);
    if (!refusal)
        return std::nullopt;
    return SceneFileRefusal { refusal->missing,
        QStringLiteral("Cannot open the scene file \"%1\": %2").arg(path, refusal->cause) };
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
