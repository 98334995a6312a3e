#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Merix::Core::SceneFolders {

/// The folders of the scenes this process has open (each scene's data folder and its cache folder), by owner. A
/// file the engine writes inside one of them never goes through a symbolic link in its place, since a scene folder
/// may come from someone else: the writers (SaveFile) put the file in the link's place instead. Links to folders,
/// such as a SimData folder on another disk, are followed as before.
///
/// Replaces what `owner` registered before; an empty list removes it. Thread-safe.
void setFolders(const void* owner, const QStringList& folders);
/// Removes what `owner` registered.
void remove(const void* owner);

/// Whether `path` lies inside one of the registered folders: its absolute path (links not resolved) below one of
/// them as registered, or its folder's canonical path below one of theirs.
bool contains(const QString& path);

/// Registers one folder for as long as it lives: the target folder of a save-as while the scene's data goes there.
class Scoped
{
public:
    explicit Scoped(const QString& folder) { setFolders(this, { folder }); }
    ~Scoped() { remove(this); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
};

} // namespace Merix::Core::SceneFolders
