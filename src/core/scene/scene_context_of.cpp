// The scene as the context its nodes and managers read: the one upcast that needs the scene's type, in a file
// of its own that calls nothing else.
#include "core/scene/scene.h"

namespace Merix::Core {

SceneContext* sceneContextOf(Scene* scene)
{
    return scene;
}

} // namespace Merix::Core
