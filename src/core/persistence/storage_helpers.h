#pragma once

namespace Merix::Core {

class Scene;

namespace Storage::Helpers {

/// Removes the empty folders below the scene's cache root, deepest first (a folder left empty by its
/// emptied children goes too); the cache root itself and everything outside it stay.
void removeEmptyDirs(Scene* scene);

} // namespace Storage::Helpers

} // namespace Merix::Core
