#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>

namespace Merix::Core {

namespace Abc {
class IObject;
}

class ProgressInterface;
class Scene;
class Spatial;

/// Turns the listed poly meshes of an Alembic archive into Alembic solids ("Alembic Mesh") of the scene: an archive
/// mesh whose name is import name k becomes a solid named destination name k that reads object path k of the
/// archive. The lists and the file name stay stored until the next import.
class AlembicImport
{
public:
    explicit AlembicImport(Scene& scene)
        : m_scene(scene)
    { }

    /// True when the archive opened and the lists were accepted, also when nothing matched. The created solids are
    /// appended to `createdObjects` in archive order (parents before their children).
    bool import(QList<Spatial*>& createdObjects, const QString& fileName, const QStringList& importNames,
        const QStringList& destinationNames, const QStringList& objectPaths, ProgressInterface* progress);
    /// Empties the import and destination names, then stores all three lists when they are of one nonzero length;
    /// false otherwise (the object paths then stay as they were).
    bool setImportAndDestinationNames(
        const QStringList& importNames, const QStringList& destinationNames, const QStringList& objectPaths);
    /// Imports the object when it is a listed poly mesh, then, with `recurse`, everything below it.
    void importObject(
        QList<Spatial*>& createdObjects, const Abc::IObject& object, bool recurse, ProgressInterface* progress);

    const QStringList& importNames() const { return m_importNames; }
    const QStringList& destinationNames() const { return m_destinationNames; }
    const QStringList& objectPaths() const { return m_objectPaths; }
    const QString& fileName() const { return m_fileName; }

private:
    QStringList m_importNames;
    QStringList m_destinationNames;
    QStringList m_objectPaths;
    QString m_fileName;
    std::uint32_t m_progressCounter = 0;
    Scene& m_scene;
};

} // namespace Merix::Core
