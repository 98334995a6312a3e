#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

namespace Merix::Core {

/// The folder of the display meshes that ship with the engine ("Meshes", beside the executables). Looked
/// up in this order, the first existing folder wins: the resource directory of the executable settings,
/// the application's directory, the core library's directory (the Python package's bundled library), the
/// installed data folder ("share/merix" beside the installed library's "lib") and the "bin" folder beside the
/// library's (the build tree keeps the library in "lib" and the executables in "bin"); the library's folders are
/// taken from its real file (links resolved) first, then from the path the loader found it by. When none exists, the
/// first candidate is returned, so that a load names the place where the file was expected. No trailing "/".
QString builtInMeshDirectory();

/// builtInMeshDirectory() + "/" + `fileName`.
QString builtInMeshFile(const QString& fileName);

} // namespace Merix::Core
